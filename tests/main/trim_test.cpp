#include "main/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace ts {
namespace {

TEST(TrimWhiteSpace, Cases) {
  struct Row {
    std::string line;
    std::string kept;
  };
  const Row rows[] = {
      {"", ""},
      {"\n", ""},
      {"\r\n", ""},
      {"   \t  \r\n", ""},
      {"/home/dev", "/home/dev"},
      {"  /home/dev\t\r\n", "/home/dev"},
      {"/my dir/a  b\n", "/my dir/a  b"},  // inner spaces stay
      {"\"/my dir\"\n", "\"/my dir\""},    // so do quote marks
      {"\v\f/x\x1C\n", "/x\x1C"},          // U+001C is not white space
      {"\xC2\x85/x\xC2\x85", "/x"},                     // U+0085
      {"\xC2\xA0/x\xC2\xA0", "/x"},                     // U+00A0
      {"\xE1\x9A\x80/x\xE2\x80\x8A", "/x"},             // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9/x\xE2\x80\xAF", "/x"}, // U+2028, U+2029, U+202F
      {"\xE2\x81\x9F\xE3\x80\x80/x\xE3\x80\x80\n", "/x"},  // U+205F, U+3000
      {"\xEF\xBB\xBF/x\n", "\xEF\xBB\xBF/x"},           // U+FEFF stays
      {"\xE2\x80\x8B/x\xE2\x80\x8B", "\xE2\x80\x8B/x\xE2\x80\x8B"},  // U+200B stays
      {"\xE3\x80\x80\xC2\xA0 \n", ""},                  // only white space
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},     // multi-byte ends kept whole
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_white_space(row.line), row.kept) << testing::PrintToString(row.line);
  }
}

TEST(TrimWhiteSpace, ExactlyTheWhiteSpaceSet) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, 25);
  for (char32_t c : {U'\x09', U'\x0D', U' ', U'\x85', U'\xA0', U'\x1680', U'\x2000', U'\x200A',
                     U'\x2028', U'\x2029', U'\x202F', U'\x205F', U'\x3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace ts

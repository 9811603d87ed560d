#include "main/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ts {
namespace {

TEST(Utf8, Validity) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain/ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\xA9", true},
      {"\xEF\xBF\xBF", true},             // U+FFFF
      {"\xF0\x90\x80\x80", true},         // U+10000
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xED\x9F\xBF", true},             // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},             // U+E000, just above them
      {"\xFF", false},
      {"a\x80", false},                   // continuation without a lead byte
      {"\xC3", false},                    // truncated
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3(", false},                   // lead byte, then no continuation
      {"\xC0\xAF", false},                // overlong '/'
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xE0\x9F\xBF", false},            // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},        // overlong U+FFFF
      {"\xED\xA0\x80", false},            // U+D800
      {"\xED\xBF\xBF", false},            // U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", false},  // a surrogate pair spelled out in UTF-8
      {"\xF4\x90\x80\x80", false},        // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},    // five-byte form
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << testing::PrintToString(row.text);
  }
}

TEST(Utf8, DecodesAtBothEnds) {
  const std::string text = "\xE2\x82\xAC" "x\xF0\x9F\x98\x80";
  const auto first = decode_first_utf8(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, U'\x20AC');
  EXPECT_EQ(first->length, 3u);
  const auto last = decode_last_utf8(text);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value, U'\x1F600');
  EXPECT_EQ(last->length, 4u);

  EXPECT_FALSE(decode_last_utf8("x\x80"));          // stray continuation at the end
  EXPECT_FALSE(decode_last_utf8("\xF0\x9F\x98"));   // truncated at the end
  EXPECT_FALSE(decode_last_utf8("\xC3\xA9\xA9"));   // one continuation too many
  EXPECT_FALSE(decode_first_utf8(""));
  EXPECT_FALSE(decode_last_utf8(""));
}

}  // namespace
}  // namespace ts

#include "quote/quote_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/string_sink.h"

namespace ts {
namespace {

using test::StringSink;

std::string display(std::string_view path, PathBytes form) {
  StringSink sink;
  EXPECT_TRUE(quote_path_as(path, form, sink));
  return sink.text;
}

struct Case {
  const char* path;
  const char* shown;  // without the two outer quotes
};

// Windows paths held as WTF-8: "\xED\xA0\x80" is the unpaired unit U+D800.
const Case wtf8_cases[] = {
    {"C:\\x\\target", "C:\\\\x\\\\target"},
    {"C:\\it's\\target", "C:\\\\it\\'s\\\\target"},
    {"C:\\a\tb\\target", "C:\\\\a\\tb\\\\target"},
    {"C:\\my app\\target", "C:\\\\my app\\\\target"},
    {"C:\\donn\xC3\xA9" "es\\target", "C:\\\\donn\xC3\xA9" "es\\\\target"},
    {"C:\\cafe\xCC\x81\\target", "C:\\\\cafe\\u{301}\\\\target"},
    {"C:\\a\xC2\xA0" "b\\target", "C:\\\\a\\u{a0}b\\\\target"},
    {"C:\\a\xED\xA0\x80" "b\\target", "C:\\\\a\\u{d800}b\\\\target"},
    {"C:\\\xED\xB0\x80\\target", "C:\\\\\\u{dc00}\\\\target"},
    {"C:\\\xED\xA0\xBDx\\target", "C:\\\\\\u{d83d}x\\\\target"},
    {"C:\\\xF0\x9F\x98\x80\\target", "C:\\\\\xF0\x9F\x98\x80\\\\target"},
    {"C:\\\xE2\x9D\xA4\xEF\xB8\x8F\\target", "C:\\\\\xE2\x9D\xA4\\u{fe0f}\\\\target"},
    {"\xED\xAF\xBF\xED\xA0\x80", "\\u{dbff}\\u{d800}"},
    {"\xED\xB0\x80\xED\xA0\x80" "A", "\\u{dc00}\\u{d800}A"},
    {"w\"", "w\\\""},
    {"", ""},
    // Escapes of the smallest and largest code points, and the tag range.
    {"\xF3\xA0\x81\x81", "\\u{e0041}"},
    {"\xF4\x8F\xBF\xBF", "\\u{10ffff}"},
    {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
};

TEST(QuotePath, WindowsFormTable) {
  for (const Case& c : wtf8_cases) {
    EXPECT_EQ(display(c.path, PathBytes::wtf8), std::string("\"") + c.shown + "\"") << c.path;
  }
}

TEST(QuotePath, ControlsAndInvisibleFormatCharacters) {
  const std::string controls("a\x7F" "b\x01" "c\0d\r\n\x1F\xC2\x85", 12);
  const char* invisible = "a\xE2\x80\x8D" "b\xE2\x80\x8C" "c\xE2\x80\x8B" "d\xEF\xBB\xBF" "e\xC2\xAD" "f";
  for (PathBytes form : {PathBytes::wtf8, PathBytes::raw}) {
    EXPECT_EQ(display(controls, form), "\"a\\u{7f}b\\u{1}c\\0d\\r\\n\\u{1f}\\u{85}\"");
    EXPECT_EQ(display(invisible, form), "\"a\\u{200d}b\\u{200c}c\\u{200b}d\\u{feff}e\\u{ad}f\"");
  }
}

// Bytes that begin no well-formed UTF-8 sequence are shown one by one; decoding goes on
// at the next byte.
TEST(QuotePath, RawBytesTable) {
  const Case raw_cases[] = {
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate is not UTF-8
      {"a\xFF" "b", "a\\xffb"},
      {"\xC0\xAF", "\\xc0\\xaf"},             // overlong
      {"\xE2\x9D", "\\xe2\\x9d"},             // cut short at the end
      {"\xE2\x9D" "a", "\\xe2\\x9da"},        // cut short before ASCII
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x80\xC3\xA9", "\\x80\xC3\xA9"},      // a stray continuation, then e-acute
      {"/home/x/target", "/home/x/target"},
      {"a\\b", "a\\\\b"},
  };
  for (const Case& c : raw_cases) {
    EXPECT_EQ(display(c.path, PathBytes::raw), std::string("\"") + c.shown + "\"") << c.path;
  }
}

// Records each call, so the order and the split of calls can be checked.
class CallLog : public TextSink {
 public:
  bool put_text(std::string_view t) override {
    calls.push_back("T:" + std::string(t));
    return true;
  }
  bool put_char(char32_t c) override {
    char buf[4];
    calls.push_back("C:" + std::string(buf, static_cast<size_t>(encode_utf8(c, buf))));
    return true;
  }
  std::vector<std::string> calls;
};

TEST(QuotePath, SinkCallsOnePerWrittenCharacter) {
  CallLog log;
  ASSERT_TRUE(quote_path_as("a\\\xED\xA0\x80\x01", PathBytes::wtf8, log));
  const std::vector<std::string> expected = {
      "T:\"", "C:a", "C:\\", "C:\\", "T:\\u{", "T:d800", "T:}",
      "C:\\", "C:u", "C:{", "C:1", "C:}", "T:\""};
  EXPECT_EQ(log.calls, expected);
}

TEST(QuotePath, StopsAtTheFirstFailedCall) {
  {
    StringSink sink(1);
    EXPECT_FALSE(quote_path_as("C:\\a", PathBytes::wtf8, sink));
    EXPECT_EQ(sink.text, "");
    EXPECT_EQ(sink.calls, 1);
  }
  {
    StringSink sink(3);
    EXPECT_FALSE(quote_path_as("C:\\a", PathBytes::wtf8, sink));
    EXPECT_EQ(sink.text, "\"C");
    EXPECT_EQ(sink.calls, 3);
  }
  // A failure at every position, through escapes and surrogates, and at the closing quote.
  const std::string path = "x\xCC\x81\xED\xA0\x80\"";
  StringSink all;
  ASSERT_TRUE(quote_path_as(path, PathBytes::wtf8, all));
  for (int n = 1; n <= all.calls; ++n) {
    StringSink sink(n);
    EXPECT_FALSE(quote_path_as(path, PathBytes::wtf8, sink)) << n;
    EXPECT_EQ(sink.calls, n) << "no call after the failed one";
  }
}

}  // namespace
}  // namespace ts

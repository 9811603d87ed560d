/*
 * Tests the conversion between UTF-16 units and WTF-8, the form of UTF-8 that can also hold
 * unpaired surrogates. Fixed tables and literals pin exact bytes, both for the converting calls
 * and for those that append to a filled buffer. Random unit strings then go through encoder and
 * decoder, and is_canonical_wtf8 and has_stored_surrogate judge the bytes in between, so an
 * encoder and a decoder that share a mistake do not pass merely by agreeing.
 */
#include "sweep/wtf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>

namespace ts {
namespace {

struct Row {
  std::u16string units;
  std::string wtf8;
  bool valid;
};

TEST(Wtf8, KnownForms) {
  // D83D DE00 joins as 0x10000 + (0x3D << 10) + 0x200 = U+1F600, hence F0 9F 98 80. The NUL row
  // uses counted constructors because a literal would end at the NUL. Some literals are split
  // because a hex escape swallows every hex digit after it.
  const Row rows[] = {
      {u"", "", true},
      {u"C:\\work", "C:\\work", true},
      {std::u16string(1, u'\0'), std::string(1, '\0'), true},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", true},
      {u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80", true},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
      {u"\xD800\xDC00", "\xF0\x90\x80\x80", true},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", true},
      {u"\xD800", "\xED\xA0\x80", false},
      {u"\xDFFF", "\xED\xBF\xBF", false},
      {u"\xD800" u"a", "\xED\xA0\x80" "a", false},
      {u"a\xDC00", "a\xED\xB0\x80", false},
      // A low before a high is two lone surrogates, never a pair.
      {u"\xDBFF\xD800", "\xED\xAF\xBF\xED\xA0\x80", false},
      {u"\xDC00\xD800" u"A", "\xED\xB0\x80\xED\xA0\x80" "A", false},
      {u"\xDC00\xD800\xDC00", "\xED\xB0\x80\xF0\x90\x80\x80", false},
      {u"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80", false},
      {u"\xD800\xDC00\xDC00", "\xF0\x90\x80\x80\xED\xB0\x80", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.wtf8));
    EXPECT_EQ(wtf8_from_units(row.units), row.wtf8);
    EXPECT_EQ(units_from_wtf8(row.wtf8), row.units);
    EXPECT_EQ(is_valid_utf16(row.units), row.valid);
  }
}

TEST(Wtf8, AppendingKeepsWhatTheBufferHolds) {
  std::string bytes = "C:\\";
  append_wtf8(u"\xDC00x", bytes);
  EXPECT_EQ(bytes, "C:\\\xED\xB0\x80x");

  std::u16string units = u"\\\\?\\";
  // The reverse direction: ED A0 80 comes back as the lone unit D800.
  append_units("a\xED\xA0\x80", units);
  EXPECT_EQ(units, u"\\\\?\\a\xD800");
}

TEST(Wtf8, MalformedInputStaysInBounds) {
  // A truncated sequence at the end, and a stray continuation byte.
  EXPECT_EQ(units_from_wtf8("a\xE2\x82"), u"a\uFFFD\uFFFD");
  // Each byte that cannot be decoded gives one U+FFFD, and decoding resumes at the next byte.
  EXPECT_EQ(units_from_wtf8("\x80" "b"), u"\uFFFD" u"b");
}

// Checks that bytes are WTF-8 in its canonical form: proper lead and continuation bytes,
// shortest encodings, and no stored high surrogate directly followed by a stored low one
// (such a pair must have been written as one four-byte sequence).
bool is_canonical_wtf8(const std::string& bytes) {
  bool after_high = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so they get
    // length 0, as stray continuation bytes do.
    std::size_t len = b(0) < 0x80 ? 1 : b(0) >= 0xC2 && b(0) <= 0xDF ? 2
                      : b(0) >= 0xE0 && b(0) <= 0xEF ? 3 : b(0) >= 0xF0 && b(0) <= 0xF4 ? 4 : 0;
    // Must come before b(1) and later bytes are read.
    if (len == 0 || i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
    }
    // E0 9F BF would be U+07FF, which fits in two bytes.
    if (len == 3 && b(0) == 0xE0 && b(1) < 0xA0) return false;
    if (len == 4 && ((b(0) == 0xF0 && b(1) < 0x90) || (b(0) == 0xF4 && b(1) > 0x8F))) return false;
    // ED A0..AF leads D800..DBFF, and ED B0..BF leads DC00..DFFF.
    const bool high = len == 3 && b(0) == 0xED && b(1) >= 0xA0 && b(1) <= 0xAF;
    const bool low = len == 3 && b(0) == 0xED && b(1) >= 0xB0;
    if (after_high && low) return false;
    after_high = high;
    i += len;
  }
  return true;
}

bool has_stored_surrogate(const std::string& bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == 0xED &&
        static_cast<unsigned char>(bytes[i + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

TEST(Wtf8, RandomUnitsRoundTrip) {
  std::mt19937 rng(20240611);
  // Units drawn mostly from the boundaries of the encoding lengths and the surrogate
  // ranges, where the faults are.
  const char16_t picks[] = {0x0000, 0x0041, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF,
                            0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  std::uniform_int_distribution<int> length(0, 12);
  // With 14 picks the range is 0..27: 0..13 index picks, the rest draw any unit.
  std::uniform_int_distribution<int> choice(0, 2 * static_cast<int>(std::size(picks)) - 1);
  std::uniform_int_distribution<int> any_unit(0, 0xFFFF);
  std::string reused = "keep";
  for (int round = 0; round < 20000; ++round) {
    std::u16string units;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) {
      const int c = choice(rng);
      units.push_back(c < static_cast<int>(std::size(picks)) ? picks[c]
                                                             : static_cast<char16_t>(any_unit(rng)));
    }
    SCOPED_TRACE(testing::PrintToString(units));
    const std::string bytes = wtf8_from_units(units);
    ASSERT_TRUE(is_canonical_wtf8(bytes));
    ASSERT_EQ(has_stored_surrogate(bytes), !is_valid_utf16(units));
    ASSERT_EQ(units_from_wtf8(bytes), units);

    // Cuts back to "keep", so each round appends to a used buffer.
    reused.resize(4);
    append_wtf8(units, reused);
    ASSERT_EQ(reused, "keep" + bytes);
  }
}

}  // namespace
}  // namespace ts

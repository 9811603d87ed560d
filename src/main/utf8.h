#pragma once
// Strict UTF-8: the shortest form of every scalar value only. Overlong forms, the
// three-byte forms of surrogates (U+D800..U+DFFF), values above U+10FFFF and truncated
// sequences are all invalid. Nothing here allocates.

#include <cstddef>
#include <optional>
#include <string_view>

namespace ts {

struct Utf8Char {
  char32_t value;
  std::size_t length;  // 1 to 4 bytes
};

// The character that text begins with, or nothing when text is empty or does not begin
// with a well-formed sequence.
std::optional<Utf8Char> decode_first_utf8(std::string_view text);

// The character that text ends with, or nothing when text is empty or does not end with
// a well-formed sequence.
std::optional<Utf8Char> decode_last_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace ts

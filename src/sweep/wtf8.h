#pragma once
// Lossless conversion between 16-bit units (which need not be valid UTF-16) and WTF-8:
// a unit that is no surrogate becomes its UTF-8 sequence, a high surrogate directly
// followed by a low one becomes the four-byte sequence of the character the pair encodes,
// and every other surrogate keeps its own three-byte sequence (0xED, 0xA0..0xBF, 0x80..0xBF).
// The conversion back restores the units exactly. These functions make no platform call
// and are built everywhere.

#include <string>
#include <string_view>

namespace ts {

// Appends the WTF-8 form of units to out, keeping what out already holds.
void append_wtf8(std::u16string_view units, std::string& out);
std::string wtf8_from_units(std::u16string_view units);

// Appends the 16-bit units of a WTF-8 text to out, keeping what out already holds.
// The text is expected to be well formed; a byte that does not begin a complete sequence
// becomes U+FFFD, so malformed input never reads past its end.
void append_units(std::string_view wtf8, std::u16string& out);
std::u16string units_from_wtf8(std::string_view wtf8);

// True when every surrogate belongs to a pair (a high one directly followed by a low one).
bool is_valid_utf16(std::u16string_view units);

}  // namespace ts

#include "sweep/wtf8.h"

#include <cstddef>
#include <cstdint>

namespace ts {

namespace {

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void put_byte(std::string& out, std::uint32_t b) { out.push_back(static_cast<char>(b)); }

}  // namespace

void append_wtf8(std::u16string_view units, std::string& out) {
  out.reserve(out.size() + units.size());
  const std::size_t n = units.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = units[i];
    if (u < 0x80) {
      put_byte(out, u);
    } else if (u < 0x800) {
      put_byte(out, 0xC0 | (u >> 6));
      put_byte(out, 0x80 | (u & 0x3F));
    } else if (is_high_surrogate(u) && i + 1 < n && is_low_surrogate(units[i + 1])) {
      const char32_t c = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
      put_byte(out, 0xF0 | (c >> 18));
      put_byte(out, 0x80 | ((c >> 12) & 0x3F));
      put_byte(out, 0x80 | ((c >> 6) & 0x3F));
      put_byte(out, 0x80 | (c & 0x3F));
    } else {
      // Every other unit, a lone surrogate included, takes three bytes.
      put_byte(out, 0xE0 | (u >> 12));
      put_byte(out, 0x80 | ((u >> 6) & 0x3F));
      put_byte(out, 0x80 | (u & 0x3F));
    }
  }
}

std::string wtf8_from_units(std::u16string_view units) {
  std::string out;
  append_wtf8(units, out);
  return out;
}

void append_units(std::string_view wtf8, std::u16string& out) {
  out.reserve(out.size() + wtf8.size());
  const std::size_t n = wtf8.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = static_cast<unsigned char>(wtf8[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    const std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    bool complete = length != 0 && i + length <= n;
    for (std::size_t k = 1; complete && k < length; ++k) {
      complete = is_continuation(static_cast<unsigned char>(wtf8[i + k]));
    }
    if (!complete) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(wtf8[i + k]) & 0x3F);
    }
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + ((c >> 10) & 0x3FF)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
}

std::u16string units_from_wtf8(std::string_view wtf8) {
  std::u16string out;
  append_units(wtf8, out);
  return out;
}

bool is_valid_utf16(std::u16string_view units) {
  const std::size_t n = units.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = units[i];
    if (is_high_surrogate(u)) {
      if (i + 1 == n || !is_low_surrogate(units[i + 1])) return false;
      ++i;
    } else if (is_low_surrogate(u)) {
      return false;
    }
  }
  return true;
}

}  // namespace ts

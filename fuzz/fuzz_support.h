#pragma once
// Helpers shared by the fuzz targets. Each is written here on its own, without the
// program's code, so that a target checks the program against a second statement of the
// rules rather than against itself.
//
// FUZZ_CHECK stops the process with a message when a property fails; libFuzzer then keeps
// the input that caused it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)

namespace ts::fuzz {

// A simple reader over the fuzzer's bytes: everything it is asked for past the end is 0
// or empty, so every input is usable.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::size_t left() const { return size_ - pos_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::string bytes(std::size_t n) {
    if (n > left()) n = left();
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  std::string rest() { return bytes(left()); }

  // 16-bit units, little-endian, two bytes each; an odd last byte is dropped.
  std::u16string units(std::size_t n) {
    std::u16string out;
    while (n-- > 0 && left() >= 2) {
      const uint8_t lo = byte();
      const uint8_t hi = byte();
      out.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return out;
  }
  std::u16string rest_units() { return units(left() / 2); }

  // 16-bit units in a denser form: a byte below 0xF0 is that unit, so the ASCII
  // characters that matter to the parsers are cheap to reach; a byte from 0xF0 up is
  // followed by two bytes giving any unit, surrogates and NUL included.
  std::u16string dense_units() {
    std::u16string out;
    while (!empty()) {
      const uint8_t b = byte();
      if (b < 0xF0) {
        out.push_back(b);
      } else {
        const uint8_t lo = byte();
        const uint8_t hi = byte();
        out.push_back(static_cast<char16_t>(lo | (hi << 8)));
      }
    }
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Strict UTF-8 decoding: the value is assembled from the lead byte's length and then
// checked against the ranges that length may hold, so overlong forms, surrogates, values
// above U+10FFFF and truncated or stray bytes are all refused. On success, c holds the
// character and the result is its length; on failure the result is 0.
inline std::size_t decode_one(std::string_view text, std::size_t at, char32_t& c) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  std::size_t length;
  char32_t value;
  char32_t least;
  if (lead < 0x80) return c = lead, 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + k) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  c = value;
  return length;
}

inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t n = decode_one(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace ts::fuzz

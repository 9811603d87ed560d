#include "quote/quote_path.h"

#include <cstddef>
#include <cstdint>

#include "quote/unicode_tables.h"

namespace ts {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The longest written text of one character: \u{10ffff}.
constexpr int escape_capacity = 10;

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 character at s[i]. Returns its length, or 0 when the
// byte there does not begin a well-formed sequence.
int decode_utf8(std::string_view s, size_t i, char32_t& out) {
  const uint8_t b0 = byte_at(s, i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  const size_t left = s.size() - i;
  // The allowed range of the second byte narrows for the lead bytes whose sequences
  // could otherwise be overlong, encode a surrogate, or pass U+10FFFF.
  int len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < static_cast<size_t>(len)) return 0;
  const uint8_t b1 = byte_at(s, i + 1);
  if (b1 < lo || b1 > hi) return 0;
  char32_t c = b0 & (0x7F >> len);
  c = (c << 6) | (b1 & 0x3F);
  for (int k = 2; k < len; ++k) {
    const uint8_t b = byte_at(s, i + k);
    if (!is_continuation(b)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// The written text of one character, built in a fixed buffer and handed over one
// character at a time.
class Written {
 public:
  void add(char32_t c) { buf_[len_++] = c; }
  void add_hex(uint32_t v) {
    int digits = 1;
    while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
    for (int d = digits - 1; d >= 0; --d) add(static_cast<char32_t>(hex_digits[(v >> (4 * d)) & 0xF]));
  }
  bool send(TextSink& sink) const {
    for (int k = 0; k < len_; ++k) {
      if (!sink.put_char(buf_[k])) return false;
    }
    return true;
  }

 private:
  char32_t buf_[escape_capacity];
  int len_ = 0;
};

bool put_numeric_escape(char32_t c, TextSink& sink) {
  Written w;
  w.add(U'\\');
  w.add(U'u');
  w.add(U'{');
  w.add_hex(static_cast<uint32_t>(c));
  w.add(U'}');
  return w.send(sink);
}

char32_t backslash_escape(char32_t c) {
  switch (c) {
    case 0x00: return U'0';
    case 0x09: return U't';
    case 0x0A: return U'n';
    case 0x0D: return U'r';
    case 0x22: return U'"';
    case 0x27: return U'\'';
    case 0x5C: return U'\\';
    default: return 0;
  }
}

bool put_character(char32_t c, TextSink& sink) {
  if (c < 0x80) {
    if (const char32_t e = backslash_escape(c)) {
      return sink.put_char(U'\\') && sink.put_char(e);
    }
    if (c >= 0x20 && c < 0x7F) return sink.put_char(c);
    return put_numeric_escape(c, sink);
  }
  if (is_grapheme_extend(c) || !is_printable(c)) return put_numeric_escape(c, sink);
  return sink.put_char(c);
}

bool put_raw_byte(uint8_t b, TextSink& sink) {
  Written w;
  w.add(U'\\');
  w.add(U'x');
  w.add(static_cast<char32_t>(hex_digits[b >> 4]));
  w.add(static_cast<char32_t>(hex_digits[b & 0xF]));
  return w.send(sink);
}

// Writes s[begin, end) by the character rules.
bool put_characters(std::string_view s, size_t begin, size_t end, TextSink& sink) {
  const std::string_view part = s.substr(0, end);
  size_t i = begin;
  while (i < end) {
    char32_t c;
    const int len = decode_utf8(part, i, c);
    if (len == 0) {
      if (!put_raw_byte(byte_at(part, i), sink)) return false;
      ++i;
      continue;
    }
    if (!put_character(c, sink)) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

// The position of the next stored surrogate at or after begin, or s.size(). Steps over
// whole characters by their first byte alone, since WTF-8 content is well formed.
size_t find_surrogate(std::string_view s, size_t begin) {
  size_t i = begin;
  while (i < s.size()) {
    const uint8_t b = byte_at(s, i);
    if (b < 0x80) {
      i += 1;
    } else if (b <= 0xDF) {
      i += 2;
    } else if (b == 0xED && s.size() - i >= 3 && byte_at(s, i + 1) >= 0xA0) {
      return i;
    } else if (b <= 0xEF) {
      i += 3;
    } else {
      i += 4;
    }
  }
  return s.size();
}

bool put_surrogate(std::string_view s, size_t at, TextSink& sink) {
  const uint32_t value = 0xD800 + ((byte_at(s, at + 1) & 0x1Fu) << 6) + (byte_at(s, at + 2) & 0x3Fu);
  const char digits[4] = {hex_digits[(value >> 12) & 0xF], hex_digits[(value >> 8) & 0xF],
                          hex_digits[(value >> 4) & 0xF], hex_digits[value & 0xF]};
  return sink.put_text("\\u{") && sink.put_text(std::string_view(digits, 4)) && sink.put_text("}");
}

}  // namespace

bool quote_path(std::string_view path, TextSink& sink) {
  return quote_path_as(path, native_path_bytes, sink);
}

bool quote_path_as(std::string_view path, PathBytes form, TextSink& sink) {
  if (!sink.put_text("\"")) return false;
  if (form == PathBytes::raw) {
    if (!put_characters(path, 0, path.size(), sink)) return false;
  } else {
    size_t segment = 0;
    for (;;) {
      const size_t s = find_surrogate(path, segment);
      if (!put_characters(path, segment, s, sink)) return false;
      if (s >= path.size()) break;
      if (!put_surrogate(path, s, sink)) return false;
      segment = s + 3;
    }
  }
  return sink.put_text("\"");
}

}  // namespace ts

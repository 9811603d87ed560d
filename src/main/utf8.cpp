#include "main/utf8.h"

namespace ts {

namespace {

unsigned byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool is_continuation(unsigned b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Char> decode_first_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const unsigned lead = byte_at(text, 0);
  if (lead < 0x80) return Utf8Char{lead, 1};

  std::size_t length;
  char32_t value;
  // The smallest value each length may carry; anything below it is an overlong form.
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte, an always-overlong C0/C1, or F5..FF
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned b = byte_at(text, i);
    if (!is_continuation(b)) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF) return std::nullopt;
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return Utf8Char{value, length};
}

std::optional<Utf8Char> decode_last_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A character is at most four bytes: its lead byte and up to three continuations.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && is_continuation(byte_at(text, start))) {
    --start;
  }
  const auto found = decode_first_utf8(text.substr(start));
  if (!found || found->length != text.size() - start) return std::nullopt;
  return found;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_first_utf8(text);
    if (!c) return false;
    text.remove_prefix(c->length);
  }
  return true;
}

}  // namespace ts

// The display form, for any path at all. Checked for every input:
//
// - the text is well-formed UTF-8, begins and ends with a double quote, and shows no line
//   break, control character or bare double quote between them;
// - every put_char is given a scalar value and every put_text well-formed UTF-8;
// - an unescaper written from the escape rules alone gets back exactly the bytes of the
//   path, and, for a path made from 16-bit units, exactly those units;
// - a sink that fails at any one call gets no call after it, has been given the same calls
//   as before up to it, and the rendering reports the failure.
//
// Input: one byte choosing how the rest is read (bytes with the Linux rules, 16-bit
// units turned into WTF-8, or bytes of no promised form given to the WTF-8 rules), one
// byte choosing which sink call fails, then the path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "quote/quote_path.h"
#include "quote/text_sink.h"
#include "sweep/wtf8.h"

namespace ts::fuzz {
namespace {

struct Call {
  bool is_text;
  std::string text;
  char32_t c;

  friend bool operator==(const Call&, const Call&) = default;
};

// Keeps every call it is given, the failing one included; fails from call fail_at on
// (counted from 1; 0 never fails).
class RecordingSink final : public TextSink {
 public:
  explicit RecordingSink(std::size_t fail_at = 0) : fail_at_(fail_at) {}

  bool put_text(std::string_view text) override {
    FUZZ_CHECK(is_valid_utf8(text));
    calls.push_back(Call{true, std::string(text), 0});
    return take();
  }
  bool put_char(char32_t c) override {
    FUZZ_CHECK(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    calls.push_back(Call{false, {}, c});
    return take();
  }

  std::string text() const {
    std::string out;
    for (const Call& call : calls) {
      if (call.is_text) {
        out += call.text;
      } else {
        append_utf8(call.c, out);
      }
    }
    return out;
  }

  std::vector<Call> calls;

 private:
  bool take() { return fail_at_ == 0 || calls.size() < fail_at_; }
  std::size_t fail_at_;
};

// One piece of a display form between its quotes.
struct Piece {
  enum Kind { character, byte } kind;
  char32_t value;  // a code point (a lone surrogate included), or a byte
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
uint32_t hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Characters that must never be shown as themselves: controls (C0, DEL, C1) and the two
// Unicode line breaks outside them.
bool must_be_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Reads a display form back into its pieces; nothing when it breaks the escape rules.
// The escapes are \0 \t \n \r \" \' \\, \u{...} with one to six lower-case hexadecimal
// digits and no leading zero, and \x with two lower-case hexadecimal digits.
std::optional<std::vector<Piece>> unescape(std::string_view shown) {
  if (!is_valid_utf8(shown)) return std::nullopt;
  if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') return std::nullopt;
  const std::string_view body = shown.substr(1, shown.size() - 2);
  std::vector<Piece> pieces;
  std::size_t i = 0;
  while (i < body.size()) {
    char32_t c;
    const std::size_t n = decode_one(body, i, c);
    i += n;
    if (c == '"' || must_be_escaped(c)) return std::nullopt;
    if (c != '\\') {
      pieces.push_back({Piece::character, c});
      continue;
    }
    if (i >= body.size()) return std::nullopt;
    const char e = body[i++];
    switch (e) {
      case '0': pieces.push_back({Piece::character, 0x00}); continue;
      case 't': pieces.push_back({Piece::character, 0x09}); continue;
      case 'n': pieces.push_back({Piece::character, 0x0A}); continue;
      case 'r': pieces.push_back({Piece::character, 0x0D}); continue;
      case '"': pieces.push_back({Piece::character, 0x22}); continue;
      case '\'': pieces.push_back({Piece::character, 0x27}); continue;
      case '\\': pieces.push_back({Piece::character, 0x5C}); continue;
      case 'x': {
        if (body.size() - i < 2 || !is_hex_digit(body[i]) || !is_hex_digit(body[i + 1])) {
          return std::nullopt;
        }
        pieces.push_back({Piece::byte, hex_value(body[i]) * 16 + hex_value(body[i + 1])});
        i += 2;
        continue;
      }
      case 'u': {
        if (i >= body.size() || body[i] != '{') return std::nullopt;
        ++i;
        const std::size_t digits_at = i;
        uint32_t value = 0;
        while (i < body.size() && is_hex_digit(body[i]) && i - digits_at < 6) {
          value = value * 16 + hex_value(body[i++]);
        }
        const std::size_t digits = i - digits_at;
        if (digits == 0 || (digits > 1 && body[digits_at] == '0')) return std::nullopt;
        if (i >= body.size() || body[i] != '}' || value > 0x10FFFF) return std::nullopt;
        ++i;
        pieces.push_back({Piece::character, value});
        continue;
      }
      default:
        return std::nullopt;
    }
  }
  return pieces;
}

// The bytes the pieces stand for: a character as its UTF-8 sequence (a lone surrogate as
// its own three-byte sequence, as WTF-8 stores it), a byte as itself.
std::string bytes_of(const std::vector<Piece>& pieces) {
  std::string out;
  for (const Piece& p : pieces) {
    if (p.kind == Piece::byte) {
      out.push_back(static_cast<char>(p.value));
    } else {
      append_utf8(p.value, out);
    }
  }
  return out;
}

// The 16-bit units the pieces stand for; nothing if a byte escape is among them.
std::optional<std::u16string> units_of(const std::vector<Piece>& pieces) {
  std::u16string out;
  for (const Piece& p : pieces) {
    if (p.kind == Piece::byte) return std::nullopt;
    if (p.value >= 0x10000) {
      const char32_t v = p.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(p.value));
    }
  }
  return out;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Renders the path once with a sink that never fails, checks the form, then again with a
// sink that fails at the call chosen by pick. Returns the pieces of the form. When the
// path is in the form it is read as, the pieces must give its bytes back.
std::vector<Piece> check_rendering(std::string_view path, PathBytes form, uint8_t pick,
                                   bool well_formed) {
  RecordingSink full;
  FUZZ_CHECK(quote_path_as(path, form, full));
  const std::string shown = full.text();
  const std::optional<std::vector<Piece>> pieces = unescape(shown);
  FUZZ_CHECK(pieces.has_value());
  if (well_formed) FUZZ_CHECK(bytes_of(*pieces) == path);

  // Every call up to the chosen one, or none failing when the choice lies past the end.
  const std::size_t fail_at = 1 + pick % (full.calls.size() + 1);
  RecordingSink failing(fail_at);
  const bool ok = quote_path_as(path, form, failing);
  if (fail_at > full.calls.size()) {
    FUZZ_CHECK(ok);
    FUZZ_CHECK(failing.calls == full.calls);
  } else {
    FUZZ_CHECK(!ok);
    FUZZ_CHECK(failing.calls.size() == fail_at);
    FUZZ_CHECK(std::equal(failing.calls.begin(), failing.calls.end(), full.calls.begin()));
  }
  return *pieces;
}

}  // namespace
}  // namespace ts::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace ts;
  using namespace ts::fuzz;
  Input in(data, size);
  const uint8_t mode = in.byte() % 3;
  const uint8_t pick = in.byte();
  if (mode == 0) {
    // Linux: any bytes. A byte shows as \x only where no well-formed character begins,
    // and there is no stored surrogate to escape.
    const std::string path = in.rest();
    const std::vector<Piece> pieces = check_rendering(path, PathBytes::raw, pick, true);
    bool any_byte = false;
    for (const Piece& p : pieces) {
      FUZZ_CHECK(p.kind == Piece::byte || !is_surrogate(p.value));
      if (p.kind == Piece::byte) {
        FUZZ_CHECK(p.value >= 0x80);
        any_byte = true;
      }
    }
    FUZZ_CHECK(!any_byte || !is_valid_utf8(path));
  } else if (mode == 1) {
    // Windows: any 16-bit units, held as WTF-8. The conversion is lossless, and the
    // display form gives the very same units back.
    const std::u16string units = in.rest_units();
    const std::string path = wtf8_from_units(units);
    FUZZ_CHECK(units_from_wtf8(path) == units);
    const std::vector<Piece> pieces = check_rendering(path, PathBytes::wtf8, pick, true);
    const std::optional<std::u16string> back = units_of(pieces);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == units);
  } else {
    // Bytes that need not be WTF-8, read by the WTF-8 rules: the rendering of malformed
    // content is not promised to give it back, but it must stay in bounds and keep its form.
    check_rendering(in.rest(), PathBytes::wtf8, pick, false);
  }
  return 0;
}

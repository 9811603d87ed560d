// Trimming of the prompted line, for any bytes. Checked for every input:
//
// - the result is a part of the line, not a copy;
// - what was cut in front and behind is made of whole white-space characters only;
// - the result neither begins nor ends with a white-space character, so the cut was as
//   long as it could be (a byte that is no valid character stops it);
// - is_white_space holds for exactly the 25 code points of the White_Space property
//   (checked for every code point once, at start).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "main/trim.h"

namespace ts::fuzz {
namespace {

constexpr std::array<char32_t, 25> white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool listed(char32_t c) {
  for (char32_t w : white_space) {
    if (w == c) return true;
  }
  return false;
}

// The UTF-8 forms of the white-space characters.
const std::array<std::string, 25>& encoded() {
  static const std::array<std::string, 25> forms = [] {
    std::array<std::string, 25> out;
    for (std::size_t k = 0; k < white_space.size(); ++k) append_utf8(white_space[k], out[k]);
    return out;
  }();
  return forms;
}

bool begins_with_white_space(std::string_view s) {
  for (const std::string& w : encoded()) {
    if (s.starts_with(w)) return true;
  }
  return false;
}

bool ends_with_white_space(std::string_view s) {
  for (const std::string& w : encoded()) {
    if (s.ends_with(w)) return true;
  }
  return false;
}

// Whether s is a sequence of whole white-space characters. UTF-8 forms are prefix-free,
// so taking the one form that matches in front each time decides it.
bool only_white_space(std::string_view s) {
  while (!s.empty()) {
    bool matched = false;
    for (const std::string& w : encoded()) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace
}  // namespace ts::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) FUZZ_CHECK(ts::is_white_space(c) == ts::fuzz::listed(c));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace ts::fuzz;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string_view kept = ts::trim_white_space(line);

  if (kept.empty()) {
    FUZZ_CHECK(only_white_space(line));
  } else {
    FUZZ_CHECK(kept.data() >= line.data() && kept.data() + kept.size() <= line.data() + line.size());
    const std::size_t front = static_cast<std::size_t>(kept.data() - line.data());
    FUZZ_CHECK(only_white_space(line.substr(0, front)));
    FUZZ_CHECK(only_white_space(line.substr(front + kept.size())));
    FUZZ_CHECK(!begins_with_white_space(kept));
    FUZZ_CHECK(!ends_with_white_space(kept));
  }
  return 0;
}

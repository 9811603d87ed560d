#include "main/stack_trace.h"

#include <charconv>
#include <string_view>

namespace ts {

bool put_address(std::uintptr_t value, TextSink& sink) {
  char digits[2 + 2 * sizeof value];
  digits[0] = '0';
  digits[1] = 'x';
  const auto end = std::to_chars(digits + 2, digits + sizeof digits, value, 16).ptr;
  return sink.put_text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace ts

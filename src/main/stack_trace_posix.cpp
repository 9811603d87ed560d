/*
 * Captures the calling thread's stack and writes one indented line per frame to the sink, with C++
 * names demangled where possible. If the symbol lines cannot be had, each frame is shown as a bare
 * address, and the first failed put ends the trace.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/stack_trace.h"

namespace ts {

namespace {

constexpr int max_frames = 128;

// A symbol line has the form "object(name+offset) [address]"; a mangled name in it is
// shown demangled where that works, the line as it is otherwise.
bool put_frame(std::string_view line, TextSink& sink) {
  const std::size_t open = line.find('(');
  const std::size_t plus = line.find('+', open == std::string_view::npos ? 0 : open);
  // In "prog(_Z3foov+0x1d)" open is 4 and plus is 12, so the name is the 7 characters between
  // them; "prog(+0x1d)" has no name and goes out unchanged.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return sink.put_text(line);
  }
  const std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) {
    std::free(plain);
    return sink.put_text(line);
  }
  const bool ok = sink.put_text(line.substr(0, open + 1)) && sink.put_text(plain) &&
                  sink.put_text(line.substr(plus));
  std::free(plain);
  return ok;
}

}  // namespace

void write_stack_trace(TextSink& sink) {
  void* frames[max_frames];
  const int count = backtrace(frames, max_frames);
  if (!sink.put_text("stack trace:\n")) return;
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    const bool ok = sink.put_text("  ") &&
                    (symbols != nullptr
                         ? put_frame(symbols[i], sink)
                         : put_address(reinterpret_cast<std::uintptr_t>(frames[i]), sink)) &&
                    sink.put_text("\n");
    if (!ok) break;
  }
  // The strings lie in the same allocation as the array, so this one call frees both.
  std::free(symbols);
}

}  // namespace ts

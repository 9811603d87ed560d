#include <charconv>
#include <cstdint>
#include <string_view>

#include "main/stack_trace.h"
#include "sweep/windows/win32.h"

namespace ts {

namespace {

// The most frames one capture can return on every supported version.
constexpr unsigned long max_frames = 62;

}  // namespace

// The executable carries no symbol table, so frames are shown as addresses and, where they
// lie in the executable, as offsets into it, which a map file resolves.
void write_stack_trace(TextSink& sink) {
  void* frames[max_frames];
  const unsigned short count = RtlCaptureStackBackTrace(0, max_frames, frames, nullptr);
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  if (!sink.put_text("stack trace:\n")) return;
  for (unsigned short i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    bool ok = sink.put_text("  ") && put_address(address, sink);
    if (ok && base != 0 && address > base) {
      ok = sink.put_text(" (exe+") && put_address(address - base, sink) && sink.put_text(")");
    }
    if (!ok || !sink.put_text("\n")) return;
  }
}

}  // namespace ts

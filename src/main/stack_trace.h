#pragma once
// The stack trace of the fatal report: the calls active in the current thread, innermost
// first, as far as the platform can name them.

#include <cstdint>

#include "quote/text_sink.h"

namespace ts {

void write_stack_trace(TextSink& sink);

// An address as 0x and lower-case hex digits, for the frames of either platform.
bool put_address(std::uintptr_t value, TextSink& sink);

}  // namespace ts

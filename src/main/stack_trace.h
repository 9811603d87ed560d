#pragma once
// The stack trace of the fatal report: the calls active in the current thread, innermost
// first, as far as the platform can name them.

#include "quote/text_sink.h"

namespace ts {

void write_stack_trace(TextSink& sink);

}  // namespace ts

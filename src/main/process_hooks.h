#pragma once
// Process-wide hooks that only the executable carries. Running out of memory ends the
// program at once with "memory allocation of N bytes failed" on standard error and an
// abnormal status: no fatal report, nothing else that could need memory itself.

#include <cstddef>

namespace ts {

// Writes the line with one raw call, allocating nothing, and aborts.
[[noreturn]] void report_allocation_failure(std::size_t size) noexcept;

// The platform's one raw write of bytes to standard error; failures are ignored.
void write_stderr_raw(const char* bytes, std::size_t size) noexcept;

}  // namespace ts

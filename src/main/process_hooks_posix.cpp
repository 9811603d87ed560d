#include <unistd.h>

#include "main/process_hooks.h"

namespace ts {

void write_stderr_raw(const char* bytes, std::size_t size) noexcept {
  // The process is ending abnormally; a failed write changes nothing.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, bytes, size);
}

}  // namespace ts

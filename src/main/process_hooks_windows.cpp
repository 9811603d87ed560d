#include "main/process_hooks.h"
#include "sweep/windows/win32.h"

namespace ts {

// ASCII bytes read the same on a console and in a file. The process is ending abnormally;
// a failed or missing handle changes nothing.
void write_stderr_raw(const char* bytes, std::size_t size) noexcept {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(err, bytes, static_cast<DWORD>(size), &written, nullptr);
}

}  // namespace ts

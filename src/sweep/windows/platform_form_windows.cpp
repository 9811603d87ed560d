#include "sweep/windows/platform_form_windows.h"

#include <cstddef>

#include "sweep/windows/win32.h"
#include "sweep/windows/windows_paths.h"

namespace ts {

namespace {

constexpr DWORD first_buffer_units = 512;

}  // namespace

Result<std::u16string> full_path_name(const char16_t* units) {
  std::u16string buffer(first_buffer_units, u'\0');
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    SetLastError(ERROR_SUCCESS);
    const DWORD got =
        GetFullPathNameW(win32_units(units), capacity, win32_units(buffer.data()), nullptr);
    const DWORD error = GetLastError();
    if (got == 0) {
      if (error != ERROR_SUCCESS) return SysError::os(static_cast<int>(error));
      return std::u16string();
    }
    if (got > capacity) {
      // Too small: the call reported the size it needs, terminator included.
      buffer.assign(got, u'\0');
    } else if (got == capacity && error == ERROR_INSUFFICIENT_BUFFER) {
      // Some versions fill the buffer and say so instead of reporting the size.
      buffer.assign(static_cast<std::size_t>(capacity) * 2, u'\0');
    } else {
      buffer.resize(got);
      return buffer;
    }
  }
}

Result<std::u16string> platform_form(const Path& path) {
  return windows_platform_form(path, &full_path_name);
}

}  // namespace ts

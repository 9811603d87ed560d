// The Windows argument list: the raw command line split by the program itself, so that the
// elements do not depend on which C runtime the program was linked with, and every 16-bit
// unit, an unpaired surrogate included, reaches the element unchanged (as WTF-8).

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "main/args.h"
#include "main/command_line.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"

namespace ts {

namespace {

constexpr DWORD first_module_buffer = 512;

// The program's own file path, or empty text when the platform cannot tell it. The call
// truncates a path that does not fit and says so only through the last error, so the
// buffer grows while the result fills it and that error is set.
std::u16string module_path() {
  std::u16string buffer(first_module_buffer, u'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    SetLastError(0);
    const DWORD got = GetModuleFileNameW(nullptr, win32_units(buffer.data()), size);
    const DWORD error = GetLastError();
    if (got == 0) return {};
    if (got >= size && error == ERROR_INSUFFICIENT_BUFFER) {
      if (size > std::numeric_limits<DWORD>::max() / 2) return {};
      buffer.assign(static_cast<std::size_t>(size) * 2, u'\0');
      continue;
    }
    // A result that fills the buffer without the error is the whole path, unterminated.
    buffer.resize(got < size ? got : size);
    return buffer;
  }
}

std::u16string_view command_line() {
  const char16_t* line = program_units(GetCommandLineW());
  if (line == nullptr) return {};
  return std::u16string_view(line);
}

}  // namespace

void keep_process_args(int, char**) {}

std::vector<Path> arg_list() {
  std::vector<Path> elements;
  const std::u16string_view line = command_line();
  if (line.empty()) {
    elements.emplace_back(wtf8_from_units(module_path()));
    return elements;
  }
  for (const std::u16string& units : split_command_line(line)) {
    elements.emplace_back(wtf8_from_units(units));
  }
  return elements;
}

std::optional<std::string> arg_text(const Path& element) {
  const std::u16string units = units_from_wtf8(element.bytes());
  if (!is_valid_utf16(units)) return std::nullopt;
  // With every surrogate paired, the WTF-8 form is plain UTF-8.
  return wtf8_from_units(units);
}

}  // namespace ts

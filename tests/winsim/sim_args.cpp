// Simulated command line and module path.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "winsim/args.h"
#include "winsim/core.h"

namespace winsim {

namespace {

struct ArgsState {
  std::optional<std::u16string> command_line = u"targetsweep.exe";
  std::u16string module_path = u"C:\\targetsweep.exe";
};

ArgsState& args_state() {
  require_lock("the command line");
  static ArgsState state;
  return state;
}

void reset_args() { args_state() = ArgsState(); }

const ResetHook reset_hook(&reset_args);

}  // namespace

void set_command_line(std::optional<std::u16string> line) {
  const LayerLock lock;
  args_state().command_line = std::move(line);
}

void set_module_path(std::u16string path) {
  const LayerLock lock;
  args_state().module_path = std::move(path);
}

}  // namespace winsim

extern "C" {

LPWSTR WINAPI GetCommandLineW(void) {
  const winsim::LayerLock lock;
  winsim::enter("GetCommandLineW");
  // A process's command line stays put; this buffer does until a test sets another line.
  std::optional<std::u16string>& line = winsim::args_state().command_line;
  return line ? line->data() : nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("GetModuleFileNameW", {}, nSize)) {
    SetLastError(fault->win32());
    return 0;
  }
  if (hModule != nullptr) {
    SetLastError(126);  // ERROR_MOD_NOT_FOUND: only the process's own module is simulated
    return 0;
  }
  const std::u16string& path = winsim::args_state().module_path;
  if (path.size() < nSize) {
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
  }
  // Truncated: what fits before a NUL in the last unit, and only the error tells.
  if (nSize > 0) {
    std::copy_n(path.begin(), nSize - 1, lpFilename);
    lpFilename[nSize - 1] = u'\0';
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

}  // extern "C"

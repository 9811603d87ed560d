// A test tool: starts a program with an exact raw command line, which neither a shell nor
// a C runtime's argument passing can produce (a leading blank, unbalanced quotes, an
// unpaired surrogate, an empty line), and with chosen standard handles.
//
//   launcher PROGRAM LINE STDIN STDOUT STDERR
//
// Every argument is written as 16-bit units in hexadecimal, four digits per unit, so that
// the launcher's own command line is made of hex digits and blanks only and reaches it
// unchanged whatever splits it; "-" stands for empty text. PROGRAM is the file started
// (the child's command line need not name it). LINE is the child's whole command line.
// STDIN is a file to read from; STDOUT and STDERR are files, created or emptied. For a
// handle, empty text means a null handle.
//
// The launcher waits for the child and ends with the child's exit status. Its own
// failures are reported on its standard error and end it with status launcher_failed,
// which the program never uses.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "sweep/windows/win32.h"

namespace {

constexpr int launcher_failed = 250;

std::optional<std::u16string> from_hex(std::string_view hex) {
  if (hex == "-") return std::u16string();
  if (hex.size() % 4 != 0) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    char16_t unit = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      const char c = hex[j];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      unit = static_cast<char16_t>((unit << 4) | digit);
    }
    units.push_back(unit);
  }
  return units;
}

int fail(const char* what) {
  std::fprintf(stderr, "launcher: %s (error %lu)\n", what,
               static_cast<unsigned long>(GetLastError()));
  return launcher_failed;
}

// An inheritable handle on path, or a null handle for an empty path.
HANDLE open_for_child(const std::u16string& path, bool output) {
  if (path.empty()) return nullptr;
  SECURITY_ATTRIBUTES inherit = {};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  return CreateFileW(ts::win32_units(path), output ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: launcher PROGRAM LINE STDIN STDOUT STDERR (hex units)\n");
    return launcher_failed;
  }
  std::u16string args[5];
  for (int i = 0; i < 5; ++i) {
    std::optional<std::u16string> units = from_hex(argv[i + 1]);
    if (!units) {
      std::fprintf(stderr, "launcher: argument %d is not hex units\n", i + 1);
      return launcher_failed;
    }
    args[i] = std::move(*units);
  }
  const std::u16string& program = args[0];
  // CreateProcessW may write into the command line, so it gets its own copy.
  std::u16string line = args[1];

  HANDLE handles[3];
  for (int i = 0; i < 3; ++i) {
    handles[i] = open_for_child(args[2 + i], i != 0);
    if (handles[i] == INVALID_HANDLE_VALUE) return fail("cannot open a file for the child");
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handles[0];
  startup.hStdOutput = handles[1];
  startup.hStdError = handles[2];
  PROCESS_INFORMATION child = {};
  const BOOL started =
      CreateProcessW(ts::win32_units(program), ts::win32_units(line.data()), nullptr,
                     nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
  const DWORD start_error = GetLastError();
  for (HANDLE h : handles) {
    if (h != nullptr) CloseHandle(h);
  }
  if (!started) {
    SetLastError(start_error);
    return fail("cannot start the program");
  }
  CloseHandle(child.hThread);
  DWORD status = launcher_failed;
  if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(child.hProcess, &status)) {
    fail("cannot wait for the program");
    status = launcher_failed;
  }
  CloseHandle(child.hProcess);
  return static_cast<int>(status);
}

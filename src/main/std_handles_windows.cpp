// The raw standard streams on Windows.
//
// Every call looks its handle up again (another part of the process may have replaced
// it) and asks whether it is a console. A console is spoken to in UTF-16, so that text
// shows right whatever the console's code page; any other handle (pipe, file, device)
// gets and gives the bytes unchanged through the native read and write, which also cope
// with a handle opened for overlapped I/O by waiting for the pending call.
//
// Console input arrives in batches of up to 4096 units. A batch that ends in the first
// half of a surrogate pair keeps that half back for the next batch, so a character
// typed across two batches arrives whole; a batch cut short by Ctrl-Z loses the Ctrl-Z,
// and one that then holds nothing is the end of the input. The console reads whole lines
// with echo and Ctrl-C handling while it is read, whatever mode an earlier program left
// it in, and gets its own mode back afterwards.
//
// Console output is converted one slice of at most 4096 bytes at a time, cut back to
// whole characters. When the console takes only part of a slice and stops between the
// two halves of a pair, the second half is written at once, so nothing on the screen is
// ever half a character.

#include "main/std_handles.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "main/utf8.h"
#include "sweep/windows/win32.h"

namespace ts {

namespace {

// How the process ends when a native call is still pending after its wait: with the
// status of a process that failed fast (STATUS_STACK_BUFFER_OVERRUN), which nothing takes
// for the fatal report's 101. The C runtime's _Exit ends the process at once, without
// running exit handlers or writing out stream buffers.
constexpr unsigned unfinished_io_exit_status = 0xC0000409;

constexpr DWORD console_read_units = 4096;
constexpr std::size_t console_write_bytes = 4096;
constexpr WCHAR ctrl_z = 0x1A;
// Each unit of a batch becomes at most three bytes (a pair, two units, becomes four).
constexpr std::size_t utf8_bytes_per_unit = 3;
constexpr ULONG max_byte_request = std::numeric_limits<ULONG>::max();

constexpr std::string_view unpaired_surrogate_read =
    "Windows stdin in console mode does not support non-UTF-16 input; "
    "encountered unpaired surrogate";
constexpr std::string_view invalid_utf8_write =
    "Windows stdio in console mode does not support writing non-UTF-8 byte sequences";
constexpr std::string_view console_buffer_too_small =
    "a console read needs room for at least two characters";
constexpr std::string_view unfinished_io_line =
    "fatal runtime error: I/O error: operation failed to complete synchronously\n";

// The first half of a surrogate pair that ended the last console batch, waiting for its
// second half; only the reader's owner touches it.
std::optional<WCHAR> held_high_surrogate;

bool is_high_surrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(WCHAR unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool nt_success(NTSTATUS status) { return status >= 0; }

// The current handle of a standard stream, or nothing when the process has none.
std::optional<HANDLE> std_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return handle;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

DWORD std_handle_id(StdStream which) {
  return which == StdStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

[[noreturn]] void end_on_unfinished_io() {
  // The line goes out through the same raw writes, which could end up here again.
  static bool ending = false;
  if (!ending) {
    ending = true;
    std::string_view rest = unfinished_io_line;
    while (!rest.empty()) {
      const Result<std::size_t> taken = write_some(StdStream::error, rest);
      if (!taken.ok() || taken.value() == 0) break;
      rest.remove_prefix(std::min(taken.value(), rest.size()));
    }
  }
  std::_Exit(static_cast<int>(unfinished_io_exit_status));
}

// The final status of a native read or write. A handle opened for overlapped I/O
// answers "pending"; the call is then finished by waiting on the handle itself, and the
// block holds the outcome.
NTSTATUS finish_native_io(HANDLE handle, NTSTATUS status, const IO_STATUS_BLOCK& block) {
  if (status == STATUS_PENDING) {
    WaitForSingleObject(handle, INFINITE);
    status = block.Status;
  }
  if (status == STATUS_PENDING) end_on_unfinished_io();
  return status;
}

Result<std::size_t> read_bytes(HANDLE handle, char* buf, std::size_t cap) {
  const ULONG want = static_cast<ULONG>(std::min<std::size_t>(cap, max_byte_request));
  IO_STATUS_BLOCK block{};
  block.Status = STATUS_PENDING;
  block.Information = 0;
  const NTSTATUS status = finish_native_io(
      handle, NtReadFile(handle, nullptr, nullptr, nullptr, &block, buf, want, nullptr, nullptr),
      block);
  if (status == STATUS_END_OF_FILE) return std::size_t{0};
  if (!nt_success(status)) {
    const ULONG code = RtlNtStatusToDosError(status);
    // A writer that has closed its end, or a handle that is gone, ends the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_INVALID_HANDLE) {
      return std::size_t{0};
    }
    return SysError::os(static_cast<int>(code));
  }
  return std::min<std::size_t>(block.Information, want);
}

Result<std::size_t> write_bytes(HANDLE handle, std::string_view bytes) {
  const ULONG want = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), max_byte_request));
  IO_STATUS_BLOCK block{};
  block.Status = STATUS_PENDING;
  block.Information = 0;
  // The native call takes the buffer as writable memory but only reads it.
  void* data = const_cast<char*>(bytes.data());
  const NTSTATUS status = finish_native_io(
      handle, NtWriteFile(handle, nullptr, nullptr, nullptr, &block, data, want, nullptr, nullptr),
      block);
  if (!nt_success(status)) {
    const ULONG code = RtlNtStatusToDosError(status);
    if (code == ERROR_INVALID_HANDLE) return bytes.size();
    return SysError::os(static_cast<int>(code));
  }
  return std::min<std::size_t>(block.Information, want);
}

// The console's input in line mode, with echo and processed input, for as long as it
// lives: without line input a read would hand over single keys, and Enter a carriage
// return without its line feed, so that a line never ended. The mode it found is put
// back at the end. A console that refuses the change is read as it is.
class LineInputMode {
 public:
  explicit LineInputMode(HANDLE console) : console_(console) {
    constexpr DWORD line_bits = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
    if (GetConsoleMode(console, &found_) && (found_ & line_bits) != line_bits) {
      changed_ = SetConsoleMode(console, found_ | line_bits) != 0;
    }
  }
  LineInputMode(const LineInputMode&) = delete;
  LineInputMode& operator=(const LineInputMode&) = delete;
  ~LineInputMode() {
    if (changed_) SetConsoleMode(console_, found_);
  }

 private:
  HANDLE console_;
  DWORD found_ = 0;
  bool changed_ = false;
};

// One console read of at most count units, made again while Ctrl-C or Ctrl-Break
// interrupts it. Ctrl-Z wakes it up like Enter does.
Result<DWORD> read_console_units(HANDLE handle, WCHAR* to, DWORD count) {
  for (;;) {
    CONSOLE_READCONSOLE_CONTROL control{};
    control.nLength = sizeof control;
    control.nInitialChars = 0;
    control.dwCtrlWakeupMask = DWORD{1} << ctrl_z;
    control.dwControlKeyState = 0;
    DWORD read = 0;
    SetLastError(0);
    if (!ReadConsoleW(handle, to, count, &read, &control)) {
      return SysError::os(static_cast<int>(GetLastError()));
    }
    if (read == 0 && GetLastError() == ERROR_OPERATION_ABORTED) continue;
    return std::min(read, count);
  }
}

Result<std::size_t> read_console(HANDLE handle, char* buf, std::size_t cap) {
  const std::size_t room = std::min<std::size_t>(cap, std::numeric_limits<int>::max());
  const DWORD max_units =
      static_cast<DWORD>(std::min<std::size_t>(console_read_units, room / utf8_bytes_per_unit));
  if (max_units < 2) return SysError::fixed(ErrorKind::invalid_input, console_buffer_too_small);

  const LineInputMode line_mode(handle);
  WCHAR units[console_read_units];
  for (;;) {
    DWORD count = 0;
    if (held_high_surrogate) units[count++] = *held_high_surrogate;
    const Result<DWORD> got = read_console_units(handle, units + count, max_units - count);
    if (!got.ok()) {
      if (got.error().code() != ERROR_INVALID_HANDLE) return got.error();
      held_high_surrogate.reset();
      return std::size_t{0};
    }
    if (got.value() == 0) {
      held_high_surrogate.reset();
      return std::size_t{0};
    }
    count += got.value();
    held_high_surrogate.reset();

    const bool ended_by_ctrl_z = units[count - 1] == ctrl_z;
    if (ended_by_ctrl_z) --count;
    if (count > 0 && is_high_surrogate(units[count - 1])) held_high_surrogate = units[--count];
    if (count == 0) {
      if (ended_by_ctrl_z) {
        held_high_surrogate.reset();
        return std::size_t{0};
      }
      continue;  // only the first half of a pair came; its second half follows
    }

    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, static_cast<int>(count), buf,
                            static_cast<int>(room), nullptr, nullptr);
    if (bytes <= 0) return SysError::fixed(ErrorKind::invalid_data, unpaired_surrogate_read);
    return static_cast<std::size_t>(bytes);
  }
}

// The length of the longest prefix of text that is whole, well-formed characters.
std::size_t whole_utf8_prefix(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size()) {
    const std::optional<Utf8Char> c = decode_first_utf8(text.substr(length));
    if (!c) break;
    length += c->length;
  }
  return length;
}

// How many UTF-8 bytes the first count units came from; a first half whose second half
// is not among them is left out, to be sent again.
std::size_t utf8_length_of(const WCHAR* units, DWORD count) {
  std::size_t bytes = 0;
  for (DWORD i = 0; i < count; ++i) {
    const WCHAR unit = units[i];
    if (is_high_surrogate(unit)) {
      if (i + 1 == count) break;
      bytes += 4;
      ++i;
    } else if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

Result<DWORD> write_console_units(HANDLE handle, const WCHAR* units, DWORD count) {
  DWORD written = 0;
  if (!WriteConsoleW(handle, units, count, &written, nullptr)) {
    return SysError::os(static_cast<int>(GetLastError()));
  }
  return std::min(written, count);
}

Result<std::size_t> write_console(HANDLE handle, std::string_view bytes) {
  const std::string_view slice = bytes.substr(0, console_write_bytes);
  const std::size_t whole = whole_utf8_prefix(slice);
  if (whole == 0) return SysError::fixed(ErrorKind::invalid_data, invalid_utf8_write);

  // No character takes more units than it has bytes.
  WCHAR units[console_write_bytes];
  const int converted =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, slice.data(), static_cast<int>(whole),
                          units, static_cast<int>(console_write_bytes));
  if (converted <= 0) return SysError::fixed(ErrorKind::invalid_data, invalid_utf8_write);
  const DWORD count = static_cast<DWORD>(converted);

  const Result<DWORD> written = write_console_units(handle, units, count);
  if (!written.ok()) {
    if (written.error().code() == ERROR_INVALID_HANDLE) return bytes.size();
    return written.error();
  }
  DWORD done = written.value();
  if (done > 0 && done < count && is_low_surrogate(units[done])) {
    const Result<DWORD> second_half = write_console_units(handle, units + done, 1);
    if (!second_half.ok()) {
      if (second_half.error().code() == ERROR_INVALID_HANDLE) return bytes.size();
      return second_half.error();
    }
    done += second_half.value();
  }
  return utf8_length_of(units, done);
}

}  // namespace

void prepare_std_handles() {
  // Nothing to set up: the handles are looked up at every call, and a reader that has
  // gone away shows up as a failed write on its own.
}

Result<std::size_t> write_some(StdStream which, std::string_view bytes) {
  const std::optional<HANDLE> handle = std_handle(std_handle_id(which));
  if (!handle) return bytes.size();
  if (is_console(*handle)) return write_console(*handle, bytes);
  return write_bytes(*handle, bytes);
}

Result<std::size_t> read_some(char* buf, std::size_t cap) {
  const std::optional<HANDLE> handle = std_handle(STD_INPUT_HANDLE);
  if (!handle) {
    held_high_surrogate.reset();
    return std::size_t{0};
  }
  if (is_console(*handle)) return read_console(*handle, buf, cap);
  return read_bytes(*handle, buf, cap);
}

}  // namespace ts

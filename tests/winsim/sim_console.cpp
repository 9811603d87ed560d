// The simulated standard streams: the standard handle slots, scripted console input,
// recording console output, byte streams for the native read and write with their
// pending completions, the UTF-8 conversions, system messages and their buffers.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <ntstatus.h>
#include <windows.h>
#include <winternl.h>

#include "winsim/console.h"
#include "winsim/core.h"

namespace winsim {

namespace {

constexpr DWORD error_invalid_flags = 1004;  // ERROR_INVALID_FLAGS
constexpr WCHAR ctrl_c = 0x03;
constexpr WCHAR ctrl_z = 0x1A;
constexpr ULONG wake_on_ctrl_z = ULONG{1} << ctrl_z;
constexpr DWORD first_input_mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
constexpr DWORD input_mode_bits = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                  ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT | ENABLE_INSERT_MODE |
                                  ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS |
                                  ENABLE_VIRTUAL_TERMINAL_INPUT;

class ConsoleInput final : public HandleObject {
 public:
  std::string describe() const override { return "console input"; }
  std::deque<ConsoleDelivery> script;
  std::size_t taken = 0;  // units of the first delivery already handed over
  std::vector<ConsoleReadRequest> requests;
  DWORD mode = first_input_mode;
};

class ConsoleOutput final : public HandleObject {
 public:
  std::string describe() const override { return "console output"; }
  DWORD mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  DWORD units_per_call = 0;
  std::deque<DWORD> next_limits;
  std::u16string text;
  std::vector<std::u16string> writes;
};

struct PendingCall {
  bool is_read;
  PIO_STATUS_BLOCK block;
  char* read_into;
  const char* write_from;
  ULONG length;
  NativeStep step;
};

class ByteStream final : public HandleObject {
 public:
  std::string describe() const override {
    return kind == StreamKind::file ? "byte stream (file)" : "byte stream (pipe)";
  }
  StreamKind kind = StreamKind::file;
  StreamIo io = StreamIo::synchronous;
  std::string content;
  std::size_t read_pos = 0;
  std::string written;
  bool reader_gone = false;
  int mirror_fd = -1;
  std::deque<NativeStep> steps;
  std::optional<PendingCall> pending;
  std::vector<ULONG> lengths;
};

struct State {
  HANDLE std_handles[3] = {nullptr, nullptr, nullptr};
  std::set<WCHAR*> local_buffers;
  std::map<DWORD, std::u16string> extra_messages;
};

State& state() {
  require_lock("the standard streams");
  static State instance;
  return instance;
}

void reset_console() {
  State& s = state();
  for (WCHAR* buffer : s.local_buffers) delete[] buffer;
  s.local_buffers.clear();
  s.extra_messages.clear();
  for (HANDLE& h : s.std_handles) h = nullptr;
}

const ResetHook reset_hook(&reset_console);

HANDLE* std_slot(DWORD which) {
  if (which == STD_INPUT_HANDLE) return &state().std_handles[0];
  if (which == STD_OUTPUT_HANDLE) return &state().std_handles[1];
  if (which == STD_ERROR_HANDLE) return &state().std_handles[2];
  return nullptr;
}

std::uint64_t handle_number(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

template <class T>
std::shared_ptr<T> object_of(HANDLE h) {
  HandleKind kind;
  if (!handle_kind(h, kind)) return nullptr;
  return find_handle_as<T>(h, kind);
}

template <class T>
T& test_object(HANDLE h, const char* what) {
  std::shared_ptr<T> object = object_of<T>(h);
  if (!object) throw std::invalid_argument(std::string("not a simulated ") + what);
  return *object;
}

// ---- Native transfers ------------------------------------------------------------------

NTSTATUS transfer(ByteStream& stream, const PendingCall& call, ULONG_PTR& moved) {
  moved = 0;
  if (call.step.status) return *call.step.status;
  const std::size_t want = std::min<std::size_t>(call.length, call.step.limit);
  if (call.is_read) {
    if (stream.read_pos == stream.content.size()) {
      return stream.kind == StreamKind::file ? STATUS_END_OF_FILE : STATUS_PIPE_BROKEN;
    }
    const std::size_t n = std::min(want, stream.content.size() - stream.read_pos);
    std::memcpy(call.read_into, stream.content.data() + stream.read_pos, n);
    stream.read_pos += n;
    moved = n;
    return STATUS_SUCCESS;
  }
  if (stream.reader_gone && stream.kind == StreamKind::pipe) return STATUS_PIPE_CLOSING;
  stream.written.append(call.write_from, want);
  if (stream.mirror_fd >= 0) {
    std::size_t done = 0;
    while (done < want) {
      const ssize_t n = ::write(stream.mirror_fd, call.write_from + done, want - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  moved = want;
  return STATUS_SUCCESS;
}

// The block is written as the system writes it: on completion, and for a call that fails
// at once only when its status is no error.
void complete(PIO_STATUS_BLOCK block, NTSTATUS status, ULONG_PTR moved) {
  block->Status = status;
  block->Information = moved;
}

NTSTATUS native_call(const char* function, HANDLE h, PIO_STATUS_BLOCK block, char* read_into,
                     const char* write_from, ULONG length) {
  if (const Fault* fault = enter(function, {}, length)) return fault->native();
  std::shared_ptr<ByteStream> stream = object_of<ByteStream>(h);
  if (!stream) return STATUS_INVALID_HANDLE;
  // The calls never pass a byte offset; only a handle whose position the system keeps
  // can do without one.
  if (stream->kind == StreamKind::file && stream->io == StreamIo::overlapped) {
    return STATUS_INVALID_PARAMETER;
  }
  stream->lengths.push_back(length);
  NativeStep step;
  if (!stream->steps.empty()) {
    step = stream->steps.front();
    stream->steps.pop_front();
  }
  const PendingCall call{read_into != nullptr, block, read_into, write_from, length, step};
  if (step.completion != NativeStep::Completion::at_once && stream->io == StreamIo::overlapped) {
    stream->pending = call;
    return STATUS_PENDING;
  }
  ULONG_PTR moved = 0;
  const NTSTATUS status = transfer(*stream, call, moved);
  if (status >= 0 || (static_cast<ULONG>(status) >> 30) != 3) complete(block, status, moved);
  return status;
}

// ---- UTF-8 -----------------------------------------------------------------------------

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The well-formed sequence at the start of bytes: its value and length, or length 0 with
// the length of the longest start of a well-formed sequence (at least 1), which a
// replacing conversion turns into one U+FFFD.
struct Decoded {
  char32_t value;
  std::size_t length;
  std::size_t bad_length;
};

Decoded decode_utf8(const unsigned char* b, std::size_t size) {
  const unsigned lead = b[0];
  if (lead < 0x80) return {lead, 1, 0};
  std::size_t length;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0, 1};
  }
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= size) return {0, 0, i};
    const unsigned c = b[i];
    const unsigned lo = i == 1 ? low : 0x80;
    const unsigned hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return {0, 0, i};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, length, 0};
}

std::u16string system_message(DWORD code, bool& found) {
  found = true;
  const auto extra = state().extra_messages.find(code);
  if (extra != state().extra_messages.end()) return extra->second;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return u"The system cannot find the file specified.\r\n";
    case ERROR_PATH_NOT_FOUND:
      return u"The system cannot find the path specified.\r\n";
    case ERROR_ACCESS_DENIED:
      return u"Access is denied.\r\n";
    case ERROR_INVALID_HANDLE:
      return u"The handle is invalid.\r\n";
    case ERROR_SHARING_VIOLATION:
      return u"The process cannot access the file because it is being used by another "
             u"process.\r\n";
    case ERROR_BROKEN_PIPE:
      return u"The pipe has been ended.\r\n";
    case ERROR_DIR_NOT_EMPTY:
      return u"The directory is not empty.\r\n";
    case ERROR_NO_DATA:
      return u"The pipe is being closed.\r\n";
    case ERROR_OPERATION_ABORTED:
      return u"The I/O operation has been aborted because of either a thread exit or an "
             u"application request.\r\n";
    case ERROR_NO_UNICODE_TRANSLATION:
      return u"No mapping for the Unicode character exists in the target multi-byte code "
             u"page.\r\n";
    default:
      found = false;
      return {};
  }
}

}  // namespace

// ---- Tests' side -----------------------------------------------------------------------

HANDLE add_console_input(std::vector<ConsoleDelivery> script) {
  const LayerLock lock;
  auto console = std::make_shared<ConsoleInput>();
  console->script.assign(script.begin(), script.end());
  return add_handle(HandleKind::console, std::move(console));
}

std::vector<ConsoleReadRequest> console_reads(HANDLE console) {
  const LayerLock lock;
  return test_object<ConsoleInput>(console, "console input").requests;
}

void set_console_input_mode(HANDLE console, DWORD mode) {
  const LayerLock lock;
  test_object<ConsoleInput>(console, "console input").mode = mode;
}

DWORD console_input_mode(HANDLE console) {
  const LayerLock lock;
  return test_object<ConsoleInput>(console, "console input").mode;
}

std::size_t console_input_left(HANDLE console) {
  const LayerLock lock;
  return test_object<ConsoleInput>(console, "console input").script.size();
}

HANDLE add_console_output(DWORD units_per_call) {
  const LayerLock lock;
  auto console = std::make_shared<ConsoleOutput>();
  console->units_per_call = units_per_call;
  return add_handle(HandleKind::console, std::move(console));
}

void limit_console_writes(HANDLE console, std::vector<DWORD> units_per_write) {
  const LayerLock lock;
  ConsoleOutput& out = test_object<ConsoleOutput>(console, "console output");
  out.next_limits.insert(out.next_limits.end(), units_per_write.begin(), units_per_write.end());
}

std::u16string console_text(HANDLE console) {
  const LayerLock lock;
  return test_object<ConsoleOutput>(console, "console output").text;
}

std::vector<std::u16string> console_writes(HANDLE console) {
  const LayerLock lock;
  return test_object<ConsoleOutput>(console, "console output").writes;
}

HANDLE add_byte_stream(StreamKind kind, std::string_view content, StreamIo io) {
  const LayerLock lock;
  auto stream = std::make_shared<ByteStream>();
  stream->kind = kind;
  stream->io = io;
  stream->content = std::string(content);
  return add_handle(kind == StreamKind::file ? HandleKind::file : HandleKind::pipe,
                    std::move(stream));
}

void script_native_calls(HANDLE stream, std::vector<NativeStep> steps) {
  const LayerLock lock;
  ByteStream& s = test_object<ByteStream>(stream, "byte stream");
  for (const NativeStep& step : steps) {
    if (s.io == StreamIo::synchronous && step.completion == NativeStep::Completion::never) {
      throw std::invalid_argument("a synchronous call always completes");
    }
  }
  s.steps.insert(s.steps.end(), steps.begin(), steps.end());
}

void close_reading_end(HANDLE stream) {
  const LayerLock lock;
  test_object<ByteStream>(stream, "byte stream").reader_gone = true;
}

std::string stream_written(HANDLE stream) {
  const LayerLock lock;
  return test_object<ByteStream>(stream, "byte stream").written;
}

std::size_t stream_unread(HANDLE stream) {
  const LayerLock lock;
  const ByteStream& s = test_object<ByteStream>(stream, "byte stream");
  return s.content.size() - s.read_pos;
}

void mirror_stream_writes(HANDLE stream, int fd) {
  const LayerLock lock;
  test_object<ByteStream>(stream, "byte stream").mirror_fd = fd;
}

std::vector<ULONG> native_lengths(HANDLE stream) {
  const LayerLock lock;
  return test_object<ByteStream>(stream, "byte stream").lengths;
}

void set_system_message(DWORD code, std::u16string_view text) {
  const LayerLock lock;
  state().extra_messages[code] = std::u16string(text);
}

std::size_t live_local_allocations() {
  const LayerLock lock;
  return state().local_buffers.size();
}

}  // namespace winsim

// ---- The API -----------------------------------------------------------------------------

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("GetStdHandle", {}, nStdHandle)) {
    SetLastError(fault->win32());
    return INVALID_HANDLE_VALUE;
  }
  HANDLE* slot = winsim::std_slot(nStdHandle);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return *slot;
}

BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("SetStdHandle", {}, nStdHandle)) {
    SetLastError(fault->win32());
    return FALSE;
  }
  HANDLE* slot = winsim::std_slot(nStdHandle);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *slot = hHandle;
  return TRUE;
}

BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault =
          winsim::enter("GetConsoleMode", {}, winsim::handle_number(hConsoleHandle))) {
    SetLastError(fault->win32());
    return FALSE;
  }
  if (const auto input = winsim::object_of<winsim::ConsoleInput>(hConsoleHandle)) {
    *lpMode = input->mode;
    return TRUE;
  }
  if (const auto output = winsim::object_of<winsim::ConsoleOutput>(hConsoleHandle)) {
    *lpMode = output->mode;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault =
          winsim::enter("SetConsoleMode", {}, dwMode)) {
    SetLastError(fault->win32());
    return FALSE;
  }
  if (const auto input = winsim::object_of<winsim::ConsoleInput>(hConsoleHandle)) {
    const bool echo_without_line =
        (dwMode & ENABLE_ECHO_INPUT) != 0 && (dwMode & ENABLE_LINE_INPUT) == 0;
    if ((dwMode & ~winsim::input_mode_bits) != 0 || echo_without_line) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    input->mode = dwMode;
    return TRUE;
  }
  if (const auto output = winsim::object_of<winsim::ConsoleOutput>(hConsoleHandle)) {
    output->mode = dwMode;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI ReadConsoleW(HANDLE hConsoleInput, LPVOID lpBuffer, DWORD nNumberOfCharsToRead,
                         LPDWORD lpNumberOfCharsRead, PCONSOLE_READCONSOLE_CONTROL pInputControl) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("ReadConsoleW", {}, nNumberOfCharsToRead)) {
    SetLastError(fault->win32());
    return FALSE;
  }
  std::shared_ptr<winsim::ConsoleInput> console =
      winsim::object_of<winsim::ConsoleInput>(hConsoleInput);
  if (!console) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  winsim::ConsoleReadRequest request{nNumberOfCharsToRead, {}, console->mode};
  if (pInputControl != nullptr) request.control = *pInputControl;
  console->requests.push_back(request);
  if ((pInputControl != nullptr && pInputControl->nLength != sizeof *pInputControl) ||
      nNumberOfCharsToRead == 0 || lpBuffer == nullptr || lpNumberOfCharsRead == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpNumberOfCharsRead = 0;
  std::deque<winsim::ConsoleDelivery>& script = console->script;
  const bool line_input = (console->mode & ENABLE_LINE_INPUT) != 0;
  // Keys come one by one without line input: an empty delivery is no key at all.
  while (!line_input && !script.empty() &&
         script.front().kind == winsim::ConsoleDelivery::Kind::units &&
         script.front().units.empty()) {
    script.pop_front();
  }
  if (script.empty()) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (script.front().kind == winsim::ConsoleDelivery::Kind::abort) {
    script.pop_front();
    if ((console->mode & ENABLE_PROCESSED_INPUT) == 0) {
      // Not processed: Ctrl-C is one more key.
      *static_cast<WCHAR*>(lpBuffer) = winsim::ctrl_c;
      *lpNumberOfCharsRead = 1;
      return TRUE;
    }
    SetLastError(ERROR_OPERATION_ABORTED);
    return TRUE;
  }
  if (script.front().kind == winsim::ConsoleDelivery::Kind::error) {
    const DWORD error = script.front().error;
    script.pop_front();
    SetLastError(error);
    return FALSE;
  }
  if (!line_input) {
    // Single keys: the next one, Enter being its carriage return alone.
    winsim::ConsoleDelivery& front = script.front();
    const WCHAR key = front.units[console->taken++];
    if (key == u'\r' && console->taken < front.units.size() &&
        front.units[console->taken] == u'\n') {
      ++console->taken;
    }
    if (console->taken == front.units.size()) {
      script.pop_front();
      console->taken = 0;
    }
    *static_cast<WCHAR*>(lpBuffer) = key;
    *lpNumberOfCharsRead = 1;
    return TRUE;
  }
  // Ctrl-Z that the read does not wake on is just typed; the console waits on for more.
  const bool wakes =
      pInputControl != nullptr && (pInputControl->dwCtrlWakeupMask & winsim::wake_on_ctrl_z);
  while (!wakes && !script.front().units.empty() && script.front().units.back() == winsim::ctrl_z &&
         script.size() > 1 && script[1].kind == winsim::ConsoleDelivery::Kind::units) {
    script.front().units += script[1].units;
    script.erase(script.begin() + 1);
  }
  winsim::ConsoleDelivery& front = script.front();
  const std::size_t n =
      std::min<std::size_t>(nNumberOfCharsToRead, front.units.size() - console->taken);
  std::memcpy(lpBuffer, front.units.data() + console->taken, n * sizeof(WCHAR));
  console->taken += n;
  if (console->taken == front.units.size()) {
    script.pop_front();
    console->taken = 0;
  }
  *lpNumberOfCharsRead = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID* lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("WriteConsoleW", {}, nNumberOfCharsToWrite)) {
    SetLastError(fault->win32());
    return FALSE;
  }
  std::shared_ptr<winsim::ConsoleOutput> console =
      winsim::object_of<winsim::ConsoleOutput>(hConsoleOutput);
  if (!console) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpReserved != nullptr || (nNumberOfCharsToWrite > 0 && lpBuffer == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD n = nNumberOfCharsToWrite;
  if (!console->next_limits.empty()) {
    n = std::min(n, console->next_limits.front());
    console->next_limits.pop_front();
  } else if (console->units_per_call > 0) {
    n = std::min(n, console->units_per_call);
  }
  const std::u16string units(static_cast<const char16_t*>(lpBuffer), n);
  console->text += units;
  console->writes.push_back(units);
  if (lpNumberOfCharsWritten != nullptr) *lpNumberOfCharsWritten = n;
  return TRUE;
}

NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  const winsim::LayerLock lock;
  if (Event != nullptr || ApcRoutine != nullptr || ApcContext != nullptr || ByteOffset != nullptr ||
      Key != nullptr || IoStatusBlock == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return winsim::native_call("NtReadFile", FileHandle, IoStatusBlock, static_cast<char*>(Buffer),
                             nullptr, Length);
}

NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  const winsim::LayerLock lock;
  if (Event != nullptr || ApcRoutine != nullptr || ApcContext != nullptr || ByteOffset != nullptr ||
      Key != nullptr || IoStatusBlock == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return winsim::native_call("NtWriteFile", FileHandle, IoStatusBlock, nullptr,
                             static_cast<const char*>(Buffer), Length);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("WaitForSingleObject", {}, dwMilliseconds)) {
    SetLastError(fault->win32());
    return WAIT_FAILED;
  }
  winsim::HandleKind kind;
  if (!winsim::handle_kind(hHandle, kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::shared_ptr<winsim::ByteStream> stream = winsim::object_of<winsim::ByteStream>(hHandle);
  if (stream && stream->pending) {
    const winsim::PendingCall call = *stream->pending;
    stream->pending.reset();
    if (call.step.completion == winsim::NativeStep::Completion::after_wait) {
      ULONG_PTR moved = 0;
      const NTSTATUS status = winsim::transfer(*stream, call, moved);
      winsim::complete(call.block, status, moved);
    }
  }
  return WAIT_OBJECT_0;
}

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status) {
  const winsim::LayerLock lock;
  winsim::enter("RtlNtStatusToDosError", {}, static_cast<ULONG>(Status));
  return winsim::win32_error(Status);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault =
          winsim::enter("WideCharToMultiByte", {}, static_cast<std::uint64_t>(cchWideChar))) {
    SetLastError(fault->win32());
    return 0;
  }
  if (CodePage != CP_UTF8 || lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr ||
      lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
    SetLastError(winsim::error_invalid_flags);
    return 0;
  }
  const std::size_t count = cchWideChar == -1
                                ? std::char_traits<char16_t>::length(lpWideCharStr) + 1
                                : static_cast<std::size_t>(cchWideChar);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = lpWideCharStr[i];
    if (winsim::is_high(u) && i + 1 < count && winsim::is_low(lpWideCharStr[i + 1])) {
      winsim::put_utf8(
          0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00),
          out);
      ++i;
    } else if (winsim::is_high(u) || winsim::is_low(u)) {
      if (dwFlags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      winsim::put_utf8(0xFFFD, out);
    } else {
      winsim::put_utf8(u, out);
    }
  }
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return static_cast<int>(out.size());
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault =
          winsim::enter("MultiByteToWideChar", {}, static_cast<std::uint64_t>(cbMultiByte))) {
    SetLastError(fault->win32());
    return 0;
  }
  if (CodePage != CP_UTF8 || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
      cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(winsim::error_invalid_flags);
    return 0;
  }
  const std::size_t size =
      cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  std::u16string out;
  for (std::size_t i = 0; i < size;) {
    const winsim::Decoded d = winsim::decode_utf8(bytes + i, size - i);
    if (d.length == 0) {
      if (dwFlags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      out += u'\uFFFD';
      i += d.bad_length;
      continue;
    }
    if (d.value >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((d.value - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((d.value - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.value);
    }
    i += d.length;
  }
  if (cchWideChar == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  const winsim::LayerLock lock;
  (void)lpSource;
  (void)Arguments;
  if (const winsim::Fault* fault = winsim::enter("FormatMessageW", {}, dwMessageId)) {
    SetLastError(fault->win32());
    return 0;
  }
  // Only the system's own messages are known, in the one language there is.
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
      (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
      lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwLanguageId != 0 && dwLanguageId != MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  bool found = false;
  const std::u16string text = winsim::system_message(dwMessageId, found);
  if (!found) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto* buffer = new WCHAR[text.size() + 1];
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    winsim::state().local_buffers.insert(buffer);
    *reinterpret_cast<LPWSTR*>(lpBuffer) = buffer;
    return static_cast<DWORD>(text.size());
  }
  if (nSize < text.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpBuffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  const winsim::LayerLock lock;
  winsim::enter("LocalFree", {}, winsim::handle_number(hMem));
  if (hMem == nullptr) return nullptr;
  auto* buffer = static_cast<WCHAR*>(hMem);
  const auto it = winsim::state().local_buffers.find(buffer);
  if (it == winsim::state().local_buffers.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  delete[] buffer;
  winsim::state().local_buffers.erase(it);
  return nullptr;
}

}  // extern "C"

// The simulation's core: handle table, last error, call log and faults, reset.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ntstatus.h>
#include <windows.h>

#include "winsim/core.h"

namespace winsim {

namespace {

struct HandleEntry {
  HandleKind kind;
  std::shared_ptr<HandleObject> object;
};

struct FaultState {
  Fault fault;
  unsigned matched = 0;
};

// One lock for the whole layer: recursive, with each thread's depth kept by the thread
// itself, so that whether the calling thread holds it is known without a look at the
// lock's owner.
std::recursive_mutex& layer_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

thread_local unsigned lock_depth = 0;

// A serial that no other thread of the process ever had, unlike a thread's id, which a
// thread started after another ended may take over.
std::uint64_t this_thread_serial() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
  return serial;
}

struct Core {
  std::map<std::uintptr_t, HandleEntry> handles;
  // Handle values grow by 4 like the system's and are never given out twice.
  std::uintptr_t next_handle = 0x1000;
  std::vector<FaultState> faults;
  std::size_t handle_limit = 0;  // 0: none
  NTSTATUS handle_shortage = STATUS_SUCCESS;
  std::vector<Call> log;
  // The serials of the threads that called since the last reset, by thread number.
  std::vector<std::uint64_t> threads;
};

Core& core() {
  require_lock("the handle table and the call log");
  static Core instance;
  return instance;
}

std::vector<void (*)()>& reset_hooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

thread_local DWORD last_error = 0;

std::u16string_view final_component(std::u16string_view name) {
  const std::size_t at = name.find_last_of(u"\\/");
  return at == std::u16string_view::npos ? name : name.substr(at + 1);
}

bool fault_matches(const Fault& fault, std::u16string_view name) {
  return fault.name.empty() || names_equal(fault.name, name) ||
         names_equal(fault.name, final_component(name));
}

}  // namespace

LayerLock::LayerLock() {
  layer_mutex().lock();
  ++lock_depth;
}

LayerLock::~LayerLock() {
  --lock_depth;
  layer_mutex().unlock();
}

void require_lock(const char* what) {
  if (lock_depth > 0) return;
  std::fprintf(stderr, "winsim: %s reached without the layer's lock\n", what);
  std::abort();
}

unsigned thread_number() {
  const LayerLock lock;
  std::vector<std::uint64_t>& threads = core().threads;
  const std::uint64_t serial = this_thread_serial();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i] == serial) return static_cast<unsigned>(i + 1);
  }
  threads.push_back(serial);
  return static_cast<unsigned>(threads.size());
}

std::string_view kind_name(HandleKind kind) {
  switch (kind) {
    case HandleKind::file:
      return "file";
    case HandleKind::find:
      return "find";
    case HandleKind::console:
      return "console";
    case HandleKind::pipe:
      return "pipe";
    case HandleKind::event:
      return "event";
    case HandleKind::other:
      break;
  }
  return "other";
}

HANDLE add_handle(HandleKind kind, std::shared_ptr<HandleObject> object) {
  const LayerLock lock;
  Core& c = core();
  const std::uintptr_t value = c.next_handle;
  c.next_handle += 4;
  c.handles.emplace(value, HandleEntry{kind, std::move(object)});
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> find_handle(HANDLE handle, HandleKind kind) {
  const LayerLock lock;
  const auto it = core().handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == core().handles.end() || it->second.kind != kind) return nullptr;
  return it->second.object;
}

bool handle_kind(HANDLE handle, HandleKind& kind) {
  const LayerLock lock;
  const auto it = core().handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == core().handles.end()) return false;
  kind = it->second.kind;
  return true;
}

bool close_handle(HANDLE handle) {
  const LayerLock lock;
  const auto it = core().handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == core().handles.end()) return false;
  // The object may run close-time work (a pending delete) that looks at the table, so
  // the entry is gone before the object is released.
  std::shared_ptr<HandleObject> object = std::move(it->second.object);
  core().handles.erase(it);
  object.reset();
  return true;
}

void limit_handles(std::size_t most, NTSTATUS status) {
  const LayerLock lock;
  core().handle_limit = most;
  core().handle_shortage = status;
}

NTSTATUS handle_room() {
  const Core& c = core();
  return c.handle_limit != 0 && c.handles.size() >= c.handle_limit ? c.handle_shortage
                                                                   : STATUS_SUCCESS;
}

std::size_t open_handle_count() {
  const LayerLock lock;
  return core().handles.size();
}

std::size_t open_handle_count(HandleKind kind) {
  const LayerLock lock;
  std::size_t n = 0;
  for (const auto& [value, entry] : core().handles) {
    if (entry.kind == kind) ++n;
  }
  return n;
}

std::string open_handle_report() {
  const LayerLock lock;
  std::string report;
  for (const auto& [value, entry] : core().handles) {
    report += "handle 0x";
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uintptr_t v = value; v != 0; v >>= 4) hex.insert(hex.begin(), digits[v & 15]);
    report += hex;
    report += ' ';
    report += kind_name(entry.kind);
    report += ": ";
    report += entry.object ? entry.object->describe() : std::string("(nothing)");
    report += '\n';
  }
  return report;
}

DWORD win32_error(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_PENDING:
      return ERROR_IO_PENDING;
    case STATUS_BUFFER_OVERFLOW:
      return ERROR_MORE_DATA;
    case STATUS_NO_MORE_FILES:
      return ERROR_NO_MORE_FILES;
    case STATUS_STOPPED_ON_SYMLINK:
      return ERROR_STOPPED_ON_SYMLINK;
    case STATUS_UNSUCCESSFUL:
      return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
      return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_INFO_CLASS:
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_INFO_LENGTH_MISMATCH:
      return 24;  // ERROR_BAD_LENGTH
    case STATUS_INVALID_HANDLE:
    case STATUS_OBJECT_TYPE_MISMATCH:
      return ERROR_INVALID_HANDLE;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_NO_SUCH_FILE:
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_END_OF_FILE:
      return ERROR_HANDLE_EOF;
    case STATUS_NO_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_TOO_MANY_OPENED_FILES:
      return ERROR_TOO_MANY_OPEN_FILES;
    case STATUS_ACCESS_DENIED:
    case STATUS_DELETE_PENDING:
    case STATUS_FILE_IS_A_DIRECTORY:
    case STATUS_CANNOT_DELETE:
      return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_PATH_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
      return ERROR_BAD_PATHNAME;
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_SHARING_VIOLATION:
      return ERROR_SHARING_VIOLATION;
    case STATUS_DEVICE_NOT_READY:
      return ERROR_NOT_READY;
    case STATUS_PIPE_DISCONNECTED:
      return ERROR_PIPE_NOT_CONNECTED;
    case STATUS_PIPE_CLOSING:
      return ERROR_NO_DATA;
    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_BAD_NETWORK_PATH:
      return ERROR_BAD_NETPATH;
    case STATUS_UNEXPECTED_NETWORK_ERROR:
      return ERROR_UNEXP_NET_ERR;
    case STATUS_NETWORK_NAME_DELETED:
      return ERROR_NETNAME_DELETED;
    case STATUS_BAD_NETWORK_NAME:
      return ERROR_BAD_NET_NAME;
    case STATUS_DIRECTORY_NOT_EMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case STATUS_NOT_A_DIRECTORY:
      return ERROR_DIRECTORY;
    case STATUS_NAME_TOO_LONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case STATUS_PIPE_BROKEN:
      return ERROR_BROKEN_PIPE;
    case STATUS_INVALID_DEVICE_STATE:
      return ERROR_BAD_COMMAND;
    case STATUS_PIPE_EMPTY:
      return ERROR_NO_DATA;
    case STATUS_FILE_DELETED:
      return ERROR_ACCESS_DENIED;
    case STATUS_IO_REPARSE_TAG_NOT_HANDLED:
      return ERROR_CANT_ACCESS_FILE;
    case STATUS_IO_DEVICE_ERROR:
      return ERROR_IO_DEVICE;
    case STATUS_NOT_A_REPARSE_POINT:
      return ERROR_NOT_A_REPARSE_POINT;
    case STATUS_IO_REPARSE_DATA_INVALID:
      return 4392;  // ERROR_INVALID_REPARSE_DATA
    case STATUS_REPARSE_POINT_NOT_RESOLVED:
      return ERROR_CANT_RESOLVE_FILENAME;
    case STATUS_REPARSE_POINT_ENCOUNTERED:
      return 4395;  // ERROR_REPARSE_POINT_ENCOUNTERED
    default:
      return ERROR_MR_MID_NOT_FOUND;
  }
}

void inject(Fault fault) {
  const LayerLock lock;
  core().faults.push_back(FaultState{std::move(fault)});
}

const Fault* enter(std::string_view function, std::u16string_view name, std::uint64_t number) {
  // The caller holds the lock until it returns, so that the fault it gets stays valid and
  // the call is counted in the order of its effects.
  require_lock("winsim::enter");
  Core& c = core();
  c.log.push_back(Call{std::string(function), std::u16string(name), number, thread_number()});
  const Fault* due = nullptr;
  for (FaultState& state : c.faults) {
    if (state.fault.function != function || !fault_matches(state.fault, name)) continue;
    ++state.matched;
    const bool from_nth = state.matched >= state.fault.nth;
    const bool within = state.fault.times == 0 || state.matched < state.fault.nth + state.fault.times;
    if (due == nullptr && from_nth && within) due = &state.fault;
  }
  return due;
}

std::size_t call_count(std::string_view function) {
  const LayerLock lock;
  std::size_t n = 0;
  for (const Call& call : core().log) {
    if (call.function == function) ++n;
  }
  return n;
}

std::vector<Call> calls(std::string_view function) {
  const LayerLock lock;
  std::vector<Call> found;
  for (const Call& call : core().log) {
    if (call.function == function) found.push_back(call);
  }
  return found;
}

void reset() {
  const LayerLock lock;
  Core& c = core();
  // Objects released here may look at the table while they go, so it is emptied first.
  std::map<std::uintptr_t, HandleEntry> handles = std::move(c.handles);
  c.handles.clear();
  handles.clear();
  c.faults.clear();
  c.handle_limit = 0;
  c.log.clear();
  c.threads.clear();
  last_error = 0;
  for (void (*hook)() : reset_hooks()) hook();
}

ResetHook::ResetHook(void (*hook)()) { reset_hooks().push_back(hook); }

char16_t fold_case(char16_t u) {
  if (u >= u'a' && u <= u'z') return static_cast<char16_t>(u - 0x20);
  if (u < 0x80) return u;
  // Latin-1, Greek and Cyrillic small letters: enough of the volume's case table for names
  // in tests.
  if ((u >= 0xE0 && u <= 0xFE && u != 0xF7) || (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) ||
      (u >= 0x430 && u <= 0x44F)) {
    return static_cast<char16_t>(u - 0x20);
  }
  if (u == 0xFF) return 0x178;
  if (u >= 0x450 && u <= 0x45F) return static_cast<char16_t>(u - 0x50);
  return u;
}

bool names_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_case(a[i]) != fold_case(b[i])) return false;
  }
  return true;
}

void put_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string printable(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      put_utf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00),
               out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 15];
    } else {
      put_utf8(u, out);
    }
  }
  return out;
}

}  // namespace winsim

extern "C" {

DWORD WINAPI GetLastError(void) { return winsim::last_error; }

void WINAPI SetLastError(DWORD dwErrCode) { winsim::last_error = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault =
          winsim::enter("CloseHandle", {}, reinterpret_cast<std::uintptr_t>(hObject))) {
    // A fault leaves the handle open, as a failed close would.
    SetLastError(fault->win32());
    return FALSE;
  }
  winsim::HandleKind kind;
  // Find handles are no kernel objects: only FindClose closes them.
  if (!winsim::handle_kind(hObject, kind) || kind == winsim::HandleKind::find) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  winsim::close_handle(hObject);
  return TRUE;
}

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

DWORD WINAPI GetCurrentProcessId(void) { return 4242; }

BOOL WINAPI GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount) {
  const winsim::LayerLock lock;
  if (hProcess != GetCurrentProcess() || pdwHandleCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pdwHandleCount = static_cast<DWORD>(winsim::open_handle_count());
  return TRUE;
}

}  // extern "C"

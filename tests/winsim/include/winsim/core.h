#pragma once
// The core of the simulated Win32 layer, for tests and for the simulation's area files:
// the handle table, the per-thread last error, the call log with fault injection, and the
// reset that puts the whole simulation back to its first state between tests.
//
// Every simulated API function starts with enter(): it logs the call and tells whether a
// fault is due. A fault makes the Nth call of a function (optionally only calls about a
// given name) fail with a chosen error code or NTSTATUS, once or for several calls in a
// row.
//
// The program may call the layer from several threads at once. Every API function and
// every test control holds the layer's one lock (LayerLock) for its whole run, so that
// calls take effect one after another, each as a whole, in the order they took the lock;
// the log and the faults' counts follow that order. The last error is kept per thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace winsim {

// ---- The layer's lock ----------------------------------------------------------------

// Holds the layer's lock while it lives. It is recursive: a call may make another (a
// hook's, a due action's) while it holds it. Every API function takes it before anything
// else, every area's state is reached through a function that checks that the calling
// thread holds it, and enter() checks it too, so that a call made without it fails at
// once. Nothing in the layer waits while it holds the lock: Sleep moves a clock on and
// returns, so a hook or due action must not wait for another thread's call either.
class LayerLock {
 public:
  LayerLock();
  ~LayerLock();
  LayerLock(const LayerLock&) = delete;
  LayerLock& operator=(const LayerLock&) = delete;
};

// Ends the process with a message naming what was reached without the lock, unless the
// calling thread holds it.
void require_lock(const char* what);

// The calling thread's number: 1 for the first thread that called the layer since the
// last reset, 2 for the next, and so on; a thread that ends leaves its number unused.
unsigned thread_number();

// ---- Handles -------------------------------------------------------------------------

enum class HandleKind { file, find, console, pipe, event, other };

std::string_view kind_name(HandleKind kind);

// What a handle refers to. Several handles may share one object (DuplicateHandle); the
// object goes away with the last handle that refers to it.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // A line for the report of handles left open: what the object is, e.g. its path.
  virtual std::string describe() const = 0;
};

// Enters an object into the table and returns its new handle; handle values are never
// reused, so a handle used after its close is always caught.
HANDLE add_handle(HandleKind kind, std::shared_ptr<HandleObject> object);

// The object behind an open handle of that kind, or null.
std::shared_ptr<HandleObject> find_handle(HANDLE handle, HandleKind kind);
template <class T>
std::shared_ptr<T> find_handle_as(HANDLE handle, HandleKind kind) {
  return std::dynamic_pointer_cast<T>(find_handle(handle, kind));
}
// The kind of an open handle, if it is one.
bool handle_kind(HANDLE handle, HandleKind& kind);

// Removes a handle from the table; false if it is not open. The object is released when
// no other handle refers to it.
bool close_handle(HANDLE handle);

// A shortage of handles, as a test sets it: while `most` handles are open, every call that
// would open one more (an open, whether it hands the handle out or closes it before it
// returns, and DuplicateHandle) fails with status, or its Win32 mapping, having done
// nothing. 0 lifts the limit, as winsim::reset() does.
void limit_handles(std::size_t most, NTSTATUS status);
// For the area files: STATUS_SUCCESS while there is room for one more handle, else the
// limit's status.
NTSTATUS handle_room();

// For the check that a test left nothing open.
std::size_t open_handle_count();
std::size_t open_handle_count(HandleKind kind);
// One line per open handle: its kind and what it refers to.
std::string open_handle_report();

// ---- Errors --------------------------------------------------------------------------

// The Win32 error code that a native status stands for, as the documented mapping gives
// it for the statuses the simulation produces; ERROR_MR_MID_NOT_FOUND for others.
DWORD win32_error(NTSTATUS status);

// ---- Calls and faults ----------------------------------------------------------------

struct Fault {
  std::string function;    // the API name, e.g. "NtCreateFile"
  unsigned nth = 1;        // the first matching call that fails, counted from 1
  unsigned times = 1;      // how many matching calls in a row fail; 0 means all from nth on
  std::u16string name;     // empty: every call matches; else only calls about this name
  DWORD error = 0;         // what a Win32 call reports
  NTSTATUS status = 0;     // what a native call returns

  // The error a Win32 call reports for this fault: error, or the status's mapping.
  DWORD win32() const { return error != 0 ? error : win32_error(status); }
  // The status a native call returns: status, or STATUS_UNSUCCESSFUL when only an error
  // code was given.
  NTSTATUS native() const { return status != 0 ? status : static_cast<NTSTATUS>(0xC0000001); }
};

void inject(Fault fault);

// One logged call: its function, the name it was about (a path, a pattern, a relative
// name; empty for calls about none) and one number the function chooses to log (e.g. a
// buffer size).
struct Call {
  std::string function;
  std::u16string name;
  std::uint64_t number = 0;
  unsigned thread = 0;  // the calling thread's thread_number()
};

// Logs a call and returns the fault that applies to it, or null. A fault's name matches a
// call about the same name, compared case-insensitively, or about a path whose final
// component (after the last '\' or '/') is that name.
const Fault* enter(std::string_view function, std::u16string_view name = {},
                   std::uint64_t number = 0);

std::size_t call_count(std::string_view function);
std::vector<Call> calls(std::string_view function);

// ---- Reset ---------------------------------------------------------------------------

// Puts the simulation back to its first state: no handles, no faults, no limit of handles,
// an empty log, the calling thread's last error 0, no numbered threads, and whatever each
// area registered (the file system: one empty drive C: that is also the current
// directory).
void reset();

// An area registers its own reset with a static ResetHook; hooks run in registration
// order, after the core's own state has been cleared.
struct ResetHook {
  explicit ResetHook(void (*hook)());
};

// Case-insensitive comparison of 16-bit names as the simulated file system makes it.
char16_t fold_case(char16_t unit);
bool names_equal(std::u16string_view a, std::u16string_view b);

// Appends the UTF-8 form of the code point c (at most U+10FFFF; surrogates are encoded
// like any other value) to out.
void put_utf8(char32_t c, std::string& out);

// UTF-16 for tests' messages: units rendered as UTF-8, unpaired surrogates as \uXXXX.
std::string printable(std::u16string_view units);

}  // namespace winsim

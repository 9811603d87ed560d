// Simulated process-level calls: the stack capture and the module handle that the fatal
// report's stack trace uses. The capture is the calling thread's real stack; the program's
// module is the executable's first mapped byte.

#include <execinfo.h>

#include <cstdint>
#include <vector>

#include <windows.h>

#include "winsim/core.h"

extern "C" {

extern const char __executable_start;  // placed by the linker at the executable's start

WORD NTAPI RtlCaptureStackBackTrace(DWORD FramesToSkip, DWORD FramesToCapture, PVOID* BackTrace,
                                    PDWORD BackTraceHash) {
  const winsim::LayerLock lock;
  winsim::enter("RtlCaptureStackBackTrace", {}, FramesToCapture);
  // This function's own frame is not the caller's to see.
  const DWORD skip = FramesToSkip + 1;
  std::vector<void*> frames(skip + FramesToCapture);
  const int got = backtrace(frames.data(), static_cast<int>(frames.size()));
  WORD count = 0;
  DWORD hash = 0;
  for (int i = static_cast<int>(skip); i < got && count < FramesToCapture; ++i) {
    BackTrace[count++] = frames[static_cast<std::size_t>(i)];
    hash += static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
  }
  if (BackTraceHash != nullptr) *BackTraceHash = hash;
  return count;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("GetModuleHandleW", lpModuleName != nullptr
                                                                          ? lpModuleName
                                                                          : u"")) {
    SetLastError(fault->win32());
    return nullptr;
  }
  if (lpModuleName != nullptr) {
    SetLastError(126);  // ERROR_MOD_NOT_FOUND: no other module is simulated
    return nullptr;
  }
  return const_cast<char*>(&__executable_start);
}

}  // extern "C"

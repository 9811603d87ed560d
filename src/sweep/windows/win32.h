#pragma once
// The program's one door to the Win32 and native API: every Windows source includes this
// header, never <windows.h> itself, so that the whole program sees the same API version and
// the same trimmed-down declarations. It also declares what the toolchain's headers leave
// out of the calls the program makes.
//
// Text rule for Windows sources: 16-bit text is WCHAR. Literals are written u"..." (a
// char16_t array, the same width as WCHAR) and handed to the API through win32_units();
// units the API returns are read back as char16_t through program_units(). L"..." is never
// used: wchar_t is 16 bits only with the Windows toolchain, while the simulated Win32 layer
// the tests run on elsewhere defines WCHAR as char16_t.
//
// In the simulated build, <windows.h> and its companions are the test layer's own headers,
// which declare the same names; nothing here depends on which of the two it gets.

#if defined(_WINDOWS_)
#error "<windows.h> was included before sweep/windows/win32.h; include only sweep/windows/win32.h"
#endif

// The C++ runtime headers set a default API version of their own; the program needs the
// one that declares FileDispositionInfoEx, so it is set here, before <windows.h> reads it.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A000002
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// The status codes come from <ntstatus.h>, which declares the ones <windows.h> also has;
// WIN32_NO_STATUS keeps <windows.h> from declaring them first.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>

#include <string>

#if defined(__MINGW32__)
// Native calls of ntdll that the toolchain's headers do not declare.
extern "C" {
NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
}
#endif

static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR must be a 16-bit unit");

namespace ts {

// 16-bit text of the program as the API's WCHAR, and back. Only the pointer type changes.
inline const WCHAR* win32_units(const char16_t* units) {
  return reinterpret_cast<const WCHAR*>(units);
}
inline WCHAR* win32_units(char16_t* units) { return reinterpret_cast<WCHAR*>(units); }
inline const WCHAR* win32_units(const std::u16string& units) {
  return win32_units(units.c_str());
}
inline const char16_t* program_units(const WCHAR* units) {
  return reinterpret_cast<const char16_t*>(units);
}
inline char16_t* program_units(WCHAR* units) { return reinterpret_cast<char16_t*>(units); }

}  // namespace ts

// Simulated path resolution: GetFullPathNameW and the current directory.
//
// The normalization follows the documented rules for Win32 paths: a path that begins with
// exactly \\?\ is taken as it is; every other one has '/' turned into '\', is made absolute
// against the current directory (the process's, the remembered one of another drive, or
// the root of the current drive for a rooted path), loses runs of separators, "." and ".."
// segments (never climbing above its root: the drive, the server and share, or the
// four-unit prefix of a device path) and a single period ending a segment, and, when it
// does not end in a separator, its trailing periods and spaces. Legacy device names (CON, NUL, ...) are
// not simulated.

#include <cstring>
#include <string>
#include <vector>

#include "fs_model.h"
#include "winsim/fs.h"

namespace winsim {

namespace {

bool& fills_small_buffer() {
  require_lock("the path controls");
  static bool on = false;
  return on;
}

void reset_path() { fills_small_buffer() = false; }

const ResetHook reset_hook(&reset_path);

constexpr std::size_t max_path_units = 32767;

bool is_sep(char16_t u) { return u == u'\\'; }

// The root of an absolute, separator-canonical path and the length it takes.
std::size_t root_length(std::u16string_view path) {
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    if (path.size() >= 3 && (path[2] == u'.' || path[2] == u'?') &&
        (path.size() == 3 || is_sep(path[3]))) {
      return path.size() == 3 ? 3 : 4;  // \\.\ or \\?\ of a device path
    }
    // \\server\share
    std::size_t end = path.find(u'\\', 2);
    if (end == std::u16string_view::npos) return path.size();
    end = path.find(u'\\', end + 1);
    return end == std::u16string_view::npos ? path.size() : end;
  }
  return 3;  // X:\ (the caller made sure of it)
}

std::u16string normalize(std::u16string_view path) {
  const std::size_t root_end = root_length(path);
  std::u16string out(path.substr(0, root_end));
  const std::u16string_view rest = path.substr(root_end);
  const bool ends_with_sep = !rest.empty() && is_sep(rest.back());
  std::vector<std::u16string> segments;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find(u'\\', at);
    if (end == std::u16string_view::npos) end = rest.size();
    std::u16string segment(rest.substr(at, end - at));
    at = end + 1;
    if (segment.empty() || segment == u".") continue;
    if (segment == u"..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    // One period ending a segment goes; a run of them ("...") is a name of its own.
    if (segment.back() == u'.' && segment.size() >= 2 && segment[segment.size() - 2] != u'.') {
      segment.pop_back();
    }
    segments.push_back(std::move(segment));
  }
  for (const std::u16string& segment : segments) {
    if (out.empty() || !is_sep(out.back())) out.push_back(u'\\');
    out += segment;
  }
  if (ends_with_sep && (out.empty() || !is_sep(out.back()))) out.push_back(u'\\');
  if (!ends_with_sep) {
    while (out.size() > root_end && (out.back() == u'.' || out.back() == u' ')) out.pop_back();
  }
  return out;
}

// The root a rooted path ("\x") takes from the current directory.
std::u16string root_of_current() {
  const std::u16string& cwd = fs::current_dir();
  if (cwd.size() >= 2 && cwd[1] == u':') return cwd.substr(0, 2) + u"\\";
  std::u16string root(cwd.substr(0, root_length(cwd)));
  if (root.empty() || !is_sep(root.back())) root.push_back(u'\\');
  return root;
}

std::u16string base_of_drive(char16_t letter) {
  const std::u16string& cwd = fs::current_dir();
  if (cwd.size() >= 2 && cwd[1] == u':' && fold_case(cwd[0]) == fold_case(letter)) return cwd;
  if (const std::u16string* remembered = fs::drive_current_dir(letter)) return *remembered;
  return std::u16string(1, fold_case(letter)) + u":\\";
}

std::u16string joined(std::u16string base, std::u16string_view rest) {
  if (!rest.empty() && (base.empty() || !is_sep(base.back()))) base.push_back(u'\\');
  base += rest;
  return base;
}

}  // namespace

void set_full_path_fills_small_buffer(bool on) {
  const LayerLock lock;
  fills_small_buffer() = on;
}

namespace fs {

NTSTATUS full_path(std::u16string_view path, std::u16string& full) {
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (path.substr(0, 4) == u"\\\\?\\") {
    full = std::u16string(path);
    return STATUS_SUCCESS;
  }
  std::u16string p(path);
  for (char16_t& u : p) {
    if (u == u'/') u = u'\\';
  }
  std::u16string absolute;
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    absolute = p;  // UNC or device path
  } else if (p.size() >= 2 && p[1] == u':') {
    if (p.size() >= 3 && is_sep(p[2])) {
      absolute = p;
    } else {
      absolute = joined(base_of_drive(p[0]), std::u16string_view(p).substr(2));
    }
  } else if (is_sep(p[0])) {
    absolute = root_of_current() + p.substr(1);
  } else {
    absolute = joined(current_dir(), p);
  }
  full = normalize(absolute);
  if (full.size() >= max_path_units) return STATUS_NAME_TOO_LONG;
  return STATUS_SUCCESS;
}

}  // namespace fs

}  // namespace winsim

extern "C" {

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                              LPWSTR* lpFilePart) {
  const winsim::LayerLock lock;
  const std::u16string_view path =
      lpFileName != nullptr ? std::u16string_view(lpFileName) : std::u16string_view();
  if (const winsim::Fault* fault = winsim::enter("GetFullPathNameW", path, nBufferLength)) {
    SetLastError(fault->win32());
    return 0;
  }
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  const NTSTATUS status = winsim::fs::full_path(path, full);
  if (!NT_SUCCESS(status)) {
    SetLastError(winsim::win32_error(status));
    return 0;
  }
  const auto length = static_cast<DWORD>(full.size());
  if (length + 1 > nBufferLength || lpBuffer == nullptr) {
    if (winsim::fills_small_buffer() && lpBuffer != nullptr && nBufferLength > 0) {
      std::memcpy(lpBuffer, full.data(), nBufferLength * sizeof(WCHAR));
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return nBufferLength;
    }
    return length + 1;
  }
  std::memcpy(lpBuffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
  if (lpFilePart != nullptr) {
    const std::size_t last = full.rfind(u'\\');
    *lpFilePart = (last == std::u16string::npos || last + 1 == full.size())
                      ? nullptr
                      : lpBuffer + last + 1;
  }
  return length;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  const winsim::LayerLock lock;
  if (const winsim::Fault* fault = winsim::enter("GetCurrentDirectoryW", {}, nBufferLength)) {
    SetLastError(fault->win32());
    return 0;
  }
  const std::u16string& cwd = winsim::fs::current_dir();
  const auto length = static_cast<DWORD>(cwd.size());
  if (length + 1 > nBufferLength || lpBuffer == nullptr) return length + 1;
  std::memcpy(lpBuffer, cwd.c_str(), (cwd.size() + 1) * sizeof(WCHAR));
  return length;
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
  const winsim::LayerLock lock;
  const std::u16string_view path =
      lpPathName != nullptr ? std::u16string_view(lpPathName) : std::u16string_view();
  if (const winsim::Fault* fault = winsim::enter("SetCurrentDirectoryW", path)) {
    SetLastError(fault->win32());
    return FALSE;
  }
  std::u16string full;
  NTSTATUS status = winsim::fs::full_path(path, full);
  winsim::fs::Lookup target;
  if (NT_SUCCESS(status)) {
    target = winsim::fs::lookup_win32(full, true);
    status = target.status;
    if (NT_SUCCESS(status) && !target.node->is_dir()) status = STATUS_NOT_A_DIRECTORY;
  }
  if (NT_SUCCESS(status)) {
    // Kept without a final separator, except for a root.
    while (full.size() > 3 && full.back() == u'\\') full.pop_back();
    if (full.size() == 2 && full[1] == u':') full.push_back(u'\\');
    status = winsim::fs::set_current_dir_unchecked(std::move(full), target.node);
  }
  if (!NT_SUCCESS(status)) {
    SetLastError(winsim::win32_error(status));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

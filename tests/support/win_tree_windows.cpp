#include "support/win_tree.h"

#include "sweep/windows/dir_handle_windows.h"
#include "sweep/wtf8.h"

#ifdef TARGETSWEEP_SIMULATED_WINDOWS
#include "winsim/core.h"
#include "winsim/fs.h"
#endif

namespace ts::test {

namespace {

std::u16string ascii_units(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string number_units(unsigned n) { return ascii_units(std::to_string(n)); }

// The name a tree's root takes: the test's own, so that leftovers can be traced.
std::u16string tree_name() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::u16string name = u"tree";
  if (info != nullptr) name = ascii_units(info->test_suite_name()) + u"." + ascii_units(info->name());
  for (char16_t& u : name) {
    if (u == u'/') u = u'_';
  }
  return name;
}

}  // namespace

std::u16string current_dir() {
  std::u16string buffer(512, u'\0');
  for (;;) {
    const DWORD got = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), win32_units(buffer.data()));
    if (got == 0) {
      ADD_FAILURE() << "GetCurrentDirectoryW failed: " << GetLastError();
      return std::u16string();
    }
    if (got < buffer.size()) {
      buffer.resize(got);
      return buffer;
    }
    buffer.assign(got, u'\0');
  }
}

std::optional<DWORD> process_handle_count() {
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) {
    ADD_FAILURE() << "GetProcessHandleCount failed: " << GetLastError();
    return std::nullopt;
  }
#ifndef TARGETSWEEP_SIMULATED_WINDOWS
  // A real process always holds some handles; none means the count is not kept.
  if (count == 0) return std::nullopt;
#endif
  return count;
}

WinTree::WinTree() {
  const std::u16string base = current_dir();
  const std::u16string name = tree_name();
  for (unsigned attempt = 1;; ++attempt) {
    root_ = base;
    if (root_.empty() || root_.back() != u'\\') root_ += u'\\';
    root_ += name + u"-" + number_units(attempt);
    if (CreateDirectoryW(win32_units(extended(u"")), nullptr)) return;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS || attempt == 100) {
      ADD_FAILURE() << "cannot make the tree's root " << wtf8_from_units(root_) << ": " << error;
      return;
    }
  }
}

WinTree::~WinTree() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    const std::u16string full = extended(it->first);
    const BOOL removed = it->second ? RemoveDirectoryW(win32_units(full))
                                    : DeleteFileW(win32_units(full));
    const DWORD error = removed ? ERROR_SUCCESS : GetLastError();
    // What a test removed itself is no failure.
    if (!removed && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      ADD_FAILURE() << "cannot remove " << wtf8_from_units(full) << ": " << error;
    }
  }
  if (!RemoveDirectoryW(win32_units(extended(u"")))) {
    ADD_FAILURE() << "cannot remove the tree's root " << wtf8_from_units(root_) << ": "
                  << GetLastError();
  }
}

std::u16string WinTree::path(std::u16string_view relative) const {
  std::u16string full = root_;
  if (!relative.empty()) {
    full += u'\\';
    full += relative;
  }
  return full;
}

std::u16string WinTree::extended(std::u16string_view relative) const {
  const std::u16string full = path(relative);
  if (full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\') return u"\\\\?\\UNC\\" + full.substr(2);
  return u"\\\\?\\" + full;
}

void WinTree::dir(std::u16string_view relative) {
  if (!CreateDirectoryW(win32_units(extended(relative)), nullptr)) {
    ADD_FAILURE() << "CreateDirectoryW " << wtf8_from_units(relative) << ": " << GetLastError();
    return;
  }
  made_.emplace_back(relative, true);
}

void WinTree::file(std::u16string_view relative, DWORD attributes) {
  const HANDLE handle = CreateFileW(win32_units(extended(relative)), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateFileW " << wtf8_from_units(relative) << ": " << GetLastError();
    return;
  }
  CloseHandle(handle);
  made_.emplace_back(relative, false);
}

CurrentDir::CurrentDir(const std::u16string& dir) : saved_(current_dir()) {
  if (!SetCurrentDirectoryW(win32_units(dir))) {
    ADD_FAILURE() << "SetCurrentDirectoryW " << wtf8_from_units(dir) << ": " << GetLastError();
  }
}

CurrentDir::~CurrentDir() {
  if (!SetCurrentDirectoryW(win32_units(saved_))) {
    ADD_FAILURE() << "cannot restore the current directory: " << GetLastError();
  }
}

DWORD rename_entry(const std::u16string& from, const std::u16string& to) {
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
  winsim::move_entry(from, to);
  return ERROR_SUCCESS;
#else
  if (MoveFileExW(win32_units(u"\\\\?\\" + from), win32_units(u"\\\\?\\" + to), 0)) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
#endif
}

bool set_attributes(const std::u16string& path, DWORD attributes) {
  constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE handle =
      CreateFileW(win32_units(path), FILE_WRITE_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO info{};
  info.FileAttributes = attributes;
  const BOOL done = SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info);
  CloseHandle(handle);
  return done != FALSE;
}

void WindowsTest::SetUp() {
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
  winsim::reset();
#endif
  // What one test taught the process about its file systems is not another's to rely on.
  windows_dir::reset_reparse_attribute_for_tests();
  handles_ = process_handle_count();
  cwd_ = current_dir();
}

void WindowsTest::TearDown() {
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
  EXPECT_EQ(process_handle_count(), handles_) << "open:\n" << winsim::open_handle_report();
#else
  if (handles_) {
    EXPECT_EQ(process_handle_count(), handles_) << "the test left handles open";
  }
  EXPECT_EQ(wtf8_from_units(current_dir()), wtf8_from_units(cwd_))
      << "the test left another current directory";
#endif
}

}  // namespace ts::test

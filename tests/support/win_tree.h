#pragma once
// WinTree: a real directory tree for Windows tests, made with the Win32 API in a fresh
// directory below the current one, so the same test runs on a real system, under Wine and
// on the simulated layer. Entries are given relative to the tree's root with '\' between
// names; they are made through extended-length paths, so long paths and names such as
// "..." work. The destructor removes what was made through the tree, deepest first, and
// reports (as a test failure) whatever it could not remove.
//
// WindowsTest is the fixture for such tests: on the simulated layer it starts every test
// from the simulation's first state; it checks that the test left no handle open (where
// the system counts handles), and on a real system, where the process outlives the test,
// that the current directory is as it found it.
//
// CurrentDir makes a directory the process's current one for its lifetime.
//
// rename_entry renames as another program would; set_attributes sets an entry's
// attributes through a handle of its own, as every system serves it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/windows/win32.h"

namespace ts::test {

class WinTree {
 public:
  WinTree();
  WinTree(const WinTree&) = delete;
  WinTree& operator=(const WinTree&) = delete;
  ~WinTree();

  // The root as an absolute path, in the form GetCurrentDirectoryW gives it.
  const std::u16string& root() const { return root_; }
  // root() and the relative path joined by '\'.
  std::u16string path(std::u16string_view relative) const;

  void dir(std::u16string_view relative);
  void file(std::u16string_view relative, DWORD attributes = FILE_ATTRIBUTE_NORMAL);

 private:
  std::u16string extended(std::u16string_view relative) const;

  std::u16string root_;
  // What was made, in order, and whether each is a directory.
  std::vector<std::pair<std::u16string, bool>> made_;
};

class CurrentDir {
 public:
  explicit CurrentDir(const std::u16string& dir);
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;
  ~CurrentDir();

 private:
  std::u16string saved_;
};

// The process's current directory.
std::u16string current_dir();

// Another program renaming an entry, both absolute paths: ERROR_SUCCESS, or why the
// system refused. The simulated layer has no MoveFileExW; its own control does the same.
DWORD rename_entry(const std::u16string& from, const std::u16string& to);

// Whether the attributes of the entry at path (extended-length, absolute) were set.
bool set_attributes(const std::u16string& path, DWORD attributes);

// How many handles the process has open, or nothing on a system that does not count them
// (Wine reports none at all).
std::optional<DWORD> process_handle_count();

class WindowsTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::optional<DWORD> handles_;
  std::u16string cwd_;
};

}  // namespace ts::test

// Directory listing and child paths on Windows.
//
// A listing is FindFirstFileW on the directory's path with the name "*" and then
// FindNextFileW until the platform says there are no more files. Each record's type is
// read from the record itself: no entry is queried on its own.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "sweep/dir_listing_state.h"
#include "sweep/fs.h"
#include "sweep/platform_form_windows.h"
#include "sweep/win32.h"
#include "sweep/windows_paths.h"
#include "sweep/wtf8.h"

namespace ts {

namespace {

// The tag bit that marks a reparse point standing in for another name: junctions, mount
// points and symbolic links carry it; placeholders of cloud files and the like do not.
constexpr DWORD name_surrogate_bit = 0x20000000;

constexpr std::size_t name_units = sizeof(WIN32_FIND_DATAW::cFileName) / sizeof(WCHAR);

bool is_dot_or_dot_dot(const WIN32_FIND_DATAW& data) {
  const WCHAR* n = data.cFileName;
  return n[0] == u'.' && (n[1] == u'\0' || (n[1] == u'.' && n[2] == u'\0'));
}

bool is_real_dir(const WIN32_FIND_DATAW& data) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  const bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // The record carries the reparse tag in dwReserved0, meaningful only for a reparse point.
  return !(reparse && (data.dwReserved0 & name_surrogate_bit) != 0);
}

// The name up to its first NUL, or all of it when the record holds none.
std::u16string_view record_name(const WIN32_FIND_DATAW& data) {
  const char16_t* units = program_units(data.cFileName);
  std::size_t length = 0;
  while (length < name_units && units[length] != u'\0') ++length;
  return std::u16string_view(units, length);
}

class WindowsListing final : public DirListing::State {
 public:
  // find: an open find handle and the record its opening call filled; or
  // INVALID_HANDLE_VALUE for a directory with nothing in it.
  WindowsListing(Path parent, HANDLE find, const WIN32_FIND_DATAW& first)
      : parent_(std::move(parent)), find_(find), held_(first),
        has_held_(find != INVALID_HANDLE_VALUE) {}

  ~WindowsListing() override { close(); }

  ListItem next() override {
    for (;;) {
      if (find_ == INVALID_HANDLE_VALUE) return ListingEnd{};
      WIN32_FIND_DATAW data;
      if (has_held_) {
        data = held_;
        has_held_ = false;
      } else {
        std::memset(&data, 0, sizeof data);
        if (!FindNextFileW(find_, &data)) {
          const DWORD error = GetLastError();
          // A failure that repeats on the very next read is taken as lasting (a share or
          // a drive gone mid-listing): the listing ends there instead of trying forever.
          // What was delivered before still stands.
          if (error == ERROR_NO_MORE_FILES || failed_last_read_) {
            close();
            return ListingEnd{};
          }
          failed_last_read_ = true;
          return SysError::os(static_cast<int>(error));
        }
      }
      failed_last_read_ = false;
      if (is_dot_or_dot_dot(data)) continue;
      name_.clear();
      append_wtf8(record_name(data), name_);
      return DirEntry(parent_, name_, is_real_dir(data));
    }
  }

  SubDir sub_dir(const DirEntry& entry) override { return SubDir(entry.path(), SubDir::Parent{}); }

  Result<SubDir> sub_dir_to_delete(const DirEntry& entry) override {
    return SubDir(entry.path(), SubDir::Parent{});
  }

 private:
  void close() {
    if (find_ != INVALID_HANDLE_VALUE) {
      FindClose(find_);
      find_ = INVALID_HANDLE_VALUE;
    }
  }

  Path parent_;
  HANDLE find_;
  WIN32_FIND_DATAW held_;
  bool has_held_;
  bool failed_last_read_ = false;
  std::string name_;
};

}  // namespace

Path child_path(const Path& parent, std::string_view name) {
  return windows_child_path(parent, name);
}

Result<DirListing> list_dir(const Path& path) {
  if (path.empty()) return SysError::os(ERROR_PATH_NOT_FOUND);
  Path parent = path;
  Result<std::u16string> pattern = platform_form(child_path(parent, "*"));
  if (!pattern.ok()) return pattern.error();

  WIN32_FIND_DATAW first;
  std::memset(&first, 0, sizeof first);
  const HANDLE find = FindFirstFileW(win32_units(pattern.value()), &first);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return SysError::os(static_cast<int>(error));
  }
  return DirListing(std::make_unique<WindowsListing>(std::move(parent), find, first));
}

// Listings here are made by path alone; the context holds nothing.
class ListingContext::State {};
ListingContext::ListingContext() = default;
ListingContext::~ListingContext() = default;

Result<DirListing> list_dir(const SubDir& dir, ListingContext&) { return list_dir(dir.path()); }

}  // namespace ts

// Deleting a directory tree on Windows.
//
// The tree is walked through handles, never through paths: each entry is opened by name
// relative to the open handle of its directory, as itself even when it is a link or a
// junction, so nothing a link points to is ever reached, and no path below the target is
// built. Deletion asks for POSIX semantics first (the name goes at once, even while other
// handles are open, and read-only entries go too); a file system that does not offer them
// refuses the first delete, and the whole tree is then walked again with the classic
// disposition, which removes an entry when its last handle closes.
//
// Other processes may hold entries for a moment (scanners, indexers, editors). Such a
// hold shows as a sharing violation, a pending delete or a directory that is not yet
// empty; each is given a few more attempts with a yield of the processor in between.

#include "sweep/dir_handle_windows.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sweep/fs.h"
#include "sweep/listing_context_windows.h"
#include "sweep/platform_form_windows.h"
#include "sweep/windows_paths.h"
#include "sweep/wtf8.h"

namespace ts {

namespace {

using windows_dir::DirRecord;
using windows_dir::is_dot_or_dot_dot;
using windows_dir::NameView;
using windows_dir::open_child;
using windows_dir::RecordWalker;

enum class DeleteMode { posix, classic };

// Every attempt loop gives up after this many tries; the yields in between let another
// process finish with the entry.
constexpr int max_attempts = 10;
constexpr std::size_t record_buffer_bytes = 1024;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK child_dir_access = SYNCHRONIZE | DELETE | FILE_LIST_DIRECTORY;
constexpr ACCESS_MASK child_file_access = SYNCHRONIZE | DELETE;
// ERROR_NOT_SAME_OBJECT, which not every toolchain's headers declare.
constexpr DWORD error_not_same_object = 1656;

SysError last_error() { return SysError::os(static_cast<int>(GetLastError())); }

bool has_code(const Status& status, DWORD code) {
  return !status.ok() && status.error().is_os() &&
         status.error().code() == static_cast<int>(code);
}

bool is_not_found(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

// The codes with which a file system turns down POSIX deletion itself.
bool lacks_posix_delete(const Status& status) {
  return has_code(status, ERROR_INVALID_FUNCTION) || has_code(status, ERROR_NOT_SUPPORTED) ||
         has_code(status, ERROR_INVALID_PARAMETER);
}

Status mark_for_deletion(HANDLE handle, DeleteMode mode) {
  BOOL done;
  if (mode == DeleteMode::posix) {
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    done = SetFileInformationByHandle(handle, FileDispositionInfoEx, &info, sizeof info);
  } else {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    done = SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
  }
  if (!done) {
    return last_error();
  }
  return {};
}

// Deletes one entry that is not a directory (or a directory that could not be opened as
// one). Another opener may hold it briefly; a successful delete is followed by one more
// open, which normally reports that the name is gone.
Status delete_entry(HANDLE dir, NameView name, DeleteMode mode) {
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    Result<HANDLE> opened = open_child(dir, name, child_file_access);
    if (opened.ok()) {
      Status deleted = mark_for_deletion(opened.value(), mode);
      CloseHandle(opened.value());
      if (!deleted.ok()) {
        return deleted;
      }
      if (attempt == max_attempts) {
        return {};
      }
      SwitchToThread();
      continue;
    }
    const SysError& error = opened.error();
    if (error.is_os() && is_not_found(error.code())) {
      return {};
    }
    const bool held = error.is_os() && (error.code() == ERROR_SHARING_VIOLATION ||
                                        error.code() == ERROR_DELETE_PENDING);
    if (!held || attempt == max_attempts) {
      return error;
    }
    SwitchToThread();
  }
  return {};
}

// Deletes a directory whose listing has ended. A child that another process still holds
// keeps it from being empty for a moment; it is not listed again.
Status delete_listed_dir(HANDLE dir, DeleteMode mode) {
  for (int attempt = 1;; ++attempt) {
    Status deleted = mark_for_deletion(dir, mode);
    if (deleted.ok() || attempt == max_attempts || !has_code(deleted, ERROR_DIR_NOT_EMPTY)) {
      return deleted;
    }
    SwitchToThread();
  }
}

// Handles one batch of D's records: its files are deleted and its sub-directories opened
// and pushed, so that the walk descends into the last of them next.
Status handle_batch(const unsigned char* batch, std::vector<HANDLE>& open_dirs, DeleteMode mode) {
  const HANDLE dir = open_dirs.back();
  RecordWalker walker(batch, record_buffer_bytes);
  while (std::optional<DirRecord> record = walker.next()) {
    if (is_dot_or_dot_dot(record->name)) {
      continue;
    }
    if ((record->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      Result<HANDLE> sub = open_child(dir, record->name, child_dir_access);
      if (sub.ok()) {
        open_dirs.push_back(sub.value());
        continue;
      }
    }
    Status deleted = delete_entry(dir, record->name, mode);
    if (!deleted.ok()) {
      return deleted;
    }
  }
  return {};
}

Status run_pass(std::vector<HANDLE>& open_dirs, DeleteMode mode) {
  // 8-byte alignment, as the records' 64-bit fields need.
  const auto buffer = std::make_unique_for_overwrite<std::uint64_t[]>(
      record_buffer_bytes / sizeof(std::uint64_t));
  auto* const bytes = reinterpret_cast<unsigned char*>(buffer.get());
  // The caller's handle may have been listed before, by an earlier pass through the
  // same file object; the first read starts its listing over.
  FILE_INFO_BY_HANDLE_CLASS read_class = FileIdBothDirectoryRestartInfo;

  while (!open_dirs.empty()) {
    const HANDLE dir = open_dirs.back();
    const BOOL read = GetFileInformationByHandleEx(dir, read_class, bytes,
                                                   static_cast<DWORD>(record_buffer_bytes));
    read_class = FileIdBothDirectoryInfo;
    if (read) {
      Status handled = handle_batch(bytes, open_dirs, mode);
      if (!handled.ok()) {
        return handled;
      }
      continue;
    }
    if (GetLastError() != ERROR_NO_MORE_FILES) {
      return last_error();
    }
    open_dirs.pop_back();
    Status deleted = delete_listed_dir(dir, mode);
    CloseHandle(dir);
    if (!deleted.ok()) {
      return deleted;
    }
  }
  return {};
}

// Empties the directory behind `handle` and deletes it, working on a duplicate so that
// the caller's handle stays open and its own.
Status delete_pass(HANDLE handle, DeleteMode mode) {
  const HANDLE process = GetCurrentProcess();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(process, handle, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  std::vector<HANDLE> open_dirs{duplicate};
  Status result = run_pass(open_dirs, mode);
  for (HANDLE dir : open_dirs) {
    CloseHandle(dir);
  }
  return result;
}

// Deletes the tree behind an open handle. `dir` is the directory's path as the caller
// shows it, for naming the entry that refused.
RemovalStatus remove_opened_tree(HANDLE handle, const Path& dir) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return RemovalFailure{last_error(), dir};
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return RemovalFailure{SysError::os(ERROR_DIRECTORY), dir};
  }
  Status posix = delete_pass(handle, DeleteMode::posix);
  if (lacks_posix_delete(posix)) {
    posix = delete_pass(handle, DeleteMode::classic);
  }
  if (!posix.ok()) {
    return RemovalFailure{posix.error(), dir};
  }
  return {};
}

RemovalStatus remove_tree_at(const Path& path) {
  Result<std::u16string> form = platform_form(path);
  if (!form.ok()) {
    return RemovalFailure{form.error(), path};
  }
  const HANDLE handle = CreateFileW(win32_units(form.value()), DELETE | FILE_LIST_DIRECTORY,
                                    share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return RemovalFailure{last_error(), path};
  }
  RemovalStatus result = remove_opened_tree(handle, path);
  CloseHandle(handle);
  return result;
}

}  // namespace

Status remove_tree(const Path& path) {
  RemovalStatus removed = remove_tree_at(path);
  if (!removed.ok()) {
    return removed.error().error;
  }
  return {};
}

namespace {

// Why the directory behind an open handle is not to be deleted: it is no real directory,
// or not the one its listing found.
std::optional<SysError> refusal_of(HANDLE handle, const std::optional<SubDir::Identity>& found) {
  Result<windows_dir::FileKind> kind = windows_dir::kind_of(handle);
  if (!kind.ok()) return kind.error();
  if (std::optional<SysError> refusal = windows_dir::not_a_real_dir(kind.value())) return refusal;
  if (!found) return std::nullopt;
  Result<SubDir::Identity> now = windows_dir::identity_of(handle);
  if (!now.ok()) return now.error();
  if (now.value().device != found->device || now.value().file != found->file) {
    return SysError::os(static_cast<int>(error_not_same_object));
  }
  return std::nullopt;
}

}  // namespace

// The target is opened by its one name relative to the directory whose listing found
// it, as itself, and deleted only while it is still the real directory that listing
// found: a link or junction put in its place, a file, or another directory fails the
// removal; a name that is gone is nothing to delete.
RemovalStatus remove_tree(const SubDir& dir, ListingContext& context) {
  const std::optional<SubDir::Parent>& parent = dir.parent();
  if (!parent) return remove_tree_at(dir.path());
  Result<HANDLE> held = context.state_->held(*parent);
  if (!held.ok()) return RemovalFailure{held.error(), dir.path()};
  const std::u16string name = units_from_wtf8(windows_last_name(dir.path()));
  const NameView name_units(win32_units(name.c_str()), name.size());
  // Read access to attributes too, for the checks below and the deletion's own.
  Result<HANDLE> opened =
      open_child(held.value(), name_units, child_dir_access | FILE_READ_ATTRIBUTES);
  if (!opened.ok()) {
    const SysError& error = opened.error();
    if (error.is_os() && is_not_found(error.code())) return {};
    return RemovalFailure{error, dir.path()};
  }
  const HANDLE handle = opened.value();
  const std::optional<SysError> refusal = refusal_of(handle, dir.identity());
  RemovalStatus result = refusal ? RemovalStatus(RemovalFailure{*refusal, dir.path()})
                                 : remove_opened_tree(handle, dir.path());
  CloseHandle(handle);
  return result;
}

}  // namespace ts

// Deleting a directory tree on Windows.
//
// The tree is walked through handles, never through paths: each entry is opened by name
// relative to the open handle of its directory, as itself even when it is a link or a
// junction, so nothing a link points to is ever reached, and no path below the target is
// built. Deletion asks for POSIX semantics first (the name goes as soon as the deleting
// handle is closed, even while other handles are open, and read-only entries go too); a
// file system that does not offer them refuses the first delete, and the whole tree is
// then walked again with the classic disposition, which removes an entry when its last
// handle closes; later trees on that volume are walked with it at once. The classic
// disposition refuses a read-only entry: inside the tree, such an entry has its attribute
// cleared through a handle of its own and is deleted then, and gets the attribute back if
// it still refuses.
//
// Other processes may hold entries for a while (scanners, indexers, editors, language
// servers, a shell or Explorer sitting in a directory). Such a hold shows as a sharing
// violation, a pending delete or a directory that is not yet empty, on a file, on a
// directory inside the tree or on the tree's top itself; each is given more attempts, the
// first after a yield of the processor and the later ones after sleeps that double each
// time, about two seconds in all. A directory that is held is waited for as a directory
// and then emptied, never taken for a file. An entry nobody holds is never slept for.
//
// A file that a running program has mapped as its image (a test still exiting, a library
// a language server loaded, a build script) refuses its disposition with
// STATUS_CANNOT_DELETE, which Win32 would report as a refusal of access. The dispositions
// are therefore set with NtSetInformationFile, whose native status tells the two apart:
// such a file is waited for like a held one, as an exiting program lets go within
// moments, and a refusal of access is final at once. A refusal for want of permission
// comes from the open itself, as the disposition only needs the DELETE right that the
// open was granted.
//
// A file system may accept every disposition and still keep the tree (a layer that maps
// names onto another system's paths, for one, or one that keeps a directory's name until
// every handle on what it holds is closed), so a removal of a directory found by a listing
// counts as done only once its name is gone from its parent, waits there for the last
// handle to close, or names another directory (made there meanwhile, by a build, and not
// this removal's to judge). While the very directory that was deleted is still there, it
// is waited for like a held entry and its removal made again; if it stays, the failure
// names the entry that is left deepest inside it, which is what someone holds.
//
// When the removal fails, the entry that refused is named by its path, built only then
// from the directory's own path and the names the open directories were opened by.

#include "sweep/windows/dir_handle_windows.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sweep/fs.h"
#include "sweep/windows/listing_context_windows.h"
#include "sweep/windows/platform_form_windows.h"
#include "sweep/windows/windows_paths.h"
#include "sweep/wtf8.h"

namespace ts {

namespace {

using windows_dir::DirRecord;
using windows_dir::is_dot_or_dot_dot;
using windows_dir::NameView;
using windows_dir::open_child;
using windows_dir::RecordRead;
using windows_dir::RecordReader;
using windows_dir::RecordWalker;

enum class DeleteMode { posix, classic };

// Every attempt loop gives up after this many tries. Before the second one the processor
// is yielded; before each later one the loop sleeps, first this long and then twice as
// long as the time before: 8 + 16 + ... + 1024 ms, 2,040 ms in all.
constexpr int max_attempts = 10;
constexpr DWORD first_sleep_ms = 8;
// One read takes the records of a few hundred entries of a build's usual names, so a
// directory costs about one read per 64 KiB of records and one more that finds their end.
constexpr std::size_t record_buffer_bytes = 64 * 1024;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK child_dir_access = SYNCHRONIZE | DELETE | FILE_LIST_DIRECTORY;
constexpr ACCESS_MASK child_file_access = SYNCHRONIZE | DELETE;
// ERROR_NOT_SAME_OBJECT, which not every toolchain's headers declare.
constexpr DWORD error_not_same_object = 1656;
// The native classes of the two dispositions, whose structures have the layout and flags
// of the Win32 ones. FileDispositionInformationEx is not in every toolchain's headers.
constexpr auto classic_disposition_class = FileDispositionInformation;
constexpr ULONG posix_disposition_class = 64;
constexpr ACCESS_MASK read_only_access =
    SYNCHRONIZE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
// The attributes a program may set; the others are the file system's own.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

SysError last_error() { return SysError::os(static_cast<int>(GetLastError())); }

SysError error_of(NTSTATUS status) {
  return SysError::os(static_cast<int>(RtlNtStatusToDosError(status)));
}

Status status_of(NTSTATUS status) {
  if (NT_SUCCESS(status)) return {};
  return error_of(status);
}

// Why a file still refuses its disposition after every attempt, where the system's own
// text would only say that access is denied.
SysError in_use_error() {
  return SysError::fixed(ErrorKind::other,
                         "the file is in use by a running program, which keeps it from being "
                         "deleted (close the program or the tool that loaded it)");
}

bool has_code(const SysError& error, DWORD code) {
  return error.is_os() && error.code() == static_cast<int>(code);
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

// Another opener holds the entry: it shares no deletion, or it holds an entry whose
// deletion waits for its handle to close.
bool is_held(const SysError& error) {
  return has_code(error, ERROR_SHARING_VIOLATION) || has_code(error, ERROR_DELETE_PENDING);
}

// The codes with which a file system turns down POSIX deletion itself.
bool lacks_posix_delete(const SysError& error) {
  return has_code(error, ERROR_INVALID_FUNCTION) || has_code(error, ERROR_NOT_SUPPORTED) ||
         has_code(error, ERROR_INVALID_PARAMETER);
}

// Gives another process time to let go of an entry before attempt number `attempt` (the
// second or a later one) at it.
void wait_before(int attempt) {
  if (attempt <= 2) {
    SwitchToThread();
    return;
  }
  Sleep(first_sleep_ms << (attempt - 3));
}

// Opens an entry with `open`, waiting while another opener holds it; after the last
// attempt, its refusal is the answer.
template <class Open>
Result<HANDLE> open_waiting(Open open) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      wait_before(attempt);
    }
    Result<HANDLE> opened = open();
    if (opened.ok() || !is_held(opened.error()) || attempt == max_attempts) {
      return opened;
    }
  }
}

// An information class by its number, for one that lies beyond the enumeration some
// toolchains declare; it reaches the system as the 32-bit value it is.
FILE_INFORMATION_CLASS information_class(ULONG number) {
  return static_cast<FILE_INFORMATION_CLASS>(number);
}

// Sets the disposition of the pass's mode on an open handle; the native status.
NTSTATUS mark_for_deletion(HANDLE handle, DeleteMode mode) {
  IO_STATUS_BLOCK io{};
  if (mode == DeleteMode::posix) {
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    return NtSetInformationFile(handle, &io, &info, sizeof info,
                                information_class(posix_disposition_class));
  }
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return NtSetInformationFile(handle, &io, &info, sizeof info, classic_disposition_class);
}

Status set_attributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO info{};  // times of 0 stay as they are
  // 0 would leave the attributes as they are too; NORMAL stands for none.
  info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info)) {
    return last_error();
  }
  return {};
}

// Deletes in the classic pass the entry `name` of the directory behind `dir`, which
// refused with STATUS_CANNOT_DELETE, as a read-only one does: through a handle of its own
// it loses the attribute and is deleted. If it still refuses, it gets the attribute back,
// and the status of the new attempt stands. An entry that is not read-only keeps the
// first refusal, STATUS_CANNOT_DELETE, which then has another cause; one whose attribute
// cannot be read or cleared fails as the refusal of access that it is.
Result<NTSTATUS> delete_read_only(HANDLE dir, NameView name) {
  const SysError kept = error_of(STATUS_CANNOT_DELETE);
  Result<HANDLE> opened = open_child(dir, name, read_only_access);
  if (!opened.ok()) {
    return kept;
  }
  const HANDLE handle = opened.value();
  Result<NTSTATUS> result = kept;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    const DWORD found = basic.FileAttributes & settable_attributes;
    if ((found & FILE_ATTRIBUTE_READONLY) == 0) {
      result = STATUS_CANNOT_DELETE;
    } else if (set_attributes(handle, found & ~DWORD{FILE_ATTRIBUTE_READONLY}).ok()) {
      const NTSTATUS again = mark_for_deletion(handle, DeleteMode::classic);
      if (!NT_SUCCESS(again)) {
        (void)set_attributes(handle, found);
      }
      result = again;
    }
  }
  CloseHandle(handle);
  return result;
}

bool refused_as_read_only(NTSTATUS status, DeleteMode mode) {
  return mode == DeleteMode::classic && status == STATUS_CANNOT_DELETE;
}

// Converts a name of a directory record for a path.
std::string wtf8_name(NameView name) {
  return wtf8_from_units(std::u16string_view(program_units(name.data()), name.size()));
}

// The directories one pass holds open, as a stack: the first is the tree's top, which the
// caller opened; each other one was opened by name relative to its parent, which lies
// below it. The names they were opened by are kept, one after another in one buffer, so
// that an entry that refuses can be named by its path.
class OpenDirs {
 public:
  struct Dir {
    HANDLE handle;
    std::size_t parent;      // index of the directory it was opened in
    std::size_t name_start;  // where its name begins in the buffer
    bool read = false;       // whether its listing has been read from before
  };

  explicit OpenDirs(HANDLE top) { dirs_.push_back(Dir{top, 0, 0}); }
  OpenDirs(const OpenDirs&) = delete;
  OpenDirs& operator=(const OpenDirs&) = delete;
  ~OpenDirs() {
    for (const Dir& dir : dirs_) {
      CloseHandle(dir.handle);
    }
  }

  bool empty() const { return dirs_.empty(); }
  std::size_t top() const { return dirs_.size() - 1; }
  Dir& at(std::size_t index) { return dirs_[index]; }

  void push(HANDLE handle, std::size_t parent, NameView name) {
    dirs_.push_back(Dir{handle, parent, names_.size()});
    names_.insert(names_.end(), name.begin(), name.end());
  }

  // Takes the top directory off; its handle is the caller's to close.
  Dir pop() {
    const Dir dir = dirs_.back();
    dirs_.pop_back();
    names_.resize(dir.name_start);
    return dir;
  }

  NameView name(std::size_t index) const {
    const std::size_t end = index + 1 < dirs_.size() ? dirs_[index + 1].name_start : names_.size();
    return NameView(names_.data() + dirs_[index].name_start, end - dirs_[index].name_start);
  }

  // The path of the directory at index, from the top's path, or of its entry `entry`.
  Path path(const Path& top_path, std::size_t index, std::optional<NameView> entry = {}) const {
    std::vector<std::size_t> chain;
    for (std::size_t i = index; i != 0; i = dirs_[i].parent) {
      chain.push_back(i);
    }
    Path path = top_path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      path = child_path(path, wtf8_name(name(*it)));
    }
    if (entry) {
      path = child_path(path, wtf8_name(*entry));
    }
    return path;
  }

 private:
  std::vector<Dir> dirs_;
  std::vector<WCHAR> names_;
};

// One pass over the tree in one delete mode.
class Pass {
 public:
  Pass(const Path& top_path, DeleteMode mode) : top_path_(top_path), mode_(mode) {}

  bool posix_refused() const { return posix_refused_; }

  // Empties and deletes the directory behind `top`, a handle the pass takes over.
  RemovalStatus run(HANDLE top) {
    OpenDirs dirs(top);
    // 8-byte alignment, as the records' 64-bit fields need.
    const auto buffer = std::make_unique_for_overwrite<std::uint64_t[]>(
        record_buffer_bytes / sizeof(std::uint64_t));
    auto* const bytes = reinterpret_cast<unsigned char*>(buffer.get());

    while (!dirs.empty()) {
      const std::size_t index = dirs.top();
      OpenDirs::Dir& dir = dirs.at(index);
      // The top's handle may have been listed before, by an earlier pass through the same
      // file object; its first read starts the listing over.
      const RecordRead which = dir.read ? RecordRead::next
                               : index == 0 ? RecordRead::restart
                                            : RecordRead::first;
      dir.read = true;
      Result<bool> read =
          records_.read(dir.handle, which, bytes, static_cast<DWORD>(record_buffer_bytes));
      if (!read.ok()) {
        return RemovalFailure{read.error(), dirs.path(top_path_, index)};
      }
      if (read.value()) {
        RemovalStatus handled = handle_batch(bytes, dirs, index);
        if (!handled.ok()) {
          return handled;
        }
        continue;
      }
      Status deleted = delete_listed_dir(dirs, index);
      if (!deleted.ok()) {
        return RemovalFailure{deleted.error(), dirs.path(top_path_, index)};
      }
      CloseHandle(dirs.pop().handle);
    }
    return {};
  }

 private:
  // Handles one batch of the records of the directory at index: its files are deleted and
  // its sub-directories opened and pushed, so that the walk descends into the last of them
  // next.
  RemovalStatus handle_batch(const unsigned char* batch, OpenDirs& dirs, std::size_t index) {
    const HANDLE dir = dirs.at(index).handle;
    RecordWalker walker(batch, record_buffer_bytes, records_.layout());
    while (std::optional<DirRecord> record = walker.next()) {
      if (is_dot_or_dot_dot(record->name)) {
        continue;
      }
      if ((record->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        Result<HANDLE> sub =
            open_waiting([&] { return open_child(dir, record->name, child_dir_access); });
        if (sub.ok()) {
          dirs.push(sub.value(), index, record->name);
          continue;
        }
        const SysError& error = sub.error();
        if (error.is_os() && is_not_found(error.code())) {
          continue;
        }
        // Deleted as a file, a directory still held would only be refused as not empty.
        if (is_held(error)) {
          return RemovalFailure{error, dirs.path(top_path_, index, record->name)};
        }
      }
      Status deleted = delete_entry(dir, record->name);
      if (!deleted.ok()) {
        return RemovalFailure{deleted.error(), dirs.path(top_path_, index, record->name)};
      }
    }
    return {};
  }

  // Sets the pass's disposition on an open handle, noting a file system that refuses
  // POSIX deletion itself.
  NTSTATUS dispose(HANDLE handle) {
    const NTSTATUS status = mark_for_deletion(handle, mode_);
    if (mode_ == DeleteMode::posix && !NT_SUCCESS(status) && lacks_posix_delete(error_of(status))) {
      posix_refused_ = true;
    }
    return status;
  }

  // Deletes one entry that is not a directory (or a directory that could not be opened as
  // one for a reason other than another opener's hold). Another opener may hold it for a
  // while, and a running program may have it mapped.
  //
  // A POSIX delete takes the name as the deleting handle closes, whoever else holds the
  // file, so the entry is done then. A classic delete leaves the name while any handle is
  // open, so the name is opened once more, at once: it normally reports that the name is
  // gone, and a name still pending is waited for. Should a file system keep a name that a
  // POSIX delete was accepted for, its directory's own deletion finds it not empty and
  // waits for it there.
  Status delete_entry(HANDLE dir, NameView name) {
    bool just_deleted = false;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
      if (attempt > 1 && !just_deleted) {
        wait_before(attempt);
      }
      just_deleted = false;
      Result<HANDLE> opened = open_child(dir, name, child_file_access);
      if (opened.ok()) {
        NTSTATUS deleted = dispose(opened.value());
        CloseHandle(opened.value());
        if (refused_as_read_only(deleted, mode_)) {
          Result<NTSTATUS> again = delete_read_only(dir, name);
          if (!again.ok()) return again.error();
          deleted = again.value();
        }
        // The POSIX disposition ignores the read-only attribute, and the classic one was
        // made again without it: what still refuses so is a mapped image.
        if (deleted == STATUS_CANNOT_DELETE) {
          if (attempt == max_attempts) return in_use_error();
          continue;
        }
        if (!NT_SUCCESS(deleted)) {
          return error_of(deleted);
        }
        if (mode_ == DeleteMode::posix) return {};
        just_deleted = true;
        continue;
      }
      const SysError& error = opened.error();
      if (error.is_os() && is_not_found(error.code())) {
        return {};
      }
      if (!is_held(error) || attempt == max_attempts) {
        return error;
      }
    }
    return {};
  }

  // Deletes the directory at the top of the stack, whose listing has ended. A child that
  // another process still holds keeps it from being empty for a while; it is not listed
  // again.
  Status delete_listed_dir(OpenDirs& dirs, std::size_t index) {
    const HANDLE dir = dirs.at(index).handle;
    for (int attempt = 1;; ++attempt) {
      if (attempt > 1) {
        wait_before(attempt);
      }
      NTSTATUS deleted = dispose(dir);
      // The tree's top is not inside the tree: its attributes are left as they are.
      if (index != 0 && refused_as_read_only(deleted, mode_)) {
        Result<NTSTATUS> again =
            delete_read_only(dirs.at(dirs.at(index).parent).handle, dirs.name(index));
        if (!again.ok()) return again.error();
        deleted = again.value();
      }
      if (NT_SUCCESS(deleted) || attempt == max_attempts ||
          deleted != STATUS_DIRECTORY_NOT_EMPTY) {
        return status_of(deleted);
      }
    }
  }

  const Path& top_path_;
  DeleteMode mode_;
  RecordReader records_;
  bool posix_refused_ = false;
};

struct PassOutcome {
  RemovalStatus status;
  bool posix_refused = false;  // a POSIX disposition was refused as not served
};

// Empties the directory behind `handle` and deletes it, working on a duplicate so that
// the caller's handle stays open and its own.
PassOutcome delete_pass(HANDLE handle, const Path& dir, DeleteMode mode) {
  const HANDLE process = GetCurrentProcess();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(process, handle, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {RemovalFailure{last_error(), dir}};
  }
  Pass pass(dir, mode);
  RemovalStatus status = pass.run(duplicate);
  return {std::move(status), pass.posix_refused()};
}

// Deletes the tree behind an open handle. `dir` is the directory's path as the caller
// shows it, for naming the entry that refused. On a volume already found to refuse POSIX
// deletion, the tree is walked once, with the classic disposition: a POSIX pass there
// would open a batch of directories only to have its first deletion refused.
RemovalStatus remove_opened_tree(HANDLE handle, const Path& dir) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return RemovalFailure{last_error(), dir};
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return RemovalFailure{SysError::os(ERROR_DIRECTORY), dir};
  }
  if (!windows_dir::lacks_posix_delete(handle)) {
    PassOutcome posix = delete_pass(handle, dir, DeleteMode::posix);
    if (posix.posix_refused) windows_dir::remember_lacking_posix_delete(handle);
    if (posix.status.ok() || !lacks_posix_delete(posix.status.error().error)) {
      return posix.status;
    }
  }
  return delete_pass(handle, dir, DeleteMode::classic).status;
}

RemovalStatus remove_tree_at(const Path& path) {
  Result<std::u16string> form = platform_form(path);
  if (!form.ok()) {
    return RemovalFailure{form.error(), path};
  }
  Result<HANDLE> opened = open_waiting([&]() -> Result<HANDLE> {
    const HANDLE handle = CreateFileW(win32_units(form.value()), DELETE | FILE_LIST_DIRECTORY,
                                      share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    return handle;
  });
  if (!opened.ok()) {
    return RemovalFailure{opened.error(), path};
  }
  const HANDLE handle = opened.value();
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
  if (now.value() != *found) {
    return SysError::os(static_cast<int>(error_not_same_object));
  }
  return std::nullopt;
}

// Whether the name `name` of the directory behind `parent` still is the directory
// `deleted`, which a removal that reported success should have taken away: not when the
// name is gone, waits there for the last handle to close, or is another file's. One open,
// for attributes only, which no other opener's sharing refuses.
Result<bool> still_there(HANDLE parent, NameView name, const SubDir::Identity& deleted) {
  Result<HANDLE> still = open_child(parent, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  if (!still.ok()) {
    const SysError& error = still.error();
    if (has_code(error, ERROR_DELETE_PENDING) || (error.is_os() && is_not_found(error.code()))) {
      return false;
    }
    return error;
  }
  Result<SubDir::Identity> now = windows_dir::identity_of(still.value());
  CloseHandle(still.value());
  if (!now.ok()) return now.error();
  return now.value() == deleted;
}

// Removes again the directory `deleted` by its name in the directory behind `parent`,
// while that name still is it. Whatever keeps the name from opening now (a holder, or
// another file that took it) is left for the check that follows.
RemovalStatus remove_again(HANDLE parent, NameView name, const Path& path,
                           const SubDir::Identity& deleted) {
  Result<HANDLE> opened = open_child(parent, name, child_dir_access | FILE_READ_ATTRIBUTES);
  if (!opened.ok()) {
    const SysError& error = opened.error();
    if (is_held(error) || (error.is_os() && is_not_found(error.code()))) return {};
    return RemovalFailure{error, path};
  }
  const HANDLE handle = opened.value();
  const std::optional<SysError> refusal = refusal_of(handle, deleted);
  RemovalStatus result = refusal ? RemovalStatus() : remove_opened_tree(handle, path);
  CloseHandle(handle);
  return result;
}

// The first entry of a listing, copied out of the batch it came in.
struct FirstEntry {
  std::basic_string<WCHAR> name;
  bool is_dir;
};

// The first entry of the directory behind `dir` but "." and "..", read into `bytes`;
// nothing for an empty directory, or one that cannot be read.
std::optional<FirstEntry> first_entry(HANDLE dir, unsigned char* bytes) {
  RecordReader records;
  for (RecordRead which = RecordRead::restart;; which = RecordRead::next) {
    Result<bool> read =
        records.read(dir, which, bytes, static_cast<DWORD>(record_buffer_bytes));
    if (!read.ok() || !read.value()) return std::nullopt;
    RecordWalker walker(bytes, record_buffer_bytes, records.layout());
    while (std::optional<DirRecord> record = walker.next()) {
      if (is_dot_or_dot_dot(record->name)) continue;
      return FirstEntry{std::basic_string<WCHAR>(record->name),
                        windows_dir::is_real_dir(record->attributes, record->reparse_tag)};
    }
  }
}

// The path of what is left deepest in the directory `name` of the directory behind
// `parent`, at `path`: its first entry, and that one's first while it is a real directory
// that holds any, down to a file or an empty directory. Where something cannot be opened
// or read, the search stops at the last entry reached.
Path lingering_entry(HANDLE parent, NameView name, const Path& path) {
  constexpr ACCESS_MASK list_access = SYNCHRONIZE | FILE_LIST_DIRECTORY;
  const auto buffer = std::make_unique_for_overwrite<std::uint64_t[]>(
      record_buffer_bytes / sizeof(std::uint64_t));
  auto* const bytes = reinterpret_cast<unsigned char*>(buffer.get());
  Path found = path;
  Result<HANDLE> opened = open_child(parent, name, list_access);
  while (opened.ok()) {
    const HANDLE dir = opened.value();
    const std::optional<FirstEntry> first = first_entry(dir, bytes);
    opened = SysError::os(ERROR_NO_MORE_FILES);
    if (first) {
      const NameView first_name(first->name);
      found = child_path(found, wtf8_name(first_name));
      if (first->is_dir) opened = open_child(dir, first_name, list_access);
    }
    CloseHandle(dir);
  }
  return found;
}

// Makes sure the directory `deleted`, removed by its name `name` in the directory behind
// `parent`, is gone: it is looked for once, and while it is still there it is waited for as
// a held entry is, and removed again after each wait.
RemovalStatus settle_removal(HANDLE parent, NameView name, const Path& path,
                             const SubDir::Identity& deleted) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      wait_before(attempt);
      RemovalStatus again = remove_again(parent, name, path, deleted);
      if (!again.ok()) return again;
    }
    Result<bool> still = still_there(parent, name, deleted);
    if (!still.ok()) return RemovalFailure{still.error(), path};
    if (!still.value()) return {};
    if (attempt == max_attempts) {
      return RemovalFailure{
          SysError::fixed(ErrorKind::other,
                          "it is still there after its deletion was accepted, as if another "
                          "program held it"),
          lingering_entry(parent, name, path)};
    }
  }
}

}  // namespace

// The target is opened by its one name relative to the directory whose listing found
// it, as itself, and deleted only while it is still the real directory that listing
// found: a link or junction put in its place, a file, or another directory fails the
// removal; a name that is gone is nothing to delete. Another opener holding it is waited
// for as inside the tree, and the removal is done only once the name is gone.
RemovalStatus remove_tree(const SubDir& dir, ListingContext& context) {
  const std::optional<SubDir::Parent>& parent = dir.parent();
  // The walk keeps no path for what it has pending: this one's is built for its failures.
  const Path path = path_of(dir, context);
  if (!parent) return remove_tree_at(path);
  Result<HANDLE> held = context.state_->held(*parent);
  if (!held.ok()) return RemovalFailure{held.error(), path};
  const std::u16string name = units_from_wtf8(dir.name());
  const NameView name_units(win32_units(name.c_str()), name.size());
  // Read access to attributes too, for the checks below and the deletion's own.
  Result<HANDLE> opened = open_waiting([&] {
    return open_child(held.value(), name_units, child_dir_access | FILE_READ_ATTRIBUTES);
  });
  if (!opened.ok()) {
    const SysError& error = opened.error();
    if (error.is_os() && is_not_found(error.code())) return {};
    return RemovalFailure{error, path};
  }
  const HANDLE handle = opened.value();
  // What is deleted, for telling it from whatever takes its name afterwards.
  const Result<SubDir::Identity> deleted =
      dir.identity() ? Result<SubDir::Identity>(*dir.identity()) : windows_dir::identity_of(handle);
  RemovalStatus result;
  if (const std::optional<SysError> refusal = refusal_of(handle, dir.identity())) {
    result = RemovalFailure{*refusal, path};
  } else if (!deleted.ok()) {
    result = RemovalFailure{deleted.error(), path};
  } else {
    result = remove_opened_tree(handle, path);
  }
  // A POSIX deletion takes the name only as this handle closes.
  CloseHandle(handle);
  if (!result.ok()) return result;
  return settle_removal(held.value(), name_units, path, deleted.value());
}

}  // namespace ts

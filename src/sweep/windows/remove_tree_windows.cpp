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
//
// A pass runs on several threads (remove_tree_windows.h): the caller's walk hands whole
// sub-directories, and shares of a wide directory's files, to the process's helpers
// through the engine's session (engine/delete_sharing.h), each opened or deleted by name
// relative to its parent's handle, which stays open until everything handed out of it is
// gone. Each thread waits for the holders it meets itself, and the first failure stops
// every thread. Handing out costs no system call: a helper makes the calls per entry that
// the one-thread walk would. A POSIX refusal met on any thread fails the pass, and the
// classic pass that follows is shared out in turn.

#include "sweep/windows/remove_tree_windows.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/engine/delete_sharing.h"
#include "sweep/engine/hand_out.h"
#include "sweep/engine/pool.h"
#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/listing_context_windows.h"
#include "sweep/windows/platform_form_windows.h"
#include "sweep/windows/windows_paths.h"
#include "sweep/wtf8.h"

namespace ts::windows_delete {

namespace {

using engine::Anchor;
using engine::DeleteOptions;
using engine::files_between_looks;
using engine::Place;
using engine::Pool;
using engine::Session;
using engine::SpinLock;
using engine::Task;
using windows_dir::DirRecord;
using windows_dir::is_dot_or_dot_dot;
using windows_dir::NameView;
using windows_dir::open_child;
using windows_dir::RecordRead;
using windows_dir::RecordReader;
using windows_dir::record_batch_bytes;
using windows_dir::RecordWalker;

enum class DeleteMode { posix, classic };

// Every attempt loop gives up after this many tries. Before the second one the processor
// is yielded; before each later one the loop sleeps, first this long and then twice as
// long as the time before: 8 + 16 + ... + 1024 ms, 2,040 ms in all.
constexpr int max_attempts = 10;
constexpr DWORD first_sleep_ms = 8;

// Handles the anchors of one call may hold open beyond what its threads' own walks hold.
// Windows reads out no limit per process (a process may hold millions), but each open
// handle costs the kernel's memory, and under Wine a slot of its server's table; a few
// hundred anchors keep every thread in work on any target a build makes.
constexpr std::size_t anchor_handles = 256;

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

// A failure for want of handles or memory, which is never taken for another.
bool is_shortage(const SysError& error) {
  return has_code(error, ERROR_NO_SYSTEM_RESOURCES) || has_code(error, ERROR_TOO_MANY_OPEN_FILES) ||
         has_code(error, ERROR_NOT_ENOUGH_MEMORY) || has_code(error, ERROR_OUTOFMEMORY);
}

// Deletes in the classic pass the entry `name` of the directory behind `dir`, which
// refused with STATUS_CANNOT_DELETE, as a read-only one does: through a handle of its own
// it loses the attribute and is deleted. If it still refuses, it gets the attribute back,
// and the status of the new attempt stands. An entry that is not read-only keeps the
// first refusal, STATUS_CANNOT_DELETE, which then has another cause; one whose attribute
// cannot be read or cleared fails as the refusal of access that it is, unless the
// system ran short of handles or memory to open it.
Result<NTSTATUS> delete_read_only(HANDLE dir, NameView name) {
  const SysError kept = error_of(STATUS_CANNOT_DELETE);
  Result<HANDLE> opened = open_child(dir, name, read_only_access);
  if (!opened.ok()) {
    return is_shortage(opened.error()) ? opened.error() : kept;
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


// What the threads of one pass share: the engine's session, and the pass's own state.
struct Call final : engine::Session {
  Call(const DeleteOptions& options, DeleteMode pass_mode)
      : Session(options, options.threads * engine::fixed_per_thread + anchor_handles, nullptr),
        mode(pass_mode) {}

  const DeleteMode mode;
  // A POSIX disposition was refused as not served, on any thread.
  std::atomic<bool> posix_refused{false};
  // Work was handed out: other threads held handles of this pass.
  std::atomic<bool> shared{false};
};

Call& call_of(Session& session) { return static_cast<Call&>(session); }

// Sets the pass's disposition on an open handle, noting a file system that refuses POSIX
// deletion itself.
NTSTATUS dispose(Call& call, HANDLE handle) {
  const NTSTATUS status = mark_for_deletion(handle, call.mode);
  if (call.mode == DeleteMode::posix && !NT_SUCCESS(status) &&
      lacks_posix_delete(error_of(status))) {
    call.posix_refused.store(true, std::memory_order_relaxed);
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
Status delete_entry(Call& call, HANDLE dir, NameView name) {
  bool just_deleted = false;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    if (attempt > 1 && !just_deleted) {
      wait_before(attempt);
    }
    just_deleted = false;
    Result<HANDLE> opened = open_child(dir, name, child_file_access);
    if (opened.ok()) {
      NTSTATUS deleted = dispose(call, opened.value());
      CloseHandle(opened.value());
      if (refused_as_read_only(deleted, call.mode)) {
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
      if (call.mode == DeleteMode::posix) return {};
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

// Deletes a directory whose listing has ended, open as dir. A child that another process
// still holds keeps it from being empty for a while; it is not listed again. parent, the
// directory it is the entry name of, is null for the tree's top, which is not inside the
// tree: its attributes are left as they are.
Status delete_listed_dir(Call& call, HANDLE dir, HANDLE parent, NameView name) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      wait_before(attempt);
    }
    NTSTATUS deleted = dispose(call, dir);
    if (parent != nullptr && refused_as_read_only(deleted, call.mode)) {
      Result<NTSTATUS> again = delete_read_only(parent, name);
      if (!again.ok()) return again.error();
      deleted = again.value();
    }
    if (NT_SUCCESS(deleted) || attempt == max_attempts ||
        deleted != STATUS_DIRECTORY_NOT_EMPTY) {
      return status_of(deleted);
    }
  }
}

// Empties directories of one pass, depth first, on one thread: it reads a directory in
// batches, deletes each batch's other entries at once, queues its sub-directories and
// enters the last one queued, and reads the directory on only once every sub-directory
// queued from it is gone. Each directory it is inside has a frame that holds its handle;
// the names of the sub-directories queued in them are kept one after another in one
// buffer, each ending in a NUL, which no name holds.
//
// While other threads look for work, it hands them whole sub-directories queued in the
// shallowest frames, and shares of a batch's other entries, as the Linux deletion does;
// a frame handed out from is anchored, and is left to its anchor once its walk is done
// with it and units are still out, or waited for when that cannot be.
class TreeRemover {
  // A thread's last record buffer, kept for its next walk.
  static inline thread_local std::unique_ptr<std::uint64_t[]> spare_buffer;

 public:
  // nested: run by a thread whose own walk waits below; such a walk hands nothing out.
  TreeRemover(Call& call, bool nested)
      : call_(call), shares_(!nested), buffer_(take_buffer()) {}

  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

  ~TreeRemover() {
    // Frames are left only after a failure. Their anchors stay open until the call ends:
    // other threads may still be using them, and the place of the entry that refused may
    // be told through them.
    engine::place_anchors(frames_, call_.root(), [this](std::size_t from, std::size_t to) {
      return path_of_frames(from, to);
    });
    for (Frame& frame : frames_) {
      if (frame.borrowed != nullptr) continue;
      if (frame.anchor != nullptr) {
        call_.retain(*frame.anchor);
        continue;
      }
      CloseHandle(frame.handle);
    }
    if (!spare_buffer) spare_buffer = std::move(buffer_);
  }

  // Deletes the tree's top, open as top, a handle the walk takes over.
  void run_top(HANDLE top) {
    Frame frame(top, 0, 0);
    frame.unit_of = &call_.root();
    frame.top = true;
    frames_.push_back(frame);
    loop();
  }

  // Deletes count sub-directories of an anchored directory, whose names are given.
  void run_units(Anchor& parent, const std::string& names, std::size_t count) {
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t end = names.find('\0', at);
      names_.append(units_of(std::string_view(names).substr(at, end - at)));
      names_.push_back(WCHAR{0});
      at = end + 1;
    }
    // The anchor's directory stands at the bottom, to enter from and to hand out from;
    // it is neither read nor removed here, and its handle is its owner's.
    Frame frame(parent.dir, 0, 0);
    frame.borrowed = &parent;
    frame.owes_units = true;
    frame.pending = count;
    frame.exhausted = true;
    frames_.push_back(frame);
    loop();
  }

 private:
  static std::unique_ptr<std::uint64_t[]> take_buffer() {
    if (spare_buffer) return std::move(spare_buffer);
    return windows_dir::make_record_batch();
  }

  static std::basic_string<WCHAR> units_of(std::string_view wtf8) {
    const std::u16string units = units_from_wtf8(wtf8);
    return std::basic_string<WCHAR>(win32_units(units), units.size());
  }

  struct Frame {
    Frame(HANDLE dir, std::size_t name, std::size_t pending_names)
        : handle(dir), name_at(name), pending_at(pending_names) {}

    HANDLE handle;
    std::size_t name_at;     // where the directory's own name starts in names_
    std::size_t pending_at;  // where the names of its sub-directories still to enter start
    std::size_t pending = 0;  // how many names those are
    bool top = false;        // the tree's top, whose handle may have been listed before
    bool read = false;       // its listing has been read from
    bool exhausted = false;  // its listing has ended
    Anchor* anchor = nullptr;    // this walk's own, once something was handed out of it
    Anchor* unit_of = nullptr;   // the anchor this directory is a unit of, if any
    Anchor* borrowed = nullptr;  // set when the frame is another walk's anchored directory
    bool owes_units = false;     // its sub-directories are units of the borrowed anchor
  };

  // A failure as this walk meets it: the directory of a frame refused, or an entry in it
  // did. Its names are joined into a path only then.
  struct Refused {
    SysError error;
    std::size_t frame;
    std::basic_string<WCHAR> entry;  // empty for the frame's directory itself
  };
  using Step = Result<void, Refused>;

  Refused refused(const SysError& error, NameView entry = {}) const {
    return Refused{error, frames_.size() - 1, std::basic_string<WCHAR>(entry)};
  }

  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(buffer_.get()); }

  NameView name_of(const Frame& frame) const { return NameView(names_.c_str() + frame.name_at); }

  // The path from the directory below the frames from..to down to frame to, the names
  // joined by '/'.
  std::string path_of_frames(std::size_t from, std::size_t to) const {
    std::string path;
    for (std::size_t i = from; i <= to && i < frames_.size(); ++i) {
      if (!path.empty()) path.push_back('/');
      path.append(wtf8_name(name_of(frames_[i])));
    }
    return path;
  }

  // Where a refusal lies: below the directory this walk started from, the top or an
  // anchor's.
  Place place_of(const Refused& refusal) const {
    std::string below = path_of_frames(1, refusal.frame);
    if (!refusal.entry.empty()) {
      if (!below.empty()) below.push_back('/');
      below.append(wtf8_name(refusal.entry));
    }
    return Place{frames_.empty() ? nullptr : frames_[0].borrowed, std::move(below)};
  }

  void loop() {
    while (!frames_.empty() && !call_.failed()) {
      const Step step = next_step();
      if (!step.ok()) {
        call_.fail(step.error().error, place_of(step.error()));
        return;
      }
      if (shares_ && call_.wants_work()) share();
    }
  }

  Step next_step() {
    Frame& frame = frames_.back();
    if (frame.pending > 0) return enter_pending();
    if (frame.exhausted) return remove_current();
    // The top's handle may have been listed before, by an earlier pass through the same
    // file object; its first read starts the listing over.
    const RecordRead which = frame.read ? RecordRead::next
                             : frame.top ? RecordRead::restart
                                         : RecordRead::first;
    frame.read = true;
    Result<bool> read =
        records_.read(frame.handle, which, bytes(), static_cast<DWORD>(record_batch_bytes));
    if (!read.ok()) return refused(read.error());
    if (!read.value()) {
      frame.exhausted = true;
      return Step();
    }
    shallowest_ = std::min(shallowest_, frames_.size() - 1);
    return handle_batch(frame);
  }

  static bool is_dir_record(const DirRecord& record) {
    return (record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  // Deletes the batch's other entries at once and queues its sub-directories, which are
  // queued, and handed out if a thread looks for work, before any file is deleted.
  Step handle_batch(Frame& frame) {
    std::size_t others = 0;
    {
      RecordWalker walker(bytes(), record_batch_bytes, records_.layout());
      while (std::optional<DirRecord> record = walker.next()) {
        if (is_dot_or_dot_dot(record->name)) continue;
        if (is_dir_record(*record)) {
          queue(frame, record->name);
        } else {
          ++others;
        }
      }
    }
    if (others == 0) return Step();
    // Those from kept on are handed out. Whether a thread looks for work is asked again
    // every few deletions: one that ran out meanwhile takes a share of what is left.
    std::size_t kept = others;
    std::size_t seen = 0;
    RecordWalker walker(bytes(), record_batch_bytes, records_.layout());
    while (std::optional<DirRecord> record = walker.next()) {
      if (is_dir_record(*record) || is_dot_or_dot_dot(record->name)) continue;
      if (shares_ && seen % files_between_looks == 0 && call_.wants_work()) {
        share();
        kept = share_files(frame, seen, kept);
      }
      if (seen++ == kept) break;
      Status deleted = delete_entry(call_, frame.handle, record->name);
      if (!deleted.ok()) return refused(deleted.error(), record->name);
    }
    return Step();
  }

  // Hands out the last of a batch's other entries that this walk still holds (those from
  // done to kept), one share for each thread that looks for work, dividing them among
  // those threads and this walk; returns where those it keeps end.
  std::size_t share_files(Frame& frame, std::size_t done, std::size_t kept) {
    const std::optional<engine::FileHandOut> out =
        engine::files_to_hand_out(kept - done, call_.work_wanted());
    if (!out || !anchor(frame)) return kept;
    const std::size_t share = out->share;
    const std::size_t shares = out->shares;
    const std::size_t from = kept - shares * share;
    std::vector<std::string> names(shares);
    std::size_t seen = 0;
    RecordWalker walker(bytes(), record_batch_bytes, records_.layout());
    while (std::optional<DirRecord> record = walker.next()) {
      if (is_dir_record(*record) || is_dot_or_dot_dot(record->name)) continue;
      if (seen >= from && seen < kept) {
        std::string& part = names[(seen - from) / share];
        part.append(wtf8_name(record->name));
        part.push_back('\0');
      }
      ++seen;
    }
    call_.hand_out_files(*frame.anchor, std::move(names), share);
    return from;
  }

  // Gives a frame its anchor, drawing its handle on the call's budget; false when that is
  // spent.
  bool anchor(Frame& frame) {
    if (frame.anchor != nullptr) return true;
    if (!call_.reserve_descriptor()) return false;
    frame.anchor = new Anchor(frame.handle);
    call_.shared.store(true, std::memory_order_relaxed);
    return true;
  }

  void queue(Frame& frame, NameView name) {
    names_.append(name);
    names_.push_back(WCHAR{0});
    ++frame.pending;
  }

  // Opens the sub-directory queued last and makes it the current frame. One that cannot
  // be opened as a directory for a reason other than a hold is deleted as a file.
  Step enter_pending() {
    Frame& frame = frames_.back();
    // The NUL before the last name ends the previous name or the frame's own; before the
    // first name of a borrowed frame there is none, and the search gives 0.
    const std::size_t at =
        names_.size() < 2 ? 0 : names_.rfind(WCHAR{0}, names_.size() - 2) + 1;
    const NameView name(names_.data() + at, names_.size() - 1 - at);
    --frame.pending;
    Result<HANDLE> sub =
        open_waiting([&] { return open_child(frame.handle, name, child_dir_access); });
    if (sub.ok()) {
      Frame child(sub.value(), at, names_.size());
      if (frame.owes_units) child.unit_of = frame.borrowed;
      frames_.push_back(child);
      return Step();
    }
    Step handled = open_failed(frame, name, sub.error());
    names_.resize(at);
    if (handled.ok() && frame.owes_units) call_.finished(frame.borrowed);
    return handled;
  }

  Step open_failed(Frame& frame, NameView name, const SysError& error) {
    if (error.is_os() && is_not_found(error.code())) return Step();
    // Deleted as a file, a directory still held would only be refused as not empty, and
    // so would one that the system lacked the handles to open, once they are there.
    if (is_held(error) || is_shortage(error)) return refused(error, name);
    Status deleted = delete_entry(call_, frame.handle, name);
    if (!deleted.ok()) return refused(deleted.error(), name);
    return Step();
  }

  void pop_frame() {
    names_.resize(frames_.back().name_at);
    frames_.pop_back();
    if (shallowest_ >= frames_.size() && !frames_.empty()) shallowest_ = frames_.size() - 1;
  }

  // Deletes the current frame's directory, whose listing has ended, or leaves it to its
  // anchor while units handed out from it are not gone yet.
  Step remove_current() {
    Frame& frame = frames_.back();
    if (frame.borrowed != nullptr) {
      pop_frame();  // not this walk's to remove
      return Step();
    }
    if (frame.anchor != nullptr && frame.anchor->owed() > 0) {
      if (leave_current()) return Step();
      call_.wait_for(*frame.anchor);
      if (call_.failed()) return Step();
    }
    const HANDLE parent = frames_.size() > 1 ? frames_[frames_.size() - 2].handle : nullptr;
    Status deleted = delete_listed_dir(call_, frame.handle, parent, name_of(frame));
    if (!deleted.ok()) return refused(deleted.error());
    CloseHandle(frame.handle);
    if (frame.anchor != nullptr) {
      delete frame.anchor;  // owed nothing: nobody else holds it
      call_.release_descriptor();
    }
    Anchor* const unit_of = frame.unit_of;
    pop_frame();
    if (unit_of != nullptr) call_.finished(unit_of);
    return Step();
  }

  // Leaves the current directory to its anchor, which then owns its handle; false when
  // there is no handle to spare for its parent's anchor, or nothing is owed to it any
  // more.
  bool leave_current() {
    Frame& frame = frames_.back();
    Anchor* parent = frame.unit_of;
    if (parent == nullptr) {
      // Opened by this walk from the frame below.
      Frame& below = frames_[frames_.size() - 2];
      if (!anchor(below)) return false;
      parent = below.anchor;
    }
    if (!call_.leave(*frame.anchor, *parent, wtf8_name(name_of(frame)),
                     frame.unit_of == nullptr)) {
      return false;
    }
    pop_frame();
    return true;
  }

  // Hands out queued sub-directories, one task for each thread that looks for work, from
  // the shallowest frames that have any: those hold the most work. A directory this walk
  // is inside gives away all it has queued, divided among the takers; the directory this
  // walk is about to enter keeps a part for it.
  void share() {
    if (frames_.empty()) return;
    std::size_t wanted = call_.work_wanted();
    const std::size_t innermost = frames_.size() - 1;
    while (wanted > 0) {
      while (shallowest_ < frames_.size() &&
             frames_[shallowest_].pending < (shallowest_ == innermost ? 2u : 1u)) {
        ++shallowest_;
      }
      if (shallowest_ >= frames_.size()) {
        shallowest_ = innermost;
        return;
      }
      const std::size_t index = shallowest_;
      Frame& frame = frames_[index];
      if (frame.borrowed == nullptr && !anchor(frame)) return;
      const engine::DirHandOut out =
          engine::dirs_to_hand_out(frame.pending, wanted, index == innermost);
      const std::size_t count = out.count;
      const std::size_t tasks = out.tasks;
      // The names queued first are entered last; those go.
      const std::size_t begin = frame.pending_at;
      std::vector<std::string> names(tasks);
      std::size_t end = begin;
      for (std::size_t t = 0; t < tasks; ++t) {
        for (std::size_t i = 0, take = engine::names_of_task(out, t); i < take; ++i) {
          const std::size_t stop = names_.find(WCHAR{0}, end);
          names[t].append(wtf8_name(NameView(names_.data() + end, stop - end)));
          names[t].push_back('\0');
          end = stop + 1;
        }
      }
      names_.erase(begin, end - begin);
      for (std::size_t j = index + 1; j < frames_.size(); ++j) {
        frames_[j].name_at -= end - begin;
        frames_[j].pending_at -= end - begin;
      }
      frame.pending -= count;
      wanted -= tasks;
      if (frame.borrowed != nullptr) {
        // Units of the anchor this walk works for already.
        call_.hand_out(*frame.borrowed, std::move(names), count, false);
        continue;
      }
      call_.hand_out(*frame.anchor, std::move(names), count, true);
    }
  }

  Call& call_;
  const bool shares_;
  std::unique_ptr<std::uint64_t[]> buffer_;
  RecordReader records_;
  std::vector<Frame> frames_;
  std::size_t shallowest_ = 0;  // frames below this index have nothing to hand out
  std::basic_string<WCHAR> names_;
};

// Deletes entries handed out together, each relative to the anchor's directory.
void delete_handed_out(Call& call, Task& task) {
  Anchor& anchor = *task.parent;
  for (std::size_t at = 0; at < task.names.size() && !call.failed();) {
    const std::size_t end = task.names.find('\0', at);
    const std::u16string name = units_from_wtf8(std::string_view(task.names).substr(at, end - at));
    const NameView units(win32_units(name), name.size());
    Status deleted = delete_entry(call, anchor.dir, units);
    if (!deleted.ok()) {
      // Units that fail are never finished: the anchor is closed when the call ends.
      call.fail(deleted.error(), Place{&anchor, wtf8_name(units)});
      return;
    }
    at = end + 1;
  }
  if (call.failed()) return;
  call.finished(&anchor);
}

}  // namespace

}  // namespace ts::windows_delete

// The deletion's side of the shared work (engine/delete_sharing.h).
namespace ts::engine {

void run_task(Task& task, bool nested) {
  using windows_delete::call_of;
  if (task.files) {
    windows_delete::delete_handed_out(call_of(*task.session), task);
    return;
  }
  windows_delete::TreeRemover remover(call_of(*task.session), nested);
  remover.run_units(*task.parent, task.names, task.count);
}

// Removes a left anchor's directory, whose listing ended and which is owed nothing any
// more.
Status remove_left(Session& session, Anchor& anchor) {
  windows_delete::Call& call = windows_delete::call_of(session);
  const bool top = anchor.parent == &call.root();
  const std::u16string name = top ? std::u16string() : units_from_wtf8(anchor.name);
  return windows_delete::delete_listed_dir(call, anchor.dir, top ? nullptr : anchor.parent->dir,
                                           windows_dir::NameView(win32_units(name), name.size()));
}

}  // namespace ts::engine

namespace ts::windows_delete {

namespace {

// The path of the entry a pass's failure names, given relative to the top as names
// joined by '/'.
Path path_below(const Path& top, std::string_view below) {
  Path path = top;
  while (!below.empty()) {
    const std::size_t slash = below.find('/');
    path = child_path(path, below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
  }
  return path;
}


struct PassOutcome {
  RemovalStatus status;
  bool posix_refused = false;  // a POSIX disposition was refused as not served
  bool shared = false;         // other threads took part
};

// Empties the directory behind `handle` and deletes it on up to options.threads threads,
// working on a duplicate so that the caller's handle stays open and its own.
PassOutcome run_pass(HANDLE handle, const Path& dir, DeleteMode mode, DeleteOptions options) {
  const HANDLE process = GetCurrentProcess();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(process, handle, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {RemovalFailure{last_error(), dir}};
  }
  options.threads = std::clamp(options.threads, 1u, engine::thread_cap);
  Call call(options, mode);
  Pool& p = engine::pool();
  if (options.threads > 1) {
    p.grow_to(options.threads - 1);
    std::lock_guard<SpinLock> guard(p.lock);
    p.add(call);
  }
  {
    TreeRemover remover(call, false);
    remover.run_top(duplicate);
  }
  call.finish_call();
  if (options.threads > 1) {
    std::lock_guard<SpinLock> guard(p.lock);
    p.remove(call);
  }
  PassOutcome outcome{{}, call.posix_refused.load(std::memory_order_relaxed),
                      call.shared.load(std::memory_order_relaxed)};
  if (call.error()) outcome.status = RemovalFailure{*call.error(), path_below(dir, call.refused())};
  return outcome;
}

// A pass whose work was shared out that runs short of handles or memory may owe that to
// what the other threads held: what is left is walked once more on the caller's thread
// alone, which holds no more than a one-thread pass does.
PassOutcome delete_pass(HANDLE handle, const Path& dir, DeleteMode mode,
                        const DeleteOptions& options) {
  PassOutcome outcome = run_pass(handle, dir, mode, options);
  if (!outcome.shared || outcome.status.ok() || !is_shortage(outcome.status.error().error)) {
    return outcome;
  }
  PassOutcome alone = run_pass(handle, dir, mode, DeleteOptions{1});
  alone.posix_refused = alone.posix_refused || outcome.posix_refused;
  return alone;
}

// Deletes the tree behind an open handle. `dir` is the directory's path as the caller
// shows it, for naming the entry that refused. On a volume already found to refuse POSIX
// deletion, the tree is walked once, with the classic disposition: a POSIX pass there
// would open a batch of directories only to have its first deletion refused.
RemovalStatus remove_opened_tree(HANDLE handle, const Path& dir, const DeleteOptions& options) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return RemovalFailure{last_error(), dir};
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return RemovalFailure{SysError::os(ERROR_DIRECTORY), dir};
  }
  if (!windows_dir::lacks_posix_delete(handle)) {
    PassOutcome posix = delete_pass(handle, dir, DeleteMode::posix, options);
    if (posix.posix_refused) windows_dir::remember_lacking_posix_delete(handle);
    if (posix.status.ok() || !lacks_posix_delete(posix.status.error().error)) {
      return posix.status;
    }
  }
  return delete_pass(handle, dir, DeleteMode::classic, options).status;
}

RemovalStatus remove_tree_at(const Path& path, const DeleteOptions& options) {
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
  RemovalStatus result = remove_opened_tree(handle, path, options);
  CloseHandle(handle);
  return result;
}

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
                           const SubDir::Identity& deleted, const DeleteOptions& options) {
  Result<HANDLE> opened = open_child(parent, name, child_dir_access | FILE_READ_ATTRIBUTES);
  if (!opened.ok()) {
    const SysError& error = opened.error();
    if (is_held(error) || (error.is_os() && is_not_found(error.code()))) return {};
    return RemovalFailure{error, path};
  }
  const HANDLE handle = opened.value();
  const std::optional<SysError> refusal = refusal_of(handle, deleted);
  RemovalStatus result =
      refusal ? RemovalStatus() : remove_opened_tree(handle, path, options);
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
        records.read(dir, which, bytes, static_cast<DWORD>(record_batch_bytes));
    if (!read.ok() || !read.value()) return std::nullopt;
    RecordWalker walker(bytes, record_batch_bytes, records.layout());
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
  const auto buffer = windows_dir::make_record_batch();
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
                             const SubDir::Identity& deleted, const DeleteOptions& options) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      wait_before(attempt);
      RemovalStatus again = remove_again(parent, name, path, deleted, options);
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

// The target is opened by its one name relative to the directory whose listing found
// it, held open as parent, as itself, and deleted only while it is still the real
// directory that listing found: a link or junction put in its place, a file, or another
// directory fails the removal; a name that is gone is nothing to delete. Another opener
// holding it is waited for as inside the tree, and the removal is done only once the name
// is gone.
RemovalStatus remove_listed(HANDLE parent, const SubDir& dir, const Path& path,
                            const DeleteOptions& options) {
  const std::u16string name = units_from_wtf8(dir.name());
  const NameView name_units(win32_units(name.c_str()), name.size());
  // Read access to attributes too, for the checks below and the deletion's own.
  Result<HANDLE> opened = open_waiting([&] {
    return open_child(parent, name_units, child_dir_access | FILE_READ_ATTRIBUTES);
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
    result = remove_opened_tree(handle, path, options);
  }
  // A POSIX deletion takes the name only as this handle closes.
  CloseHandle(handle);
  if (!result.ok()) return result;
  return settle_removal(parent, name_units, path, deleted.value(), options);
}

}  // namespace

RemovalStatus remove_tree(const Path& path, const DeleteOptions& options) {
  return remove_tree_at(path, options);
}

std::size_t pool_size() { return engine::pool().size(); }

}  // namespace ts::windows_delete

namespace ts {

Status remove_tree(const Path& path) {
  RemovalStatus removed =
      windows_delete::remove_tree(path, engine::DeleteOptions{engine::machine_threads()});
  if (!removed.ok()) {
    return removed.error().error;
  }
  return {};
}

RemovalStatus remove_tree(const SubDir& dir, ListingContext& context) {
  const engine::DeleteOptions options{engine::machine_threads()};
  // The walk keeps no path for what it has pending: this one's is built for its failures.
  const Path path = path_of(dir, context);
  const std::optional<SubDir::Parent>& parent = dir.parent();
  if (!parent) return windows_delete::remove_tree(path, options);
  Result<HANDLE> held = context.state_->held(*parent);
  if (!held.ok()) return RemovalFailure{held.error(), path};
  return windows_delete::remove_listed(held.value(), dir, path, options);
}

}  // namespace ts

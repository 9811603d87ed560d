// Listing on Linux, built on directory descriptors and getdents64, and child paths.
//
// A listing reads its directory in large batches and takes each entry's type from its
// record, so a listed entry costs no system call of its own unless the file system leaves
// the type unknown. Deletion is in remove_tree_posix.cpp.
//
// Within a walk, a directory whose listing delivered sub-directories is held in the walk's
// context (listing_context_posix.h), and each of its sub-directories is opened relative to
// it by its one name, never following a link: a directory swapped for a link after its
// parent was listed is not gone through, and the kernel looks up one name instead of a
// whole path, which keeps a deep walk's cost linear in its depth. Only a root is opened by
// its text, as the user gave it. A walk that told its context its rule is read ahead on
// other threads where that pays (listing_ahead_posix.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sweep/dir_listing_state.h"
#include "sweep/fs.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/posix/listing_ahead_posix.h"
#include "sweep/posix/listing_context_posix.h"

namespace ts {

namespace {

using posix_dir::batch_size;
using posix_dir::Fd;
using posix_dir::is_dot_or_dot_dot;
using posix_dir::next_record;
using posix_dir::Record;

SysError nul_in_path() {
  return SysError::fixed(ErrorKind::invalid_input, "path holds a NUL character");
}

class PosixListing final : public DirListing::State {
 public:
  // slot: where the context keeps the directory once it is read, below the slot of the
  // directory it was found in (nothing for a root); nothing outside a walk.
  PosixListing(Path parent, Fd dir, ListingContext::State* context, SubDir::Parent slot,
               std::optional<SubDir::Parent> found_in)
      : parent_(std::move(parent)),
        dir_(std::move(dir)),
        batch_(new char[batch_size]),
        context_(context),
        slot_(slot),
        found_in_(found_in) {}

  ListItem next() override {
    for (;;) {
      Record record;
      if (!next_record(batch_.get(), length_, pos_, record)) {
        if (!read_batch()) return end_item();
        continue;
      }
      if (is_dot_or_dot_dot(record.name)) continue;
      const bool is_dir = is_real_dir(record);
      delivered_dir_ = delivered_dir_ || is_dir;
      return DirEntry(parent_, record.name, is_dir);
    }
  }

  SubDir sub_dir(const DirEntry& entry) override { return SubDir(entry.name(), slot_); }

  // The entry's name is a record's, a C string in the batch.
  Result<SubDir> sub_dir_to_delete(const DirEntry& entry) override {
    return sub_dir_to_delete_in(dir_.get(), entry, slot_);
  }

 private:
  // False when there is nothing more to read: at the end, or after a failed read. A
  // failed read ends the listing. The kernel gives no way to step over a bad stretch of
  // a directory, so reading on would mostly repeat the same failure; ending here keeps a
  // persistent fault (a failing disk, a vanished network mount) from holding the caller
  // in a loop, and the entries already delivered remain valid.
  bool read_batch() {
    if (!dir_.valid()) return false;
    const ssize_t got = ::getdents64(dir_.get(), batch_.get(), batch_size);
    if (got > 0) {
      length_ = static_cast<size_t>(got);
      pos_ = 0;
      return true;
    }
    if (got < 0) failure_ = SysError::os(errno);
    // Its sub-directories, delivered before the end or before a failed read, may be
    // listed or deleted next: the directory stays held for them.
    if (context_ != nullptr) {
      SharedFd held;
      if (delivered_dir_) held = std::make_shared<const Fd>(std::move(dir_));
      Status entered = context_->enter(slot_, found_in_, parent_, std::move(held));
      if (!entered.ok()) failure_ = entered.error();
    }
    dir_.reset();
    length_ = pos_ = 0;
    return false;
  }

  ListItem end_item() {
    if (failure_) {
      const SysError failed = *failure_;
      failure_.reset();
      return failed;
    }
    batch_.reset();
    return ListingEnd{};
  }

  // A symbolic link's record says DT_LNK whatever it points to, so only a record that
  // says DT_DIR, or an unknown type that fstatat without following shows to be a directory,
  // is one. An entry whose type cannot be found out is not descended into.
  bool is_real_dir(const Record& record) const {
    if (record.type != DT_UNKNOWN) return record.type == DT_DIR;
    struct stat st;
    return ::fstatat(dir_.get(), record.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
  }

  Path parent_;
  Fd dir_;
  std::unique_ptr<char[]> batch_;
  size_t length_ = 0;
  size_t pos_ = 0;
  std::optional<SysError> failure_;
  bool delivered_dir_ = false;
  ListingContext::State* const context_;  // none for a listing outside a walk
  const SubDir::Parent slot_;
  const std::optional<SubDir::Parent> found_in_;
};

}  // namespace

namespace posix_dir {

// Opens the directory a path names, following links on the way as the kernel does. A
// path the kernel refuses as too long is opened a piece at a time, each piece shorter
// than PATH_MAX and cut at a separator, relative to the directory the previous piece
// opened; that resolves to the same directory. Pieces before the last need only search
// permission, as they would within one path, so they are opened with O_PATH.
Result<Fd> open_dir_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  if (errno != ENAMETOOLONG) return SysError::os(errno);

  std::string_view rest = path;
  std::string piece;
  Fd dir;
  for (;;) {
    const bool last = rest.size() < PATH_MAX;
    size_t take = rest.size();
    if (!last) {
      take = rest.rfind('/', PATH_MAX - 1);
      // No separator early enough: a single name longer than any file system allows.
      if (take == std::string_view::npos || take == 0) return SysError::os(ENAMETOOLONG);
    }
    piece.assign(rest.substr(0, take));
    fd = ::openat(dir.valid() ? dir.get() : AT_FDCWD, piece.c_str(),
                  (last ? flags : O_PATH) | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError::os(errno);
    dir.reset(fd);
    if (last) return dir;
    rest.remove_prefix(take);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Only separators were left: reopen the directory reached with the final flags.
    if (rest.empty()) rest = ".";
  }
}

}  // namespace posix_dir

Path child_path(const Path& parent, std::string_view name) {
  std::string bytes;
  const std::string_view p = parent.bytes();
  const bool separator = !p.empty() && p.back() != '/';
  bytes.reserve(p.size() + (separator ? 1 : 0) + name.size());
  bytes.append(p);
  if (separator) bytes.push_back('/');
  bytes.append(name);
  return Path(std::move(bytes));
}

Result<DirListing> list_dir(const Path& path) {
  if (path.bytes().find('\0') != std::string_view::npos) return nul_in_path();
  Result<Fd> dir = posix_dir::open_dir_path(std::string(path.bytes()), O_RDONLY);
  if (!dir.ok()) return dir.error();
  return DirListing(std::make_unique<PosixListing>(path, std::move(dir.value()), nullptr,
                                                   SubDir::Parent{}, std::nullopt));
}

Result<DirListing> list_dir(const SubDir& dir, ListingContext& context) {
  if (dir.name().find('\0') != std::string_view::npos) return nul_in_path();
  ListingContext::State& held = *context.state_;
  // A root starts a walk, and is opened once by its text, links and all, as the user
  // gave it. A walk that told its rule may be read ahead.
  if (!dir.parent()) {
    held.release_all();
    if (!held.ahead && context.rule_) {
      if (const std::optional<ReadAheadSettings> settings = read_ahead_settings()) {
        held.ahead = std::make_unique<ReadAhead>(held, *context.rule_, *settings);
      }
    }
  }
  if (held.ahead && held.ahead->takes()) return held.ahead->list(dir);
  Result<Fd> opened = open_listed(dir, held);
  if (!opened.ok()) return opened.error();
  const SubDir::Parent slot =
      ListingContext::State::next_slot(dir.parent() ? dir.parent()->depth + 1 : 0);
  return DirListing(std::make_unique<PosixListing>(held.path_of(dir), std::move(opened.value()),
                                                   &held, slot, dir.parent()));
}

bool is_resource_shortage(const SysError& error) {
  return error.is_os() &&
         (error.code() == EMFILE || error.code() == ENFILE || error.code() == ENOMEM);
}

}  // namespace ts

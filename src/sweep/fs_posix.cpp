// Listing on Linux, built on directory descriptors and getdents64, and child paths.
//
// A listing reads its directory in large batches and takes each entry's type from its
// record, so a listed entry costs no system call of its own unless the file system leaves
// the type unknown. Deletion is in remove_tree_posix.cpp.
//
// Within a walk, a directory whose listing delivered sub-directories is kept open in the
// walk's context, and a sub-directory's listing opens it relative to that directory: the
// kernel then looks up one name instead of the whole path, which is most of what opening
// costs in a deep tree. A walk is depth-first, so the directories kept are the ancestors
// of what is listed next; one that is not an ancestor of the path being listed will serve
// no later listing either, and is closed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/dir_fd_posix.h"
#include "sweep/dir_listing_state.h"
#include "sweep/fs.h"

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

// How many directories a context keeps at most; deeper in a tree, directories are
// opened by their paths again. A small share of the descriptor limit, so that deletion,
// which draws on half of it, never runs short.
size_t kept_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 64;
  return std::min<size_t>(64, static_cast<size_t>(limit.rlim_cur) / 16);
}

}  // namespace

class ListingContext::State {
 public:
  State() : limit_(kept_limit()) {}

  // Opens path relative to a kept directory when it names a child of one; nothing when
  // no kept directory is its parent. Closes the kept directories that are not ancestors
  // of path.
  std::optional<Result<Fd>> open_child(std::string_view path) {
    while (!kept_.empty() && !is_below(path, kept_.back().path)) kept_.pop_back();
    if (kept_.empty()) return std::nullopt;
    const std::string& parent = kept_.back().path;
    std::string_view name = path.substr(parent.size());
    if (parent.back() != '/') name.remove_prefix(1);
    // Only a path that child_path makes from the parent and one name is taken.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
      return std::nullopt;
    }
    name_.assign(name);
    const int fd = ::openat(kept_.back().fd.get(), name_.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Result<Fd>(SysError::os(errno));
    return Result<Fd>(Fd(fd));
  }

  // Keeps a listed directory for the listings of its sub-directories.
  void keep(const Path& path, Fd dir) {
    if (kept_.size() >= limit_) return;
    kept_.push_back(Kept{std::string(path.bytes()), std::move(dir)});
  }

 private:
  struct Kept {
    std::string path;
    Fd fd;
  };

  // Whether path lies below dir by the child-path rule: dir, a '/' unless dir ends with
  // one, and more.
  static bool is_below(std::string_view path, std::string_view dir) {
    if (path.size() <= dir.size() || path.substr(0, dir.size()) != dir) return false;
    return dir.back() == '/' || path[dir.size()] == '/';
  }

  const size_t limit_;
  std::vector<Kept> kept_;  // each an ancestor of the one above it
  std::string name_;
};

ListingContext::ListingContext() : state_(std::make_unique<State>()) {}
ListingContext::~ListingContext() = default;

namespace {

class PosixListing final : public DirListing::State {
 public:
  PosixListing(Path parent, Fd dir, ListingContext::State* context)
      : parent_(std::move(parent)),
        dir_(std::move(dir)),
        batch_(new char[batch_size]),
        context_(context) {}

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

  SubDir sub_dir(const DirEntry& entry) override { return SubDir(entry.path(), SubDir::Parent{}); }

  Result<SubDir> sub_dir_to_delete(const DirEntry& entry) override {
    struct stat st;
    if (::fstatat(dir_.get(), std::string(entry.name()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return SysError::os(errno);
    }
    if (!S_ISDIR(st.st_mode)) return SysError::os(ENOTDIR);
    return SubDir(entry.path(), SubDir::Parent{},
                  SubDir::Identity{static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino)});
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
    if (got < 0) failure_ = errno;
    // Read to its end: its sub-directories may be listed next.
    if (got == 0 && delivered_dir_ && context_ != nullptr) context_->keep(parent_, std::move(dir_));
    dir_.reset();
    length_ = pos_ = 0;
    return false;
  }

  ListItem end_item() {
    if (failure_ != 0) return SysError::os(std::exchange(failure_, 0));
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
  int failure_ = 0;
  bool delivered_dir_ = false;
  ListingContext::State* const context_;  // none for a listing outside a walk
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

namespace {

Result<DirListing> start_listing(const Path& path, ListingContext::State* context) {
  if (path.bytes().find('\0') != std::string_view::npos) return nul_in_path();
  Path parent = path;
  std::optional<Result<Fd>> dir;
  if (context != nullptr) dir = context->open_child(parent.bytes());
  if (!dir) dir = posix_dir::open_dir_path(parent.mutable_bytes(), O_RDONLY);
  if (!dir->ok()) return dir->error();
  return DirListing(std::make_unique<PosixListing>(std::move(parent), std::move(dir->value()), context));
}

}  // namespace

Result<DirListing> list_dir(const Path& path) { return start_listing(path, nullptr); }

Result<DirListing> list_dir(const SubDir& dir, ListingContext& context) {
  return start_listing(dir.path(), context.state_.get());
}

}  // namespace ts

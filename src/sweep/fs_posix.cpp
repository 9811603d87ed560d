// Listing and deletion on Linux, built on directory descriptors and getdents64.
//
// Both operations read directories in large batches and take each entry's type from its
// record, so a listed entry costs no system call of its own unless the file system leaves
// the type unknown. Deletion works only relative to open directory descriptors: no path
// below the target is ever built, so depth and path length are unbounded, and every name
// it touches is opened or unlinked without following a link.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/dir_listing_state.h"
#include "sweep/fs.h"

namespace ts {

namespace {

// Large enough that a typical directory is read in one or two calls.
constexpr size_t batch_size = 32 * 1024;

// Descriptors the deletion keeps open at most for the directories it is inside; deeper
// trees are handled by closing the outermost ones and reopening them on the way back up.
constexpr size_t descriptor_budget = 64;

// How many times a directory that was read to its end but still refuses to go away as
// not empty is listed again. Entries can be missed when a file system's listing offsets
// shift under deletion; something that keeps adding entries must not hold us forever.
constexpr int relist_limit = 8;

SysError nul_in_path() {
  return SysError::fixed(ErrorKind::invalid_input, "path holds a NUL character");
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// One record of a getdents64 batch. The kernel terminates each name with a NUL inside
// the record, so name.data() is also a C string.
struct Record {
  std::string_view name;
  unsigned char type;
};

// Takes the record at pos and moves pos past it; false at the end of the batch.
bool next_record(const char* batch, size_t length, size_t& pos, Record& out) {
  constexpr size_t name_offset = offsetof(struct dirent64, d_name);
  if (pos + name_offset > length) return false;
  const char* record = batch + pos;
  unsigned short record_length;
  std::memcpy(&record_length, record + offsetof(struct dirent64, d_reclen), sizeof record_length);
  if (record_length <= name_offset || record_length > length - pos) return false;
  out.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
  const char* name = record + name_offset;
  out.name = std::string_view(name, ::strnlen(name, record_length - name_offset));
  pos += record_length;
  return true;
}

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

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

class PosixListing final : public DirListing::State {
 public:
  PosixListing(Path parent, Fd dir)
      : parent_(std::move(parent)), dir_(std::move(dir)), batch_(new char[batch_size]) {}

  ListItem next() override {
    for (;;) {
      Record record;
      if (!next_record(batch_.get(), length_, pos_, record)) {
        if (!read_batch()) return end_item();
        continue;
      }
      if (is_dot_or_dot_dot(record.name)) continue;
      return DirEntry(parent_, record.name, is_real_dir(record));
    }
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
};

// Whether openat2 was found missing; then mount points below the target are not guarded
// against. Set at most once, never cleared.
std::atomic<bool> openat2_missing{false};

// Opens a sub-directory for deletion: never through a link, and never across a mount
// point (EXDEV), so that a file system mounted inside the tree is not emptied.
int open_child_dir(int dir, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_NO_XDEV;
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  return ::openat(dir, name, flags);
}

// Deletes the tree below one open directory without recursion. Each directory being
// emptied has a frame; the names of sub-directories found in a batch are kept in one
// shared buffer, so a frame costs a few words whatever the depth.
class TreeRemover {
 public:
  explicit TreeRemover(int base) : base_(base), batch_(new char[batch_size]) {}

  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

  ~TreeRemover() {
    for (Frame& frame : frames_) {
      if (frame.fd >= 0) ::close(frame.fd);
    }
  }

  Status run(std::string_view top_name) {
    names_.assign(top_name);
    names_.push_back('\0');
    const int fd = ::openat(base_, names_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SysError::os(errno);
    frames_.push_back(Frame{fd, 0, names_.size()});

    while (!frames_.empty()) {
      Status step;
      Frame& frame = frames_.back();
      if (names_.size() > frame.pending_at) {
        step = enter_pending(frame);
      } else if (frame.maybe_empty) {
        step = remove_current();
      } else {
        const ssize_t got = ::getdents64(frame.fd, batch_.get(), batch_size);
        if (got < 0) return SysError::os(errno);
        if (got == 0) {
          frame.read_to_end = true;
          frame.maybe_empty = true;
        } else {
          // A batch that left room for another record most likely was the last; then
          // removing the directory at once saves the read that would report its end.
          frame.maybe_empty = static_cast<size_t>(got) + sizeof(struct dirent64) <= batch_size;
          step = handle_batch(frame, static_cast<size_t>(got));
        }
      }
      if (!step.ok()) return step;
    }
    return Status();
  }

 private:
  struct Frame {
    int fd;             // -1 while closed to stay within the budget
    size_t name_at;     // where the directory's own name starts in names_
    size_t pending_at;  // where the names of its sub-directories still to enter start
    bool maybe_empty = false;
    bool read_to_end = false;  // since it was last rewound
    int relists = 0;
    dev_t dev = 0;  // identity recorded when fd was closed
    ino_t ino = 0;
  };

  // Unlinks the batch's non-directories at once and queues its sub-directories.
  Status handle_batch(const Frame& frame, size_t length) {
    size_t pos = 0;
    Record record;
    while (next_record(batch_.get(), length, pos, record)) {
      if (is_dot_or_dot_dot(record.name)) continue;
      const char* name = record.name.data();
      unsigned char type = record.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return SysError::os(errno);
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type != DT_DIR) {
        if (::unlinkat(frame.fd, name, 0) == 0 || errno == ENOENT) continue;
        // Anything but a directory that took its place since it was listed fails.
        if (errno != EISDIR) return SysError::os(errno);
      }
      names_.append(record.name);
      names_.push_back('\0');
    }
    return Status();
  }

  // Opens the sub-directory queued last and makes it the current frame.
  Status enter_pending(const Frame& frame) {
    // names_ ends in a NUL; the one before the last name ends the previous name or the
    // frame's own, so it is always found.
    const size_t at = names_.rfind('\0', names_.size() - 2) + 1;
    const char* name = names_.c_str() + at;
    const int fd = open_child_dir(frame.fd, name);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOTDIR || error == ELOOP) {
        // No longer a directory (a link or file took its place): remove it as it is.
        if (::unlinkat(frame.fd, name, 0) != 0 && errno != ENOENT) return SysError::os(errno);
      } else if (error != ENOENT) {
        return SysError::os(error);
      }
      names_.resize(at);
      return Status();
    }
    frames_.push_back(Frame{fd, at, names_.size()});
    return keep_within_budget();
  }

  // Closes the outermost open directory when too many are open, recording its identity
  // so that it can be checked when it is reopened.
  Status keep_within_budget() {
    if (frames_.size() - first_open_ <= descriptor_budget) return Status();
    Frame& oldest = frames_[first_open_];
    struct stat st;
    if (::fstat(oldest.fd, &st) != 0) return SysError::os(errno);
    oldest.dev = st.st_dev;
    oldest.ino = st.st_ino;
    ::close(oldest.fd);
    oldest.fd = -1;
    ++first_open_;
    return Status();
  }

  // Reopens the current frame's parent if it was closed. It is reached through "..",
  // which is never a link, and must be the very directory that was closed: if the tree
  // was moved meanwhile, nothing more is deleted.
  Status reopen_parent() {
    const size_t index = frames_.size() - 1;
    if (index == 0 || frames_[index - 1].fd >= 0) return Status();
    Frame& parent = frames_[index - 1];
    const int fd = ::openat(frames_[index].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError::os(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return SysError::os(error);
    }
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      ::close(fd);
      return SysError::os(ESTALE);
    }
    parent.fd = fd;
    first_open_ = index - 1;
    return Status();
  }

  // Removes the current frame's directory, which was read to its end or is thought to be
  // empty. If it is not empty, it is read on, or read again from its start.
  Status remove_current() {
    Status reopened = reopen_parent();
    if (!reopened.ok()) return reopened;
    Frame& frame = frames_.back();
    const int parent = frames_.size() == 1 ? base_ : frames_[frames_.size() - 2].fd;
    if (::unlinkat(parent, names_.c_str() + frame.name_at, AT_REMOVEDIR) != 0) {
      const int error = errno;
      if (error == ENOTEMPTY || error == EEXIST) {
        frame.maybe_empty = false;
        if (frame.read_to_end) {
          if (++frame.relists > relist_limit) return SysError::os(error);
          if (::lseek(frame.fd, 0, SEEK_SET) < 0) return SysError::os(errno);
          frame.read_to_end = false;
        }
        return Status();
      }
      // Someone else removing it first is as good.
      if (error != ENOENT) return SysError::os(error);
    }
    ::close(frame.fd);
    names_.resize(frame.name_at);
    frames_.pop_back();
    return Status();
  }

  int base_;
  std::unique_ptr<char[]> batch_;
  std::vector<Frame> frames_;
  size_t first_open_ = 0;  // frames below this index are closed
  std::string names_;
};

}  // namespace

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
  Path parent = path;
  Result<Fd> dir = open_dir_path(parent.mutable_bytes(), O_RDONLY);
  if (!dir.ok()) return dir.error();
  return DirListing(std::make_unique<PosixListing>(std::move(parent), std::move(dir.value())));
}

Status remove_tree(const Path& path) {
  std::string_view p = path.bytes();
  if (p.find('\0') != std::string_view::npos) return nul_in_path();
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return SysError::os(ENOENT);
  if (p == "/") return SysError::os(EBUSY);

  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // rmdir refuses these too; refuse before anything inside is deleted.
  if (is_dot_or_dot_dot(name)) return SysError::os(EINVAL);

  Fd base;
  if (slash != std::string_view::npos) {
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
    Result<Fd> opened = open_dir_path(std::string(parent), O_PATH);
    if (!opened.ok()) return opened.error();
    base = std::move(opened.value());
  }
  TreeRemover remover(base.valid() ? base.get() : AT_FDCWD);
  return remover.run(name);
}

}  // namespace ts

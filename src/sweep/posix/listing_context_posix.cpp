// The chain of directories a walk holds on Linux; see listing_context_posix.h.

#include "sweep/posix/listing_context_posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "sweep/posix/listing_ahead_posix.h"

namespace ts {

namespace {

// How many held directories stay open at most. A small share of the descriptor limit, so
// that deletion, which draws on half of it, never runs short; at least the deepest one,
// which a target found by the last listing is deleted from.
std::size_t open_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 64;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 16, 1, 64);
}

SysError no_longer_held() {
  return SysError::fixed(ErrorKind::other, "the directory it was listed in is no longer held");
}

SysError cannot_be_reached() {
  return SysError::fixed(ErrorKind::other,
                         "the directory it was listed in was moved or replaced since");
}

constexpr int climb_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool same_file(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

// Where the kernel says an open directory is now, as the process sees the file system:
// the names from the top down as they are at this moment. Nothing where that cannot be
// read (no /proc, a path too long for one read).
std::optional<std::string> path_now(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(PATH_MAX, '\0');
  const ssize_t got = ::readlink(link, path.data(), path.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(got));
  return path;
}

// The name that a directory listed by path has in its parent: what follows the last
// separator, where child_path put it.
std::string_view own_name(const Path& path) {
  const std::string_view text = path.bytes();
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace

ListingContext::State::State() : max_open_(open_limit()) {}
ListingContext::State::~State() { ahead.reset(); }

SubDir::Parent ListingContext::State::next_slot(std::size_t depth) {
  // 0 is never given out: a default slot names nothing.
  static std::atomic<std::uint64_t> last_serial{0};
  return SubDir::Parent{depth, last_serial.fetch_add(1, std::memory_order_relaxed) + 1};
}

void ListingContext::State::release_all() {
  truncate(0);
  lost_ = 0;
  root_path_.reset();
}

void ListingContext::State::truncate(std::size_t size) {
  if (size >= held_.size()) return;
  if (defer_closes_) {
    std::lock_guard<engine::SpinLock> guard(released_lock_);
    for (std::size_t i = size; i < held_.size() && released_.size() < max_open_; ++i) {
      if (held_[i].fd) released_.push_back(std::move(held_[i].fd));
    }
    released_count_.store(released_.size(), std::memory_order_relaxed);
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(size), held_.end());
  first_open_ = std::min(first_open_, held_.size());
}

void ListingContext::State::defer_closes() { defer_closes_ = true; }

void ListingContext::State::close_released() {
  // Closing one takes about as long as looking one name up: a few of them wait, so that
  // this costs its caller one turn of the lock for several.
  if (released_count_.load(std::memory_order_relaxed) < 8) return;
  std::vector<SharedFd> closing;
  {
    std::lock_guard<engine::SpinLock> guard(released_lock_);
    closing.swap(released_);
    released_count_.store(0, std::memory_order_relaxed);
  }
}

Result<int> ListingContext::State::open_held(const SubDir::Parent& slot) {
  const std::size_t depth = slot.depth;
  if (depth >= held_.size() || held_[depth].serial != slot.serial) return no_longer_held();
  if (held_[depth].fd) {
    truncate(depth + 1);
    return held_[depth].fd->get();
  }
  // Closed for the budget: climb to it from the nearest open directory below it, which
  // lies deeper, the open ones being the deepest. Each step lets go of the directory it
  // climbed from, so no more are open than before.
  if (depth < lost_ || first_open_ >= held_.size()) {
    truncate(depth + 1);
    return reach_from_root(depth);
  }
  truncate(first_open_ + 1);
  for (std::size_t below = first_open_; below > depth; --below) {
    Held& above = held_[below - 1];
    // ".." is never a link; what it leads to must be the very directory closed.
    const int fd = ::openat(held_[below].fd->get(), "..", climb_flags);
    if (fd < 0 && is_resource_shortage(SysError::os(errno))) return SysError::os(errno);
    auto parent = std::make_shared<const posix_dir::Fd>(fd);
    struct stat st;
    const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && above.identified &&
                      same_file(st, above.dev, above.ino);
    held_.pop_back();
    first_open_ = held_.size();
    if (!same) {
      lost_ = below;
      truncate(depth + 1);
      return reach_from_root(depth);
    }
    above.fd = std::move(parent);
    first_open_ = below - 1;
  }
  return held_[depth].fd->get();
}

Status ListingContext::State::enter(const SubDir::Parent& slot,
                                    const std::optional<SubDir::Parent>& parent,
                                    const Path& path, SharedFd dir) {
  // A root is reached again by its whole text, any other by its one name.
  const std::string_view name = parent ? own_name(path) : path.bytes();
  if (parent) {
    if (parent->depth + 1 != slot.depth) return {};
    // Opening the parent lets go of everything deeper and keeps it open, so that the
    // chain's deepest directory is open whether or not this one is kept below it.
    Result<int> opened = open_held(*parent);
    if (!opened.ok()) {
      if (is_resource_shortage(opened.error())) return opened.error();
      return {};
    }
  } else {
    release_all();
    if (slot.depth != 0) return {};
    root_text_.assign(name);
  }
  if (!dir || !dir->valid()) return {};
  if (slot.depth == 0) root_path_ = path_now(dir->get());
  chain_path_.assign(path.bytes());
  held_.push_back(Held{std::move(dir), slot.serial, std::string(name), chain_path_.size()});
  while (held_.size() - first_open_ > max_open_) close_farthest();
  return {};
}

// The chain's directories above a moved one cannot be climbed to: they are reached from
// the root's text down, by their names, never following a link, each only if it is still
// the very directory that was held.
Result<int> ListingContext::State::reach_from_root(std::size_t depth) {
  if (depth >= held_.size()) return cannot_be_reached();
  posix_dir::Fd dir;
  for (std::size_t level = 0; level <= depth; ++level) {
    Held& held = held_[level];
    if (!held.identified) return cannot_be_reached();
    int fd = -1;
    if (level == 0) {
      Result<posix_dir::Fd> opened = posix_dir::open_dir_path(root_text_, O_RDONLY);
      if (!opened.ok()) {
        if (is_resource_shortage(opened.error())) return opened.error();
        return cannot_be_reached();
      }
      fd = opened.value().release();
    } else {
      fd = ::openat(dir.get(), held.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (is_resource_shortage(SysError::os(errno))) return SysError::os(errno);
        return cannot_be_reached();
      }
    }
    dir.reset(fd);
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || !same_file(st, held.dev, held.ino)) {
      return cannot_be_reached();
    }
  }
  truncate(depth + 1);
  held_[depth].fd = std::make_shared<const posix_dir::Fd>(std::move(dir));
  first_open_ = depth;
  lost_ = 0;
  return held_[depth].fd->get();
}

bool ListingContext::State::identify(Held& held, int fd) {
  if (held.identified) return true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  held.identified = true;
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  return true;
}

// Whether the kernel's path of the open directory in the slot is the root's followed by
// the names the chain found its directories under: then each of them is still the entry of
// its parent by that name, in one call. Anything else is looked at level by level.
bool ListingContext::State::path_as_found(const Held& held, std::size_t depth) const {
  if (!held.fd || !root_path_) return false;
  std::string expected = *root_path_;
  for (std::size_t level = 1; level <= depth; ++level) {
    if (expected.empty() || expected.back() != '/') expected.push_back('/');
    expected.append(held_[level].name);
  }
  const std::optional<std::string> now = path_now(held.fd->get());
  return now && *now == expected;
}

// Whether the names the chain found its directories under still lead from the root down to
// the directory at depth: looked up from the root, never through a link or across a mount
// point, as many names at once as one path holds, each stretch ending at the very
// directory held at its end. A directory has one parent, so a stretch that ends there
// passes only through the directories held above it, each the entry of its parent by its
// name. False where that cannot be told so; fails only for want of descriptors or memory.
Result<bool> ListingContext::State::names_lead_to(std::size_t depth) {
  if (depth == 0 || depth >= held_.size()) return false;
  const auto identity = [&](Held& held, struct stat& st) {
    if (held.fd) return ::fstat(held.fd->get(), &st) == 0;
    if (!held.identified) return false;
    st.st_dev = held.dev;
    st.st_ino = held.ino;
    return true;
  };
  posix_dir::Fd reached;
  int at = held_[0].fd ? held_[0].fd->get() : -1;
  if (at < 0) {
    Result<posix_dir::Fd> opened = posix_dir::open_dir_path(root_text_, O_PATH);
    if (!opened.ok()) {
      if (is_resource_shortage(opened.error())) return opened.error();
      return false;
    }
    struct stat now;
    struct stat held;
    reached = std::move(opened.value());
    if (::fstat(reached.get(), &now) != 0 || !identity(held_[0], held) ||
        !same_file(now, held.st_dev, held.st_ino)) {
      return false;
    }
    at = reached.get();
  }
  std::string names;
  for (std::size_t level = 1; level <= depth;) {
    names.clear();
    std::size_t end = level;
    while (end <= depth && names.size() + held_[end].name.size() + 1 < PATH_MAX) {
      if (!names.empty()) names.push_back('/');
      names.append(held_[end].name);
      ++end;
    }
    if (end == level) return false;  // one name longer than a path
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    posix_dir::Fd next(
        static_cast<int>(::syscall(SYS_openat2, at, names.c_str(), &how, sizeof how)));
    if (!next.valid()) {
      if (is_resource_shortage(SysError::os(errno))) return SysError::os(errno);
      return false;
    }
    struct stat now;
    struct stat held;
    if (::fstat(next.get(), &now) != 0 || !identity(held_[end - 1], held) ||
        !same_file(now, held.st_dev, held.st_ino)) {
      return false;
    }
    reached = std::move(next);
    at = reached.get();
    level = end;
  }
  return true;
}

Path ListingContext::State::path_of(const SubDir& dir) const {
  if (!dir.parent()) return Path(dir.name());
  const SubDir::Parent& slot = *dir.parent();
  if (slot.depth >= held_.size() || held_[slot.depth].serial != slot.serial) {
    return Path(dir.name());
  }
  return child_path(Path(std::string_view(chain_path_).substr(0, held_[slot.depth].path_end)),
                    dir.name());
}

Result<bool> ListingContext::State::in_place(const SubDir::Parent& slot) {
  if (slot.depth >= held_.size() || held_[slot.depth].serial != slot.serial ||
      slot.depth < lost_) {
    return false;
  }
  if (path_as_found(held_[slot.depth], slot.depth)) return true;
  const Result<bool> led = names_lead_to(slot.depth);
  if (!led.ok() || led.value()) return led;
  // From the slot up to the root, each directory looked up by its name in its parent, the
  // closed ones reached through ".." as open_held() reaches them, on descriptors of this
  // check's own.
  posix_dir::Fd climbed;  // the directory at depth when it is closed in the chain
  for (std::size_t depth = slot.depth; depth > 0; --depth) {
    Held& here = held_[depth];
    const int here_fd = here.fd ? here.fd->get() : climbed.get();
    if (here_fd < 0 || !identify(here, here_fd)) return false;
    Held& up = held_[depth - 1];
    posix_dir::Fd reached;
    bool up_in_place = true;
    if (!up.fd) {
      reached.reset(::openat(here_fd, "..", climb_flags));
      if (!reached.valid() && is_resource_shortage(SysError::os(errno))) {
        return SysError::os(errno);
      }
      struct stat st;
      up_in_place = reached.valid() && up.identified && ::fstat(reached.get(), &st) == 0 &&
                    same_file(st, up.dev, up.ino);
    }
    const int up_fd = up.fd ? up.fd->get() : reached.get();
    bool same = false;
    if (up_in_place) {
      struct stat st;
      if (::fstatat(up_fd, here.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        same = same_file(st, here.dev, here.ino);
      } else if (is_resource_shortage(SysError::os(errno))) {
        return SysError::os(errno);
      }
    }
    if (same) {
      climbed = std::move(reached);
      continue;
    }
    if (up_in_place) {
      // The parent is where it was and this one has left it: the parent becomes the
      // chain's deepest, open.
      truncate(depth);
      if (!up.fd) {
        up.fd = std::make_shared<const posix_dir::Fd>(std::move(reached));
        first_open_ = depth - 1;
      }
      return false;
    }
    // This one's parent is not the directory it was found in: what is above it is reached
    // from the root, if it is still there.
    truncate(depth);
    lost_ = depth;
    Result<int> above = reach_from_root(depth - 1);
    if (!above.ok() && is_resource_shortage(above.error())) return above.error();
    return false;
  }
  return true;
}

Result<bool> ListingContext::State::below_root(const SubDir::Parent& slot) {
  if (slot.depth >= held_.size() || held_[slot.depth].serial != slot.serial ||
      !held_[slot.depth].fd) {
    return false;
  }
  if (path_as_found(held_[slot.depth], slot.depth)) return true;
  const Result<bool> led = names_lead_to(slot.depth);
  if (!led.ok() || led.value()) return led;
  Held& root = held_[0];
  if (!root.identified && !(root.fd && identify(root, root.fd->get()))) return false;
  posix_dir::Fd climbed;
  int dir = held_[slot.depth].fd->get();
  struct stat st;
  if (::fstat(dir, &st) != 0) return false;
  // ".." of a file system's top leads to itself, so the climb ends there at the latest.
  for (;;) {
    if (same_file(st, root.dev, root.ino)) return true;
    posix_dir::Fd up(::openat(dir, "..", climb_flags));
    if (!up.valid()) {
      if (is_resource_shortage(SysError::os(errno))) return SysError::os(errno);
      return false;
    }
    struct stat up_st;
    if (::fstat(up.get(), &up_st) != 0) return false;
    if (same_file(up_st, st.st_dev, st.st_ino)) return false;
    climbed = std::move(up);
    dir = climbed.get();
    st = up_st;
  }
}

// Records the identity of the farthest open directory, if not known yet, and closes it.
// One whose identity cannot be recorded could never be checked, so it is lost at once.
void ListingContext::State::close_farthest() {
  Held& far = held_[first_open_];
  if (!identify(far, far.fd->get())) lost_ = first_open_ + 1;
  far.fd.reset();
  ++first_open_;
}

Result<SubDir> sub_dir_to_delete_in(int dir, const DirEntry& entry, const SubDir::Parent& slot) {
  struct stat st;
  if (::fstatat(dir, entry.name().data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError::os(errno);
  }
  if (!S_ISDIR(st.st_mode)) return SysError::os(ENOTDIR);
  return SubDir(entry.name(), slot,
                SubDir::Identity{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)});
}

Result<posix_dir::Fd> open_listed(const SubDir& dir, ListingContext::State& context) {
  if (!dir.parent()) return posix_dir::open_dir_path(dir.name(), O_RDONLY);
  const std::string_view name = dir.name();
  if (name.empty() || posix_dir::is_dot_or_dot_dot(name)) return SysError::os(EINVAL);
  Result<int> parent = context.open_held(*dir.parent());
  if (!parent.ok()) return parent.error();
  const int fd =
      ::openat(parent.value(), name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError::os(errno);
  return posix_dir::Fd(fd);
}

}  // namespace ts

// The chain of directories a walk holds on Linux; see listing_context_posix.h.

#include "sweep/listing_context_posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "sweep/listing_ahead_posix.h"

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

}  // namespace

ListingContext::State::State() : max_open_(open_limit()) {}
ListingContext::State::~State() { ahead.reset(); }

SubDir::Parent ListingContext::State::next_slot(std::size_t depth) {
  // 0 is never given out: a default slot names nothing.
  static std::atomic<std::uint64_t> last_serial{0};
  return SubDir::Parent{depth, last_serial.fetch_add(1, std::memory_order_relaxed) + 1};
}

void ListingContext::State::release_all() {
  std::lock_guard<posix_pool::SpinLock> guard(lock_);
  truncate(0);
  lost_ = 0;
}


SharedFd ListingContext::State::held_open(std::size_t depth, std::uint64_t serial) {
  std::lock_guard<posix_pool::SpinLock> guard(lock_);
  if (depth >= held_.size() || held_[depth].serial != serial) return {};
  return held_[depth].fd;
}

void ListingContext::State::truncate(std::size_t size) {
  if (size >= held_.size()) return;
  if (defer_closes_) {
    for (std::size_t i = size; i < held_.size() && released_.size() < max_open_; ++i) {
      if (held_[i].fd) released_.push_back(std::move(held_[i].fd));
    }
    released_count_.store(released_.size(), std::memory_order_relaxed);
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(size), held_.end());
  first_open_ = std::min(first_open_, held_.size());
}

void ListingContext::State::defer_closes() {
  std::lock_guard<posix_pool::SpinLock> guard(lock_);
  defer_closes_ = true;
}

void ListingContext::State::close_released() {
  // Closing one takes about as long as looking one name up: a few of them wait, so that
  // this costs its caller one turn of the lock for several.
  if (released_count_.load(std::memory_order_relaxed) < 8) return;
  std::vector<SharedFd> closing;
  {
    std::lock_guard<posix_pool::SpinLock> guard(lock_);
    closing.swap(released_);
    released_count_.store(0, std::memory_order_relaxed);
  }
}

Result<int> ListingContext::State::open_held(const SubDir::Parent& slot) {
  std::lock_guard<posix_pool::SpinLock> guard(lock_);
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
    return cannot_be_reached();
  }
  truncate(first_open_ + 1);
  for (std::size_t below = first_open_; below > depth; --below) {
    Held& above = held_[below - 1];
    // ".." is never a link; what it leads to must be the very directory closed.
    const int fd = ::openat(held_[below].fd->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto parent = std::make_shared<const posix_dir::Fd>(fd);
    struct stat st;
    const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && above.identified &&
                      st.st_dev == above.dev && st.st_ino == above.ino;
    held_.pop_back();
    first_open_ = held_.size();
    if (!same) {
      lost_ = below;
      truncate(depth + 1);
      return cannot_be_reached();
    }
    above.fd = std::move(parent);
    first_open_ = below - 1;
  }
  return held_[depth].fd->get();
}

void ListingContext::State::keep(const SubDir::Parent& slot,
                                 const std::optional<SubDir::Parent>& parent, SharedFd dir) {
  std::lock_guard<posix_pool::SpinLock> guard(lock_);
  keep_held(slot, parent, std::move(dir));
}

void ListingContext::State::leave_and_keep(const SubDir::Parent& slot,
                                           const std::optional<SubDir::Parent>& parent,
                                           SharedFd dir) {
  std::lock_guard<posix_pool::SpinLock> guard(lock_);
  truncate(slot.depth);
  if (dir) keep_held(slot, parent, std::move(dir));
}

void ListingContext::State::keep_held(const SubDir::Parent& slot,
                                      const std::optional<SubDir::Parent>& parent,
                                      SharedFd dir) {
  if (slot.depth != held_.size() || !dir || !dir->valid()) return;
  const bool below_parent = parent ? parent->depth + 1 == slot.depth &&
                                         held_[parent->depth].serial == parent->serial
                                   : slot.depth == 0;
  if (!below_parent) return;
  held_.push_back(Held{std::move(dir), slot.serial});
  while (held_.size() - first_open_ > max_open_) close_farthest();
}

// Records the identity of the farthest open directory, if not known yet, and closes it.
// One whose identity cannot be recorded could never be checked, so it is lost at once.
void ListingContext::State::close_farthest() {
  Held& far = held_[first_open_];
  if (!far.identified) {
    struct stat st;
    if (::fstat(far.fd->get(), &st) == 0) {
      far.identified = true;
      far.dev = st.st_dev;
      far.ino = st.st_ino;
    } else {
      lost_ = first_open_ + 1;
    }
  }
  far.fd.reset();
  ++first_open_;
}

Result<posix_dir::Fd> open_listed(const SubDir& dir, ListingContext::State& context) {
  if (!dir.parent()) return posix_dir::open_dir_path(std::string(dir.path().bytes()), O_RDONLY);
  const std::string_view name = own_name(dir.path());
  if (name.empty() || posix_dir::is_dot_or_dot_dot(name)) return SysError::os(EINVAL);
  Result<int> parent = context.open_held(*dir.parent());
  if (!parent.ok()) return parent.error();
  const int fd =
      ::openat(parent.value(), name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError::os(errno);
  return posix_dir::Fd(fd);
}

std::string_view own_name(const Path& path) {
  const std::string_view text = path.bytes();
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

ListingContext::ListingContext() : state_(std::make_unique<State>()) {}
ListingContext::~ListingContext() = default;

}  // namespace ts

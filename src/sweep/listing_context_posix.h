#pragma once
// What a walk on Linux holds: the State behind ListingContext, shared by the listing
// (fs_posix.cpp) and the deletion of a target (remove_tree_posix.cpp).
//
// A walk is depth-first, so when it lists a directory, the directories it holds deeper
// than that directory's parent serve no later listing and are let go. What it holds is
// therefore one chain of ancestors, one slot per depth; a SubDir names its parent by the
// slot's depth and the serial the slot was given, so that a slot given to another
// directory since is known to be stale. Only the deepest directories of the chain are
// kept open, as many as a share of the descriptor limit allows. Before a farther one is
// closed, its device and inode are recorded; it is opened again through ".." from the
// nearest open directory below it, and only if it is the same directory still. One that
// cannot be reached so (a directory below it was moved away, or it is gone) is never
// opened by its path instead: it and every directory above it are lost to the walk.
//
// Nothing here builds or keeps a path: a held directory costs a few words whatever its
// depth.
//
// Listings read ahead of the walk (listing_ahead_posix.h) open directories below held
// ones from other threads, so the chain is guarded by a lock, and a held descriptor is
// shared: one that the chain lets go of is closed once the last listing that opens
// below it is done with it.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "sweep/dir_fd_posix.h"
#include "sweep/fs.h"
#include "sweep/pool_posix.h"

namespace ts {

class ReadAhead;

using SharedFd = std::shared_ptr<const posix_dir::Fd>;

class ListingContext::State {
 public:
  State();
  ~State();

  // Lets go of everything held: a root is listed.
  void release_all();


  // The held directory in the slot while it is open, from any thread; nothing otherwise.
  SharedFd held_open(std::size_t depth, std::uint64_t serial);

  // The open descriptor of the directory held in the slot, opened again if it was closed;
  // fails when the slot holds another directory by now, or the directory cannot be
  // reached any more. Lets go of every directory held deeper.
  Result<int> open_held(const SubDir::Parent& slot);

  // The slot that a directory listed at this depth will be kept in. Its serial is unique
  // in the process, so that a SubDir of one walk never passes for one of another.
  static SubDir::Parent next_slot(std::size_t depth);

  // Keeps a listed directory in its slot for the listings and deletions below it, unless
  // the chain changed since its listing started (another directory took that depth, or
  // its parent, given as the parent's slot, is no longer held); then dir is closed.
  void keep(const SubDir::Parent& slot, const std::optional<SubDir::Parent>& parent,
            SharedFd dir);

  // Lets go of the directories held at the slot's depth and deeper (one at that depth is
  // listed), then keeps dir there as keep() does, if there is one, at once.
  void leave_and_keep(const SubDir::Parent& slot, const std::optional<SubDir::Parent>& parent,
                      SharedFd dir);

  // From now on, directories let go of are closed by close_released(), called by helpers,
  // rather than by the walk that lets go of them; at most as many wait as the chain may
  // keep open, any beyond are closed at once.
  void defer_closes();
  // Closes the directories let go of since the last call, once there are a few.
  void close_released();

  // The listings read ahead of this walk, once a walk with a rule started and read-ahead
  // pays; destroyed before the chain, which its listings open below.
  std::unique_ptr<ReadAhead> ahead;

 private:
  struct Held {
    SharedFd fd;  // none while the budget is spent
    std::uint64_t serial;
    bool identified = false;  // dev and ino recorded
    dev_t dev = 0;
    ino_t ino = 0;
  };

  void truncate(std::size_t size);
  void keep_held(const SubDir::Parent& slot, const std::optional<SubDir::Parent>& parent,
                 SharedFd dir);
  void close_farthest();

  const std::size_t max_open_;
  posix_pool::SpinLock lock_;  // for what follows
  std::vector<Held> held_;   // by depth, each the parent of the next
  std::size_t first_open_ = 0;  // those from here on are open, those before closed
  std::size_t lost_ = 0;        // those before this one cannot be reached any more
  bool defer_closes_ = false;
  std::vector<SharedFd> released_;
  std::atomic<std::size_t> released_count_{0};
};

// The name that a SubDir below a held parent has in it: what follows the last separator
// of its path, where child_path put it. It ends its Path's string, and so is a C string.
std::string_view own_name(const Path& path);

// Opens a directory of a walk to be listed: a root by its text, links and all, as the
// user gave it; any other by its one name below its held parent, never following a link.
Result<posix_dir::Fd> open_listed(const SubDir& dir, ListingContext::State& context);

}  // namespace ts

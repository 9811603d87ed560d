#pragma once
// What a walk on Linux holds: the State behind ListingContext, shared by the listing
// (fs_posix.cpp), the listings read ahead (listing_ahead_posix.h) and the deletion of a
// target (remove_tree_posix.cpp).
//
// A walk is depth-first, so the directories it holds are one chain of ancestors of the
// directory it lists, one slot per depth; a SubDir names its parent by the slot's depth
// and the serial the slot was given, so that a slot given to another directory since is
// known to be stale. The chain is the walk's alone: only the walk's own steps change it
// (opening a held directory, entering a directory whose listing it has taken), on the
// walk's thread, the same with read-ahead as without. Listings read ahead never touch it:
// they borrow their parent's descriptor and hand back a finished listing.
//
// Only the deepest directories of the chain are kept open, as many as a share of the
// descriptor limit allows, and the deepest is always open. Before a farther one is closed,
// its device and inode are recorded; it is opened again through ".." from the nearest
// open directory below it, and only if it is the same directory still. One that cannot be
// reached so (a directory below it was moved away, or it is gone) is reached from the
// root's text down instead, by the names the chain holds, never following a link, and only
// if each directory on the way is still the one held; otherwise it is lost to the walk.
//
// Before a target is announced, in_place() confirms that each directory of the chain down
// to the target's parent is still the entry of its parent by the name it was found under:
// in one call where the kernel's path of the parent's descriptor is the root's followed by
// those names; else by looking the names up from the root, as many at once as a path
// holds, each stretch ending at the directory held there, so that a chain deeper than a
// path costs a lookup per few thousand levels; level by level where neither can tell.
// Where one is not, it and everything below it have left the root: the chain lets go of
// them, and every SubDir found below them is stale from then on.
//
// A held directory costs its descriptor, its name and a few words whatever its depth; its
// path is the start of the deepest one's, kept once for the whole chain.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/fs.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/engine/pool.h"

namespace ts {

struct PosixLister;
namespace engine {
template <class System>
class ReadAhead;
}  // namespace engine

using SharedFd = std::shared_ptr<const posix_dir::Fd>;

class ListingContext::State {
 public:
  State();
  ~State();

  // Lets go of everything held: a root is listed.
  void release_all();

  // The open descriptor of the directory held in the slot, opened again if it was closed;
  // fails when the slot holds another directory by now, or the directory cannot be
  // reached any more. Lets go of every directory held deeper.
  Result<int> open_held(const SubDir::Parent& slot);

  // The slot that a directory listed at this depth will be kept in. Its serial is unique
  // in the process, so that a SubDir of one walk never passes for one of another.
  static SubDir::Parent next_slot(std::size_t depth);

  // The walk has taken the listing of the directory at path (as path_of builds it), found
  // in parent (nothing for a root), which goes into slot: lets go of what is held at that
  // depth and deeper, and holds dir there if there is one (a directory without
  // sub-directories has none). Its parent stays reachable. A slot whose parent is no longer
  // held is not kept. Fails only for want of descriptors or memory.
  Status enter(const SubDir::Parent& slot, const std::optional<SubDir::Parent>& parent,
               const Path& path, SharedFd dir);

  // The path of a directory found below a held one: the path its parent was listed by
  // followed by its name; see path_of in fs.h.
  Path path_of(const SubDir& dir) const;

  // Whether every directory of the chain down to the one in slot is still where it was
  // found; see above. Fails only for want of descriptors or memory.
  Result<bool> in_place(const SubDir::Parent& slot);
  // Whether the directory held open in the slot is still below the root, under whatever
  // names, as a climb through ".." finds; changes nothing held.
  Result<bool> below_root(const SubDir::Parent& slot);

  // From now on, directories let go of are closed by close_released(), called by helpers,
  // rather than by the walk that lets go of them; at most as many wait as the chain may
  // keep open, any beyond are closed at once.
  void defer_closes();
  // Closes the directories let go of since the last call, once there are a few; from any
  // thread.
  void close_released();

  // The listings read ahead of this walk, once a walk with a rule started and read-ahead
  // pays; destroyed before the chain.
  std::unique_ptr<engine::ReadAhead<PosixLister>> ahead;

 private:
  struct Held {
    SharedFd fd;  // none while the budget is spent
    std::uint64_t serial;
    std::string name;  // in its parent
    std::size_t path_end = 0;  // its path is the first this many bytes of chain_path_
    bool identified = false;  // dev and ino recorded
    dev_t dev = 0;
    ino_t ino = 0;
  };

  void truncate(std::size_t size);
  bool identify(Held& held, int fd);
  bool path_as_found(const Held& held, std::size_t depth) const;
  Result<bool> names_lead_to(std::size_t depth);
  Result<int> reach_from_root(std::size_t depth);
  void close_farthest();

  const std::size_t max_open_;
  std::vector<Held> held_;      // by depth, each the parent of the next
  std::size_t first_open_ = 0;  // those from here on are open, those before closed
  std::size_t lost_ = 0;        // those before this one cannot be climbed to any more
  std::string root_text_;       // as the user gave it
  // The path the deepest directory entered was listed by: that of every held directory
  // begins it, since a child's path is its parent's with a name added.
  std::string chain_path_;
  std::optional<std::string> root_path_;  // where the kernel said the root was, when held

  // Directories let go of, waiting for a helper to close them.
  bool defer_closes_ = false;
  engine::SpinLock released_lock_;  // for released_
  std::vector<SharedFd> released_;
  std::atomic<std::size_t> released_count_{0};
};

// The entry that a listing of the open directory dir has just delivered, as a SubDir to
// be deleted, with what it is now; fails when it is no longer a real directory. The
// entry's name is a C string, as listings keep it.
Result<SubDir> sub_dir_to_delete_in(int dir, const DirEntry& entry, const SubDir::Parent& slot);

// Opens a directory of a walk to be listed: a root by its text, links and all, as the
// user gave it; any other by its one name below its held parent, never following a link.
Result<posix_dir::Fd> open_listed(const SubDir& dir, ListingContext::State& context);

}  // namespace ts

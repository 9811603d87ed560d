#pragma once
// What a walk's ListingContext holds on Windows: a chain of open directory handles, one
// per depth below the root, each held directory the parent of the one after it. A
// directory is held from its listing on while a SubDir that names it as parent may still
// be listed or deleted; a SubDir's Parent is its slot here, by depth and by a serial
// number that no other held directory ever had, so a slot that has since been given to
// another directory is told apart. The walk is depth-first, so when a directory is put at
// a depth, whatever was held at that depth or deeper has nothing pending any more and is
// closed. Only handles are kept, no paths: memory grows with the depth alone.
//
// Internal to the Windows sources; list_dir_windows.cpp defines it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sweep/fs.h"
#include "sweep/result.h"
#include "sweep/win32.h"

namespace ts {

class ListingContext::State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Takes over an open directory handle at depth (0 for a root), closing what was held
  // at that depth and deeper; depth may be at most the number of directories held.
  SubDir::Parent hold(std::size_t depth, HANDLE dir);

  // The handle held in a slot; fails with ERROR_INVALID_HANDLE once the slot holds
  // another directory or none.
  Result<HANDLE> held(const SubDir::Parent& slot) const;

  // Closes the directory in a slot and everything held deeper, if it is still held.
  void release(const SubDir::Parent& slot);

 private:
  struct Held {
    HANDLE dir;
    std::uint64_t serial;
  };

  void close_from(std::size_t depth);

  std::vector<Held> chain_;
};

}  // namespace ts

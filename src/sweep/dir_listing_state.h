#pragma once
// What a DirListing holds: each platform's listing derives from DirListing::State and
// answers next() by the contract of sweep/fs.h. DirListing's own members are shared by
// all platforms and reach the platform's listing only through this interface.

#include "sweep/fs.h"

namespace ts {

class DirListing::State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  virtual ~State() = default;

  // The next entry, a failed read or the end; once it has answered with the end, it
  // only answers with the end.
  virtual ListItem next() = 0;

  // The entry next() last delivered, as a SubDir; see DirListing.
  virtual SubDir sub_dir(const DirEntry& entry) = 0;
  virtual Result<SubDir> sub_dir_to_delete(const DirEntry& entry) = 0;
};

}  // namespace ts

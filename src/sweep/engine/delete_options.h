#pragma once
// How one tree deletion shares its work out, on any system, and for tests what the
// helpers took of such deletions.

#include <cstdint>

namespace ts::engine {

struct DeleteOptions {
  // Threads that delete at once, the caller's included; 1 deletes on the caller's alone.
  unsigned threads = 1;
  // Hand out work as soon as it is found, as if every other thread waited for some, so
  // that small trees are shared out too.
  bool split_eagerly = false;
};

// For tests: the tasks the pool's helpers have taken from removals in this process so far,
// handed-out sub-directories and shares of other entries apart.
struct HelpersTook {
  std::uint64_t dirs = 0;
  std::uint64_t file_shares = 0;
};
HelpersTook helpers_took();

}  // namespace ts::engine

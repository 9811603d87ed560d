#pragma once
// Internals of the Linux remove_tree that its tests need to reach; not part of the sweep's
// interface, and included only by remove_tree_posix.cpp and its tests.
//
// remove_tree deletes with up to machine_threads() threads: the caller's own and helpers
// from a pool that is started by the first call that may use more than one thread and
// then waits, idle, for the next call. Helpers take whole sub-directories, each opened
// relative to its parent's descriptor without following a link, or shares of a wide
// directory's other entries, each unlinked relative to that directory. A directory is removed
// only after every sub-directory handed out from it is gone. The first failure wins: no
// thread takes more work once it is known, and the call returns only after every helper
// has handed back what it held. Descriptors are shared out under one budget drawn from
// the process's limit, so the number of helpers does not change how many can be open.

#include <cstddef>

#include "sweep/path.h"
#include "sweep/result.h"

namespace ts::posix_delete {

struct Options {
  // Threads that delete at once, the caller's included; 1 deletes on the caller's alone.
  unsigned threads = 1;
  // Hand out every sub-directory but one as soon as it is found, even when no helper is
  // waiting for work, so that small trees are shared out too.
  bool split_eagerly = false;
};

// The processors this process may run on, at most the number past which more threads
// stopped paying when measured.
unsigned machine_threads();

Status remove_tree(const Path& path, const Options& options);

// Helper threads started so far in this process.
std::size_t pool_size();

}  // namespace ts::posix_delete

#pragma once
// Internals of the Linux remove_tree that its tests need to reach; not part of the sweep's
// interface, and included only by the Linux deletion's files and their tests.
//
// remove_tree deletes with up to machine_threads() threads (engine/pool.h): the caller's
// own and helpers from a pool that is started by the first call that may use more than
// one thread and then waits, idle, for the next call. Helpers take whole sub-directories,
// each opened relative to its parent's descriptor without following a link, or shares of
// a wide directory's other entries, each unlinked relative to that directory. A directory
// is removed only after every sub-directory handed out from it is gone. The first failure
// wins: no thread takes more work once it is known, and the call returns only after every
// helper has handed back what it held. Descriptors are shared out under one budget drawn
// from the process's limit, so the number of helpers does not change how many can be
// open.
//
// A failed removal tells which entry refused, as a path relative to the target. Nothing
// of that path is built unless the removal fails: each thread knows the names of the
// directories it is inside, and only after a failure do the directories that were handed
// out learn the names that lead to them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sweep/engine/delete_options.h"
#include "sweep/path.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/result.h"

namespace ts::posix_delete {

using Options = engine::DeleteOptions;

// Why a removal failed: the error, and the entry that refused as a path relative to the
// target, empty for the target itself.
struct Refusal {
  SysError error;
  std::string below;
};

using Removal = Result<void, Refusal>;

// Deletes the directory path names; the path's parent is opened by its text.
Removal remove_tree(const Path& path, const Options& options);

// Deletes target, an open directory that is the entry name in the directory parent, and
// takes target over; parent stays the caller's.
Removal remove_open(int parent, std::string_view name, posix_dir::Fd target,
                    const Options& options);

// Helper threads started so far in this process.
std::size_t pool_size();

using engine::helpers_took;
using engine::HelpersTook;

}  // namespace ts::posix_delete

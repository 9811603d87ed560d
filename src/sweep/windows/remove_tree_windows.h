#pragma once
// Internals of the Windows remove_tree that its tests need to reach; not part of the
// sweep's interface, and included only by the Windows deletion's file and its tests.
//
// remove_tree deletes with up to options.threads threads (engine/pool.h), the caller's own
// and helpers from the process's pool. Helpers take whole sub-directories, each opened
// by name relative to its parent's held handle, as itself and never through a link or
// junction, or shares of a wide directory's other entries, each deleted relative to that
// directory. A directory is deleted only after everything handed out from it is gone.
// Each thread waits for the holders it meets itself, so a held entry in one sub-tree
// keeps no other thread from its work. The first failure wins: no thread takes more work
// once it is known, and the call returns only after every helper has handed back what it
// held, with the cause and the path of the entry that refused. A failure for want of
// handles or memory on several threads may be the others' doing: the call then walks what
// is left once more on the caller's thread alone, whose result stands.
//
// With one thread, the call makes the same system calls, in the same order, as it always
// did: nothing is handed out, and no helper is started.

#include <cstddef>

#include "sweep/engine/delete_options.h"
#include "sweep/fs.h"
#include "sweep/path.h"

namespace ts::windows_delete {

// Deletes the directory path names, as ts::remove_tree does, on options.threads threads.
RemovalStatus remove_tree(const Path& path, const engine::DeleteOptions& options);

// Helper threads started so far in this process.
std::size_t pool_size();

using engine::helpers_took;
using engine::HelpersTook;

}  // namespace ts::windows_delete

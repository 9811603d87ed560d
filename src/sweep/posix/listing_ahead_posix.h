#pragma once
// Listings read ahead of a walk on Linux: the engine's read-ahead (engine/read_ahead.h) on
// this system's calls. A directory is opened below its parent's descriptor by one name,
// never following a link, and read in batches of records; a record of unknown type is
// looked up without following. The window is drawn from a quarter of the descriptor
// limit, beside the half that deletion draws on and the walk's own chain. Whether the
// machine has processors to spare comes from /proc/loadavg, and whether a listing waited
// on the file system from the kernel's count of the thread's voluntary sleeps.

#include <optional>
#include <string>

#include "sweep/engine/read_ahead.h"
#include "sweep/fs.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/posix/listing_context_posix.h"

namespace ts {

// This system's calls, as the engine's read-ahead asks for them.
struct PosixLister {
  using Dir = posix_dir::Fd;
  using Context = ListingContext::State;

  // The threads the system has ready to run, as /proc/loadavg tells it.
  class Load {
   public:
    explicit Load(bool counted);
    std::optional<long> runnable() const;

   private:
    posix_dir::Fd loadavg_;
  };

  static long processors();
  static std::optional<long> own_sleeps();
  static Result<Dir> open_below(const Dir& parent, const std::string& name);
  static Result<Dir> open_listed(const SubDir& dir, Context& context);
  static engine::Recorded<Dir> record(Dir dir, const WalkRule& rule);
  static Result<SubDir> sub_dir_to_delete(const Dir* dir, const DirEntry& entry,
                                          const SubDir::Parent& slot);
};

using ReadAheadSettings = engine::ReadAheadSettings;
using ReadAhead = engine::ReadAhead<PosixLister>;
using engine::force_read_ahead;
using engine::reset_read_ahead;

// What this process reads ahead with: nothing on one processor, or when the descriptor
// limit leaves too little room.
std::optional<ReadAheadSettings> read_ahead_settings();

}  // namespace ts

extern template class ts::engine::ReadAhead<ts::PosixLister>;

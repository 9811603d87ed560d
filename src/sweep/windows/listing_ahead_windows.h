#pragma once
// Listings read ahead of a walk on Windows: the engine's read-ahead (engine/read_ahead.h)
// on this system's calls. A helper opens a directory by its one name relative to its
// parent's handle, as itself, never through a link or junction, and refuses one that is
// no real directory by now, as the walk's own open does; it reads the records in the
// class the volume serves, each type from its record alone. A cloud placeholder that is
// not all there is never opened ahead: the walk comes to it and lists it as empty, as
// alone. Windows tells neither how often a thread slept nor how many threads wait for a
// processor, so listings are never taken to wait on the file system and the load is not
// looked at; the window is the engine's largest, as a process's handles are not counted
// against a small limit.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sweep/engine/read_ahead.h"
#include "sweep/fs.h"
#include "sweep/windows/listing_context_windows.h"

namespace ts {

// This system's calls, as the engine's read-ahead asks for them.
struct WindowsLister {
  using Dir = OpenDir;
  using Context = ListingContext::State;

  class Load {
   public:
    explicit Load(bool) {}
    std::optional<long> runnable() const { return std::nullopt; }
  };

  static long processors();
  static std::optional<long> own_sleeps() { return std::nullopt; }
  static Result<Dir> open_below(const Dir& parent, const std::string& name);
  static Result<Dir> open_listed(const SubDir& dir, Context& context);
  static engine::Recorded<Dir> record(Dir dir, const WalkRule& rule);
  static Result<SubDir> sub_dir_to_delete(const Dir* dir, const DirEntry& entry,
                                          const SubDir::Parent& slot);
  static Status enter(Context& context, const SubDir::Parent& slot, const SubDir& dir,
                      const Path& path, std::shared_ptr<const Dir> held) {
    return context.enter(slot, dir, path, std::move(held));
  }
  static void leave_unlisted(Context& context, const SubDir::Parent& slot,
                             std::string_view name) {
    context.leave_unlisted(slot, name);
  }
};

using WindowsReadAhead = engine::ReadAhead<WindowsLister>;

// What this process reads ahead with: nothing on one processor.
std::optional<engine::ReadAheadSettings> read_ahead_settings();

}  // namespace ts

extern template class ts::engine::ReadAhead<ts::WindowsLister>;

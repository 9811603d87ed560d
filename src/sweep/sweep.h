#pragma once
// The sweep of one root: a depth-first walk with an explicit stack that finds every
// directory holding an entry named "Cargo.toml" and a real sub-directory named "target",
// announces that "target" directory and deletes it. Directories that cannot be listed and
// entries that cannot be read are stepped over silently, unless the process ran short of
// descriptors or memory: that ends the sweep with a ShortageError. The first failed
// deletion ends the sweep with a RemovalError; a failed announcement ends it before the
// deletion. A target whose directory has left the root since it was found (moved away
// with one of its ancestors) is stepped over, never announced.
// Nothing the sweep creates outlives the call.

#include <variant>

#include "quote/text_sink.h"
#include "sweep/fs.h"
#include "sweep/path.h"

namespace ts {

// Receives one announcement per directory, before that directory's deletion starts.
class Announcer {
 public:
  // Returns false when the line could not be written whole; the sink behind it keeps
  // the reason.
  virtual bool announce(const Path& dir) = 0;

 protected:
  ~Announcer() = default;
};

// The line for one directory: its display form and a line feed.
bool write_announcement(const Path& dir, TextSink& sink);

// The directory that could not be deleted, and why: the platform's error and the entry
// beneath it (or the directory itself) that refused.
class RemovalError {
 public:
  RemovalError(Path dir, RemovalFailure cause) : dir_(std::move(dir)), cause_(std::move(cause)) {}
  const Path& path() const { return dir_; }
  const RemovalFailure& cause() const { return cause_; }
  // "Failed to remove directory: ", the display form, and a line feed.
  bool write_text(TextSink& sink) const;

 private:
  Path dir_;
  RemovalFailure cause_;
};

// A directory could not be opened or read for want of descriptors or memory; what lies
// beneath it was not seen, so the sweep stops.
class ShortageError {
 public:
  ShortageError(Path dir, SysError cause) : dir_(std::move(dir)), cause_(cause) {}
  const Path& path() const { return dir_; }
  const SysError& cause() const { return cause_; }
  // "Failed to read directory: ", the display form, and a line feed.
  bool write_text(TextSink& sink) const;

 private:
  Path dir_;
  SysError cause_;
};

struct SweepDone {};
// The announcement of a directory could not be written; it was not deleted.
struct AnnouncementFailed {};

using SweepResult = std::variant<SweepDone, RemovalError, AnnouncementFailed, ShortageError>;

SweepResult sweep(Path root, Announcer& out);

}  // namespace ts

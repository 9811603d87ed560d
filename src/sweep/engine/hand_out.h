#pragma once
// How a deletion's walk shares out what it holds, on any system; used by each system's
// remove_tree, whose walks keep a stack of frames, one for each directory they are inside.
//
// A walk hands whole sub-directories to threads that look for work, from the shallowest
// frames that have any queued: a directory the walk is inside gives away all it has
// queued, divided among the takers, and the directory it is about to enter keeps a part
// for it. A batch of other entries gives away shares of what the walk has not deleted yet,
// one to each thread that looks for work, as long as each share and the walk's own part
// stay worth a hand-out. After a failure, each anchor a walk holds learns where it lies.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sweep/engine/delete_sharing.h"

namespace ts::engine {

// Entries other than directories handed out together to a thread that looks for work:
// at most so many, and fewer only while many threads look for work.
constexpr std::size_t files_per_share = 12;
constexpr std::size_t min_files_per_share = 4;

// Deletions between two looks for threads without work while a batch is deleted.
constexpr std::size_t files_between_looks = 4;

// Of the `pending` sub-directories queued in a frame, how many go to how many tasks, when
// `wanted` threads look for work; innermost: the frame the walk is about to enter, which
// keeps a part.
struct DirHandOut {
  std::size_t count;
  std::size_t tasks;
};
inline DirHandOut dirs_to_hand_out(std::size_t pending, std::size_t wanted, bool innermost) {
  const std::size_t parts = std::min(innermost ? wanted + 1 : wanted, pending);
  return DirHandOut{innermost ? pending - pending / parts : pending, innermost ? parts - 1 : parts};
}

// How many of a hand-out's names its task number `task` takes: spread evenly, the first
// tasks take one more while the rest does not divide.
inline std::size_t names_of_task(const DirHandOut& out, std::size_t task) {
  return out.count / out.tasks + (task < out.count % out.tasks ? 1 : 0);
}

// Shares of the `left` entries a walk has still to delete in a batch, when `wanted` threads
// look for work: so many shares of so many entries each, taken from the end; none when
// too few are left to share.
struct FileHandOut {
  std::size_t share;
  std::size_t shares;
};
inline std::optional<FileHandOut> files_to_hand_out(std::size_t left, std::size_t wanted) {
  if (wanted == 0 || left < 2 * min_files_per_share) return std::nullopt;
  const std::size_t share = std::clamp(left / (wanted + 1), min_files_per_share, files_per_share);
  return FileHandOut{share, std::min(wanted, left / share - 1)};
}

// After a failure: tells each anchor of a walk's frames where it lies, below the nearest
// anchored frame beneath it or below the directory the walk started from (a borrowed
// anchor's, or the top's). path_of(from, to) joins the names of frames from..to.
template <class Frame, class PathOf>
void place_anchors(const std::vector<Frame>& frames, Anchor& root, PathOf path_of) {
  if (frames.empty()) return;
  Anchor* beneath = frames[0].borrowed;
  std::size_t from = 1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Anchor* anchor = frames[i].anchor;
    if (anchor == nullptr) continue;
    if (i == 0) {
      anchor->parent = &root;  // the top's own
    } else {
      anchor->parent = beneath;
      anchor->name = path_of(from, i);
    }
    beneath = anchor;
    from = i + 1;
  }
}

}  // namespace ts::engine

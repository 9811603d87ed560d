#pragma once
// Trees for a Windows sweep, generated from a seed: several roots; projects (a
// "Cargo.toml" beside a directory "target") whose targets hold nested and wide sub-trees,
// read-only and hidden files and names beyond ASCII; projects inside targets and inside
// other projects; a "target" with no manifest beside it; near misses of the names a sweep
// decides by ("cargo.toml", "Target", a file named "target"). No links: Wine would take a
// Unix link for a directory. The same seed gives the same tree.
//
// make_random_sweep_tree makes one copy below a directory through the Win32 API, so that it
// serves on the simulated layer and on a real system alike; list_win_tree reads back what
// is there, in an order of its own, so two copies compare as they stand.

#include <cstdint>
#include <string>
#include <vector>

#include "sweep/windows/win32.h"

namespace ts::test {

struct RandomSweepEntry {
  std::u16string path;  // relative to the copy's directory, '\' between names
  bool dir = false;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;  // of a file
};

// A file inside a target that the sweep deletes, and the outermost such target around it:
// the one whose removal fails while another program holds the file.
struct HoldableFile {
  std::u16string file;
  std::u16string target;
};

struct RandomSweepTree {
  std::vector<std::u16string> roots;   // relative, in the order the program is given them
  std::vector<RandomSweepEntry> entries;  // parents before children
  std::vector<HoldableFile> holdable;
};

// About `dirs` directories besides what the projects' targets hold.
RandomSweepTree random_sweep_tree(std::uint32_t seed, int dirs);

// Makes every entry below base, an existing absolute directory; a failure is a test
// failure.
void make_random_sweep_tree(const RandomSweepTree& tree, const std::u16string& base);

// Everything below dir, each entry as its path relative to dir in WTF-8 with '\' between
// names, a directory's with a '\' after it, a file's with " r" and " h" after it for the
// read-only and hidden attributes; sorted.
std::vector<std::string> list_win_tree(const std::u16string& dir);

// Whether a line of such a listing names this file (relative, in WTF-8).
bool lists_file(const std::vector<std::string>& listing, const std::string& file);

// What such a listing holds outside the directory target, and inside it only the way down
// to the file kept (both relative, in WTF-8; kept may be empty): what a removal that failed
// in target leaves there depends on how far it got.
std::vector<std::string> left_outside(const std::vector<std::string>& listing,
                                      const std::string& target, const std::string& kept);

}  // namespace ts::test

#pragma once
// Trees for a walk, generated from a seed, in TempTree's notation: nested directories with
// projects (a manifest beside a "target"), projects inside targets and inside projects, a
// "target" without a manifest, a manifest that is a directory, links to directories inside
// and outside the tree and dangling ones, directories whose permissions are taken away,
// near misses of the names a walk decides by ("cargo.toml", "Target", a file named
// "target"), chains deeper than a walk keeps open and directories wider than it reads
// ahead at once. The same seed gives the same tree.

#include <cstdint>
#include <string>
#include <vector>

namespace ts::test {

struct RandomTree {
  std::vector<std::string> entries;  // to add, parents before children
  std::vector<std::string> locked;   // directories to make unreadable once added
};

// outside: an absolute path the links may point to; about `dirs` directories in all.
RandomTree random_tree(std::uint32_t seed, int dirs, const std::string& outside);

}  // namespace ts::test

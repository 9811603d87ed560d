#pragma once
// RandomWinTree: a seeded random tree of a build's outputs for Windows tests, made with the
// Win32 API, so that the same test runs on the simulated layer and under Wine (and on a
// real system): nested and wide directories, deep chains, files, read-only and hidden
// entries, names that start with a dot. One seed always makes the same tree, entry for
// entry and in the same order.
//
// The tree tells which of its entries are still there, and its destructor removes what is
// left, deepest first, read-only entries included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ts::test {

class RandomWinTree {
 public:
  // Makes the tree at top, an absolute path whose parent exists; at most about `entries`
  // entries.
  RandomWinTree(std::u16string top, std::uint32_t seed, std::size_t entries);
  RandomWinTree(const RandomWinTree&) = delete;
  RandomWinTree& operator=(const RandomWinTree&) = delete;
  ~RandomWinTree();

  const std::u16string& top() const { return top_; }
  // The files made, relative to top, in the order made.
  const std::vector<std::u16string>& files() const { return files_; }
  // The most directories on a path from top down to a file or an empty directory, top's
  // own included.
  std::size_t depth() const { return depth_; }

  // The entries still there, relative to top ("" for top itself), in the order made.
  std::vector<std::u16string> left() const;

 private:
  struct Made {
    std::u16string relative;
    bool dir;
  };

  void make_dir(const std::u16string& relative, std::size_t depth, std::size_t& budget);
  std::u16string full(const std::u16string& relative) const;

  std::u16string top_;
  std::uint32_t state_;
  std::vector<Made> made_;
  std::vector<std::u16string> files_;
  std::size_t depth_ = 0;
};

}  // namespace ts::test

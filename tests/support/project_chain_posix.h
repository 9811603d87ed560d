#pragma once
// A chain of nested directories, each named "c", with a project (a manifest beside a
// "target" holding a file) next to the chain at every so many levels and empty directories
// next to it at every level: the tree where a depth-first walk keeps the most directories
// pending at once. It is made relative to descriptors, so any depth can be reached.
//
// Levels alternate in the order their entries are made, and the projects' names vary,
// so that file systems that list entries in the order they were made, in the reverse
// order, or by a hash of their names all list the chain before its siblings at some
// levels and after them at others; orders() tells how many of each a tree has.

#include <cstddef>
#include <string>

namespace ts::test {

struct ProjectChain {
  std::size_t depth = 0;
  std::size_t project_every = 1;  // a project beside the chain at levels 0, n, 2n, ...
  std::size_t siblings = 0;       // empty directories beside the chain at every level
};

// Makes the chain in the directory at path, which must exist.
void add_project_chain(const std::string& path, const ProjectChain& shape);

struct ChainOrders {
  std::size_t chain_first = 0;  // levels listed with the chain before every sibling
  std::size_t chain_last = 0;   // levels listed with the chain after every sibling
};

// How the levels of the chain at path are listed now.
ChainOrders orders(const std::string& path);

}  // namespace ts::test

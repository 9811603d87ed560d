#pragma once
// TempTree: a real directory tree in a fresh temporary directory, for tests that need the
// file system (POSIX). A test states the entries it wants in a compact notation and
// compares what remains afterwards in the same notation:
//
//   "dir/"           a directory (trailing '/')
//   "dir/file"       an empty regular file
//   "dir/ln -> dest" a symbolic link holding dest verbatim (dest need not exist)
//
// Paths are relative to the root, separated by '/'; missing parent directories are
// created. Creating a directory that exists is allowed, any other existing entry is a
// test failure.
//
// list() gives every entry below a directory of the tree, sorted, in that notation, with
// paths relative to that directory. Links are reported with their text and never followed;
// anything that is neither a directory nor a link is listed as a file.
//
// The destructor removes the tree whatever its depth or path length, never following a
// link; it clears the immutable and append-only flags it runs into. Permission bits a test
// takes away it must give back. Every failure of the fixture itself is reported as a
// non-fatal test failure.
//
// TempTreeTest is the fixture of tests that work on one TempTree: it also fails a test that
// ends with more or fewer descriptors open than it started with. DescriptorLimit lowers the
// soft limit on open descriptors and BindMount mounts a directory, each for its scope;
// os_code gives the errno a failed Status carries, for messages and comparisons.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/result.h"

namespace ts::test {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The absolute path of the root, without a trailing '/'.
  const std::string& root() const { return root_; }
  // The root's path joined with rel; the root itself for an empty rel.
  std::string path(std::string_view rel) const;

  void add(std::initializer_list<std::string_view> entries);

  // Creates a chain of depth nested directories all called name below the directory rel
  // (created if missing), working relative to descriptors so that any depth and path
  // length can be reached, then the entries given in the bottom directory. Returns the
  // bottom directory's path relative to the root.
  std::string add_chain(std::string_view rel, size_t depth, std::string_view name,
                        std::initializer_list<std::string_view> bottom = {});

  std::vector<std::string> list(std::string_view rel = {}) const;

 private:
  std::string root_;
};

// The number of descriptors this process has open, for leak checks; nothing when the
// process's descriptor table cannot be read.
std::optional<int> open_descriptor_count();

class TempTreeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempTree tree;

 private:
  std::optional<int> descriptors_;
};

// Holding one descriptor per level of a deep tree fails under a low limit; the limit is
// never raised above what it was, and is put back at the end of the scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Bind-mounts from onto onto for the scope, if this process may; mounted() tells whether
// it did. The mount is detached at the end.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& onto);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string onto_;
  bool mounted_ = false;
};

// The errno of a failed status that carries one; 0 for success or an error of another kind.
int os_code(const Status& status);

}  // namespace ts::test

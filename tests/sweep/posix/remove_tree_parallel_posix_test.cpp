// Deletion shared out among threads, on real trees. The threads are told to hand out every
// sub-directory they can, so that even small trees are split among them and the hand-over
// paths (anchored directories, directories left to their anchor, the shared descriptor
// budget) all run. Every test also checks that no descriptor is left open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_tree.h"
#include "support/untyped_fs_posix.h"
#include "sweep/posix/remove_tree_posix.h"

namespace ts {
namespace {

using posix_delete::Options;
using test::BindMount;
using test::DescriptorLimit;
using test::os_code;
using test::TempTree;
using test::types_are_unknown;
using test::UntypedFileSystem;
using Names = std::vector<std::string>;

constexpr Options shared_out{8, true};

// The error alone, for the tests that need no more.
Status status_of(const posix_delete::Removal& removed) {
  if (removed.ok()) return Status();
  return removed.error().error;
}

class ParallelRemoval : public test::TempTreeTest {
 protected:
  posix_delete::Removal removal(const std::string& rel, const Options& options = shared_out) {
    return posix_delete::remove_tree(Path(tree.path(rel)), options);
  }
  Status remove(const std::string& rel, const Options& options = shared_out) {
    return status_of(removal(rel, options));
  }
};

// A tree of width * width directories below dir, each holding a few files, links to
// outside and one directory more; returns nothing, fills the tree.
void add_wide(TempTree& tree, const std::string& dir, int width) {
  for (int i = 0; i < width; ++i) {
    const std::string a = dir + "/a" + std::to_string(i);
    tree.add({a + "/f1", a + "/f2", a + "/out -> ../../outside"});
    for (int j = 0; j < width; ++j) {
      const std::string b = a + "/b" + std::to_string(j);
      tree.add({b + "/g", b + "/c/h", b + "/c/up -> ../../../../outside/sub"});
    }
  }
}

void add_outside(TempTree& tree) {
  tree.add({"outside/keep", "outside/sub/deep", "file_outside"});
}

const Names outside_left = {"file_outside", "outside/", "outside/keep", "outside/sub/",
                            "outside/sub/deep"};

TEST_F(ParallelRemoval, RemovesEverythingAndOnlyLinksToWhatIsOutside) {
  add_outside(tree);
  add_wide(tree, "target", 12);
  tree.add({"target/abs -> " + tree.path("outside"), "target/file_link -> ../file_outside",
            "target/dangling -> nowhere", "target/odd\n\xff name/x"});
  ASSERT_EQ(::mkfifo(tree.path("target/a3/b4/fifo").c_str(), 0644), 0);  // never opened

  const Status status = remove("target");
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list(), outside_left);
  EXPECT_GE(posix_delete::pool_size(), 7u);
}

// Told to hand out all it can, a removal on more than one thread gives helpers work.
TEST_F(ParallelRemoval, GivesTheSameResultForEveryNumberOfThreads) {
  add_outside(tree);
  for (unsigned threads : {1u, 2u, 3u, 16u}) {
    for (bool eager : {false, true}) {
      add_wide(tree, "t", 6);
      tree.add_chain("t/a2", 40, "d", {"x/f", "y/f", "z/f", "l -> ../../outside"});
      const std::uint64_t took_before = posix_delete::helpers_took().dirs;
      const Status status = remove("t", Options{threads, eager});
      EXPECT_TRUE(status.ok()) << threads << " threads: errno " << os_code(status);
      EXPECT_EQ(tree.list(), outside_left) << threads << " threads";
      const std::uint64_t took = posix_delete::helpers_took().dirs - took_before;
      if (threads == 1) {
        EXPECT_EQ(took, 0u);
      } else if (eager) {
        EXPECT_GT(took, 0u) << threads << " threads";
      }
    }
  }
}

// Adds count files to dir, with links to outside and sub-directories among them, so
// that the entries of one batch are shared out as well as its sub-directories.
void add_many_files(TempTree& tree, const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string entry = dir + "/e" + std::to_string(i);
    if (i % 10 == 3) {
      tree.add({entry + " -> ../../outside"});
    } else if (i % 25 == 7) {
      tree.add({entry + "/f", entry + "/sub/g"});
    } else {
      tree.add({entry});
    }
  }
}

TEST_F(ParallelRemoval, EntriesOfWideDirectoriesAreSharedOutAndAllGo) {
  add_outside(tree);
  const posix_delete::HelpersTook before = posix_delete::helpers_took();
  for (int round = 0; round < 4; ++round) {
    add_many_files(tree, "target/wide", 400);
    add_many_files(tree, "target/a/b", 60);
    add_wide(tree, "target/w", 4);
    const Status status = remove("target");
    ASSERT_TRUE(status.ok()) << "round " << round << ": errno " << os_code(status);
    ASSERT_EQ(tree.list(), outside_left) << "round " << round;
  }
  EXPECT_GT(posix_delete::helpers_took().file_shares, before.file_shares);
  EXPECT_GT(posix_delete::helpers_took().dirs, before.dirs);
}

TEST_F(ParallelRemoval, RemovesARelativeTarget) {
  add_outside(tree);
  add_wide(tree, "target", 4);
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(tree.root().c_str()), 0);
  const Status status =
      status_of(posix_delete::remove_tree(Path(std::string("target")), shared_out));
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list(), outside_left);
}

TEST_F(ParallelRemoval, RemovesTreesDeeperThanTheDescriptorLimit) {
  add_outside(tree);
  tree.add({"target/top_file"});
  // Work is handed out at the bottom, so every directory above is left to its anchor
  // until the descriptors to spare run out.
  const std::string bottom = tree.add_chain("target", 10000, "d", {"bottom_file"});
  for (int i = 0; i < 8; ++i) {
    const std::string sub = bottom + "/w" + std::to_string(i);
    tree.add({sub + "/f", sub + "/g/h", sub + "/out -> " + tree.path("outside")});
  }
  // A second deep branch beside the first one, for the threads to work on at once.
  tree.add_chain("target/side", 3000, "e", {"x/f", "y/f"});
  {
    const DescriptorLimit limit(512);
    const Status status = remove("target", Options{16, true});
    EXPECT_TRUE(status.ok()) << os_code(status);
  }
  EXPECT_EQ(tree.list(), outside_left);
}

TEST_F(ParallelRemoval, StaysWithinALowDescriptorLimitWhateverTheThreads) {
  add_outside(tree);
  for (int i = 0; i < 12; ++i) {
    const std::string branch = "target/branch" + std::to_string(i);
    add_wide(tree, branch, 3);
    tree.add_chain(branch, 150, "d", {"x/f", "y/f", "z/f"});
  }
  for (rlim_t soft : {24, 64, 200}) {
    const DescriptorLimit limit(soft);
    const Status status = remove("target", Options{16, true});
    EXPECT_TRUE(status.ok()) << "limit " << soft << ": errno " << os_code(status);
    if (!status.ok()) break;
    // Recreate for the next limit.
    for (int i = 0; i < 12; ++i) {
      const std::string branch = "target/branch" + std::to_string(i);
      add_wide(tree, branch, 3);
      tree.add_chain(branch, 150, "d", {"x/f", "y/f", "z/f"});
    }
  }
  EXPECT_TRUE(remove("target").ok());
  EXPECT_EQ(tree.list(), outside_left);
}

TEST_F(ParallelRemoval, RemovesTargetsWhosePathIsLongerThanPathMax) {
  const std::string bottom = tree.add_chain("deep", 20, std::string(250, 'q'), {"keep"});
  tree.add({bottom + "/outside/keep", bottom + "/outside/sub/deep"});
  Names expected = tree.list();
  add_wide(tree, bottom + "/target", 5);
  const std::string target = tree.path(bottom + "/target");
  ASSERT_GT(target.size(), size_t{PATH_MAX});
  const Status status = status_of(posix_delete::remove_tree(Path(target), shared_out));
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list(), expected);
}

// Makes a directory refuse the removal of its entries for the scope: the immutable flag
// where this file system and these privileges allow it, else taking away write
// permission, which stops everyone but a privileged user.
class Locked {
 public:
  explicit Locked(std::string dir)
      : dir_(std::move(dir)), fd_(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!immutable_ && ::geteuid() != 0) read_only_ = ::chmod(dir_.c_str(), 0555) == 0;
  }
  ~Locked() {
    int flags = 0;
    if (immutable_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (read_only_) ::chmod(dir_.c_str(), 0755);
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return immutable_ || read_only_; }

 private:
  std::string dir_;
  int fd_;
  bool immutable_ = false;
  bool read_only_ = false;
};

TEST_F(ParallelRemoval, FailureHalfWayThroughAWideTreeStopsEveryThread) {
  add_outside(tree);
  add_wide(tree, "target", 16);
  tree.add({"target/a9/b3/c/locked/f", "target/a2/b14/c/locked/f"});
  Names after;
  {
    const Locked first(tree.path("target/a9/b3/c/locked"));
    const Locked second(tree.path("target/a2/b14/c/locked"));
    if (!first.locked() || !second.locked()) GTEST_SKIP() << "cannot lock a directory here";
    const posix_delete::Removal removed = removal("target");
    const Status status = status_of(removed);
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(os_code(status) == EPERM || os_code(status) == EACCES) << os_code(status);
    // The first to refuse is named, whichever thread met it.
    if (!removed.ok()) {
      EXPECT_TRUE(removed.error().below == "a9/b3/c/locked/f" ||
                  removed.error().below == "a2/b14/c/locked/f")
          << removed.error().below;
    }
    // Every thread has handed back its work before the call returned: nothing changes
    // after it.
    after = tree.list();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tree.list(), after);
  }
  // The locked directories still hold their files, and so everything above them stays;
  // nothing outside the target went.
  for (const char* kept : {"target/a9/b3/c/locked/f", "target/a2/b14/c/locked/f"}) {
    EXPECT_NE(std::find(after.begin(), after.end(), kept), after.end()) << kept;
  }
  for (const std::string& entry : outside_left) {
    EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry;
  }
  // The removal can be taken up again once nothing refuses it.
  EXPECT_TRUE(remove("target").ok());
  EXPECT_EQ(tree.list(), outside_left);
}

TEST_F(ParallelRemoval, FailureAmongSharedOutEntriesIsReportedAndNothingMoreGoes) {
  add_outside(tree);
  add_many_files(tree, "target/a/locked", 200);
  add_wide(tree, "target/w", 6);
  {
    const Locked locked(tree.path("target/a/locked"));
    if (!locked.locked()) GTEST_SKIP() << "cannot lock a directory here";
    const posix_delete::Removal removed = removal("target");
    const Status status = status_of(removed);
    EXPECT_TRUE(os_code(status) == EPERM || os_code(status) == EACCES) << os_code(status);
    if (!removed.ok()) {
      EXPECT_TRUE(std::regex_match(removed.error().below, std::regex("a/locked/e[0-9]+")))
          << removed.error().below;
    }
    const Names after = tree.list();
    // No entry of the locked directory went, whichever thread tried it; below its
    // sub-directories the threads may have got further.
    const Names inside = tree.list("target/a/locked");
    EXPECT_EQ(std::count_if(inside.begin(), inside.end(),
                            [](const std::string& entry) {
                              const std::string name = entry.substr(0, entry.find(" -> "));
                              return name.find('/') >= name.size() - 1;
                            }),
              200);
    for (const std::string& entry : outside_left) {
      EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry;
    }
  }
  EXPECT_TRUE(remove("target").ok());
  EXPECT_EQ(tree.list(), outside_left);
}

// However the tree was shared out, through anchors left behind and directories closed to
// stay within the budget, the place of the refusal is told exactly.
TEST_F(ParallelRemoval, FailureNamesTheEntryThatRefusedWhereverItWasHandedOut) {
  int round = 0;
  for (unsigned threads : {1u, 2u, 8u, 16u}) {
    for (bool deep : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (deep ? " threads, deep" : " threads"));
      const std::string dir = "t" + std::to_string(round++);
      add_wide(tree, dir, 8);
      std::string locked = "a5/b2/c/locked";
      if (deep) {
        const std::string bottom = tree.add_chain(dir + "/a3/b1/c", 150, "d");
        locked = bottom.substr(dir.size() + 1) + "/locked";
      }
      tree.add({dir + "/" + locked + "/f", dir + "/" + locked + "_beside/g"});
      const Locked lock(tree.path(dir + "/" + locked));
      if (!lock.locked()) GTEST_SKIP() << "cannot lock a directory here";
      const posix_delete::Removal removed = removal(dir, Options{threads, true});
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().below, locked + "/f");
    }
  }
}

TEST_F(ParallelRemoval, SharedOutEntriesOfUnknownTypeAreRemovedAsWhatTheyAre) {
  tree.add({"mnt/"});
  const UntypedFileSystem fs(tree.path("image"), tree.path("mnt"));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a file system without entry types here";
  tree.add({"mnt/outside/keep", "mnt/outside/sub/deep"});
  // Directories, files and links, all of unknown type, go out together with the files.
  for (int i = 0; i < 120; ++i) {
    const std::string entry = "mnt/t/wide/e" + std::to_string(i);
    if (i % 3 == 0) {
      tree.add({entry + "/f", entry + "/d/g", entry + "/d/out -> ../../../../outside"});
    } else if (i % 3 == 1) {
      tree.add({entry + " -> ../../outside/sub"});
    } else {
      tree.add({entry});
    }
  }
  if (!types_are_unknown(tree.path("mnt/t/wide"))) GTEST_SKIP() << "entry types are reported anyway";
  const Status status = remove("mnt/t");
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list("mnt"), (Names{"lost+found/", "outside/", "outside/keep", "outside/sub/",
                                     "outside/sub/deep"}));
}

TEST_F(ParallelRemoval, DoesNotEmptyAFileSystemMountedInsideAHandedOutDirectory) {
  add_outside(tree);
  add_wide(tree, "target", 8);
  tree.add({"target/a5/b2/mnt/"});
  {
    const BindMount mount(tree.path("outside"), tree.path("target/a5/b2/mnt"));
    if (!mount.mounted()) GTEST_SKIP() << "cannot bind-mount here";
    EXPECT_FALSE(remove("target").ok());
    EXPECT_EQ(tree.list("outside"), (Names{"keep", "sub/", "sub/deep"}));
  }
  EXPECT_EQ(tree.list("outside"), (Names{"keep", "sub/", "sub/deep"}));
}

TEST_F(ParallelRemoval, FailureOfTheTargetItselfIsReported) {
  tree.add({"file", "link -> outside", "outside/keep"});
  EXPECT_EQ(os_code(remove("missing")), ENOENT);
  EXPECT_EQ(os_code(remove("file")), ENOTDIR);
  EXPECT_TRUE(os_code(remove("link")) == ELOOP || os_code(remove("link")) == ENOTDIR);
  EXPECT_EQ(tree.list(), (Names{"file", "link -> outside", "outside/", "outside/keep"}));
}

TEST_F(ParallelRemoval, RepeatedRemovalsOfSmallTreesAllSucceed) {
  // Many short calls one after another: helpers go from one call to the next.
  add_outside(tree);
  for (int round = 0; round < 60; ++round) {
    add_wide(tree, "t", 3);
    const Status status = remove("t", Options{4, round % 2 == 0});
    ASSERT_TRUE(status.ok()) << "round " << round << ": errno " << os_code(status);
  }
  EXPECT_EQ(tree.list(), outside_left);
}

}  // namespace
}  // namespace ts

// Listing and deletion against real trees. Every test also checks that no descriptor is
// left open, whatever path the operation took out.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "sweep/fs.h"

namespace ts {
namespace {

using test::BindMount;
using test::DescriptorLimit;
using test::os_code;
using test::TempTree;
using Names = std::vector<std::string>;

class FsPosix : public test::TempTreeTest {};

// Reads a listing to its end: entries sorted, directories marked with a trailing '/'.
// With paths, gives each entry's path instead of its name.
Names read_all(DirListing& listing, bool paths = false) {
  Names names;
  for (;;) {
    ListItem item = listing.next();
    if (std::holds_alternative<ListingEnd>(item)) break;
    if (const SysError* error = std::get_if<SysError>(&item)) {
      ADD_FAILURE() << "failed read, errno " << error->code();
      continue;
    }
    const DirEntry& entry = std::get<DirEntry>(item);
    const std::string text(paths ? entry.path().bytes() : entry.name());
    names.push_back(text + (entry.is_dir() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Names list_names(const std::string& dir, bool paths = false) {
  auto listing = list_dir(Path(dir));
  if (!listing.ok()) {
    ADD_FAILURE() << "list_dir failed, errno " << listing.error().code();
    return {};
  }
  return read_all(listing.value(), paths);
}

TEST(ChildPath, JoinsWithOneSlashAndKeepsTheParentAsWritten) {
  struct Case {
    const char* parent;
    const char* name;
    const char* child;
  };
  const Case cases[] = {
      {"", "app", "app"},
      {"work", "app", "work/app"},
      {"work/", "app", "work/app"},
      {"/", "app", "/app"},
      {"work//", "app", "work//app"},
      {".", "app", "./app"},
      {"../a/./b", "app", "../a/./b/app"},
      {"C:\\work", "app", "C:\\work/app"},  // a backslash is an ordinary byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(child_path(Path(std::string(c.parent)), c.name).bytes(), c.child)
        << "parent '" << c.parent << "'";
  }
}

TEST_F(FsPosix, ListingDeliversEveryEntryButDotsAndOnlyRealDirectoriesAsDirectories) {
  tree.add({"dir/", "dir/inner", "file", ".cargo/", "...", ".hidden", "link_dir -> dir",
            "link_file -> file", "dangling -> nowhere", "odd\n\xff name"});
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(list_names(tree.root()), (Names{"...", ".cargo/", ".hidden", "dangling", "dir/", "fifo",
                                            "file", "link_dir", "link_file", "odd\n\xff name"}));
}

TEST_F(FsPosix, ListingOfAnEmptyDirectoryEndsAndStaysEnded) {
  tree.add({"empty/"});
  auto listing = list_dir(Path(tree.path("empty")));
  ASSERT_TRUE(listing.ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<ListingEnd>(listing.value().next()));
  }
}

TEST_F(FsPosix, RootsAreTakenAsWrittenAndLinksInThemFollowed) {
  tree.add({"real/", "real/app/", "alias -> real"});
  // The user's own root may pass through a link; child paths keep the root's text.
  for (const char* root : {"alias", "alias/", "real//", "real/."}) {
    const std::string text = tree.path(root);
    const char* separator = text.ends_with('/') ? "" : "/";
    EXPECT_EQ(list_names(text, true), Names{text + separator + "app/"});
  }
}

TEST_F(FsPosix, ListingThatCannotStartFails) {
  tree.add({"file", "link -> nowhere"});
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"", ENOENT},
      {tree.path("missing"), ENOENT},
      {tree.path("file"), ENOTDIR},
      {tree.path("link"), ENOENT},
      {tree.path("file/x"), ENOTDIR},
  };
  for (const Case& c : cases) {
    auto listing = list_dir(Path(c.path));
    ASSERT_FALSE(listing.ok()) << c.path;
    EXPECT_TRUE(listing.error().is_os());
    EXPECT_EQ(listing.error().code(), c.code) << c.path;
  }
  auto with_nul = list_dir(Path(tree.root() + std::string("\0x", 2)));
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.error().kind(), ErrorKind::invalid_input);
}

TEST_F(FsPosix, ListingSpanningManyReadsDeliversEachEntryOnce) {
  Names expected;
  const std::string pad(60, 'n');
  for (int i = 0; i < 2000; ++i) {
    const std::string name = pad + std::to_string(i);
    tree.add({i % 10 == 0 ? name + "/" : name});
    expected.push_back(i % 10 == 0 ? name + "/" : name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_names(tree.root()), expected);
}

TEST_F(FsPosix, ListingDroppedHalfWayReleasesItsDescriptor) {
  tree.add({"a", "b", "c"});
  auto listing = list_dir(Path(tree.root()));
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(std::holds_alternative<DirEntry>(listing.value().next()));
  DirListing moved = std::move(listing.value());
  EXPECT_TRUE(std::holds_alternative<DirEntry>(moved.next()));
  // The moved-from listing has nothing; the descriptor check in TearDown covers the rest.
  EXPECT_TRUE(std::holds_alternative<ListingEnd>(listing.value().next()));
}

TEST_F(FsPosix, FailedReadIsDeliveredOnceAndThenTheListingEnds) {
  tree.add({"gone/"});
  auto listing = list_dir(Path(tree.path("gone")));
  ASSERT_TRUE(listing.ok());
  // Reading a directory that has been removed fails in the kernel.
  ASSERT_EQ(::rmdir(tree.path("gone").c_str()), 0);
  ListItem first = listing.value().next();
  ASSERT_TRUE(std::holds_alternative<SysError>(first));
  EXPECT_EQ(std::get<SysError>(first).code(), ENOENT);
  EXPECT_TRUE(std::holds_alternative<ListingEnd>(listing.value().next()));
  EXPECT_TRUE(std::holds_alternative<ListingEnd>(listing.value().next()));
}

TEST_F(FsPosix, RootsLongerThanPathMaxAreListedThroughTheirLinks) {
  tree.add({"real/", "alias -> real"});
  const std::string bottom =
      tree.add_chain("real", 24, std::string(250, 'p'), {"Cargo.toml", "target/"});
  const std::string through_link = "alias" + bottom.substr(4);
  const std::string root = tree.path(through_link);
  ASSERT_GT(root.size(), size_t{PATH_MAX});
  EXPECT_EQ(list_names(root, true), (Names{root + "/Cargo.toml", root + "/target/"}));
}

TEST_F(FsPosix, RemovesTheTreeAndOnlyLinksToWhatIsOutside) {
  tree.add({"outside/", "outside/keep", "outside/sub/", "outside/sub/deep", "file_outside",
            "target/a/b/c/file", "target/a/f", "target/empty/", "target/.hidden",
            "target/rel_dir_link -> ../outside", "target/file_link -> ../file_outside",
            "target/a/dangling -> ../../nowhere", "target/odd\n\xff name/x"});
  tree.add({"target/abs_dir_link -> " + tree.path("outside")});
  ASSERT_EQ(::mkfifo(tree.path("target/a/fifo").c_str(), 0644), 0);  // must never be opened
  tree.add({"target/ro/file"});
  ASSERT_EQ(::chmod(tree.path("target/ro/file").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(tree.path("target/ro").c_str(), 0555), 0);

  const Status status = remove_tree(Path(tree.path("target")));
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list(), (Names{"file_outside", "outside/", "outside/keep", "outside/sub/",
                                "outside/sub/deep"}));
}

TEST_F(FsPosix, RemovesWideDirectoriesReadInManyBatches) {
  const std::string pad(80, 'w');
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "target/" + pad + std::to_string(i);
    tree.add({i % 7 == 0 ? name + "/inner/file" : name});
  }
  tree.add({"keep"});
  const Status status = remove_tree(Path(tree.path("target")));
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list(), Names{"keep"});
}

TEST_F(FsPosix, AcceptsTheTargetAsWritten) {
  tree.add({"real/", "alias -> real", "real/t1/f", "real/t2/f", "real/t3/f"});
  EXPECT_TRUE(remove_tree(Path(tree.path("alias/t1"))).ok());  // a link above the target
  EXPECT_TRUE(remove_tree(Path(tree.path("real/t2//"))).ok());
  EXPECT_TRUE(remove_tree(Path(tree.root() + "//real/t3")).ok());
  EXPECT_EQ(tree.list(), (Names{"alias -> real", "real/"}));
}

TEST_F(FsPosix, RemovesARelativeTarget) {
  tree.add({"target/f", "other/target/f"});
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(tree.root().c_str()), 0);
  const Status bare = remove_tree(Path(std::string("target")));
  const Status nested = remove_tree(Path(std::string("other/target")));
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_TRUE(bare.ok()) << os_code(bare);
  EXPECT_TRUE(nested.ok()) << os_code(nested);
  EXPECT_EQ(tree.list(), Names{"other/"});
}

TEST_F(FsPosix, RefusesWhatIsNotADirectoryAndDeletesNothing) {
  tree.add({"dir/keep", "file", "link_dir -> dir", "link_file -> file", "dangling -> nowhere"});
  const Names before = tree.list();
  struct Case {
    std::string path;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {tree.path("file"), {ENOTDIR}},
      {tree.path("link_dir"), {ELOOP, ENOTDIR}},
      {tree.path("link_dir/"), {ELOOP, ENOTDIR}},
      {tree.path("link_file"), {ELOOP, ENOTDIR}},
      {tree.path("dangling"), {ELOOP, ENOTDIR}},
      {tree.path("missing"), {ENOENT}},
      {tree.path("missing/target"), {ENOENT}},
      {tree.path("dir/."), {EINVAL}},
      {tree.path("dir/keep/.."), {EINVAL}},
      {"", {ENOENT}},
  };
  for (const Case& c : cases) {
    const Status status = remove_tree(Path(c.path));
    EXPECT_FALSE(status.ok()) << c.path;
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), os_code(status)), c.codes.end())
        << c.path << ": errno " << os_code(status);
  }
  const Status with_nul = remove_tree(Path(tree.path("dir") + std::string("\0", 1)));
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(tree.list(), before);
}

TEST_F(FsPosix, RemovesTreesDeeperThanTheDescriptorLimit) {
  tree.add({"outside/keep", "target/top_file"});
  tree.add_chain("target", 10000, "d", {"bottom_file", "out -> " + tree.path("outside")});
  {
    const DescriptorLimit limit(512);
    const Status status = remove_tree(Path(tree.path("target")));
    EXPECT_TRUE(status.ok()) << os_code(status);
  }
  EXPECT_EQ(tree.list(), (Names{"outside/", "outside/keep"}));
}

TEST_F(FsPosix, RemovesTargetsWhosePathIsLongerThanPathMax) {
  const std::string bottom = tree.add_chain("deep", 20, std::string(250, 'q'),
                                            {"keep", "target/f", "target/sub/g", "target/l -> .."});
  const std::string target = tree.path(bottom + "/target");
  ASSERT_GT(target.size(), size_t{PATH_MAX});
  Names expected = tree.list();
  std::erase_if(expected, [](const std::string& s) { return s.find("/target") != s.npos; });

  const Status status = remove_tree(Path(target));
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list(), expected);
  EXPECT_TRUE(expected.back().ends_with("/keep"));
}

// Sets the immutable flag on a directory for the scope, if this file system and these
// privileges allow it.
class Immutable {
 public:
  explicit Immutable(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Immutable() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(FsPosix, FailureHalfWayStopsWithTheErrorAndReleasesEverything) {
  const std::string bottom = tree.add_chain("target", 200, "d", {"locked/f"});
  tree.add({"target/side_file"});
  {
    const Immutable locked(tree.path(bottom + "/locked"));
    if (!locked.set()) GTEST_SKIP() << "cannot make a directory immutable here";
    const Status status = remove_tree(Path(tree.path("target")));
    EXPECT_EQ(os_code(status), EPERM);
  }
  // The locked directory still holds its file, and so everything above it stays.
  const Names left = tree.list();
  EXPECT_TRUE(std::find(left.begin(), left.end(), bottom + "/locked/f") != left.end());
}

TEST_F(FsPosix, DoesNotEmptyAFileSystemMountedInsideTheTree) {
  tree.add({"outside/keep", "outside/sub/deep", "target/a/mnt/"});
  {
    const BindMount mount(tree.path("outside"), tree.path("target/a/mnt"));
    if (!mount.mounted()) GTEST_SKIP() << "cannot bind-mount here";
    EXPECT_FALSE(remove_tree(Path(tree.path("target"))).ok());
    EXPECT_EQ(tree.list("outside"), (Names{"keep", "sub/", "sub/deep"}));
  }
  EXPECT_EQ(tree.list("outside"), (Names{"keep", "sub/", "sub/deep"}));
}

// An ext4 file system without its file-type feature, loop-mounted for the scope: its
// directory records leave every entry's type unknown. Needs root and the ext4 tools.
class UntypedFileSystem {
 public:
  UntypedFileSystem(const std::string& image, const std::string& mount_point)
      : mount_point_(mount_point) {
    if (::geteuid() != 0) return;
    const int image_fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (image_fd < 0) return;
    if (::ftruncate(image_fd, 16 << 20) == 0 && make_file_system(image)) attach(image_fd);
    ::close(image_fd);
  }
  ~UntypedFileSystem() {
    if (mounted_) ::umount2(mount_point_.c_str(), 0);  // the loop device clears itself
  }
  bool mounted() const { return mounted_; }

 private:
  static bool make_file_system(const std::string& image) {
    const char* argv[] = {"mkfs.ext4", "-qF", "-O^filetype,^has_journal", image.c_str(), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void attach(int image_fd) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return;
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    if (number < 0) return;
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) return;
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_SET_FD, image_fd) == 0) {
      if (::ioctl(loop, LOOP_SET_STATUS64, &info) == 0) {
        mounted_ = ::mount(device.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) == 0;
      }
      if (!mounted_) ::ioctl(loop, LOOP_CLR_FD, 0);
    }
    ::close(loop);
  }

  std::string mount_point_;
  bool mounted_ = false;
};

bool types_are_unknown(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return false;
  bool unknown = true;
  while (const dirent* entry = ::readdir(stream)) unknown = unknown && entry->d_type == DT_UNKNOWN;
  ::closedir(stream);
  return unknown;
}

TEST_F(FsPosix, EntriesOfUnknownTypeAreLookedUpWithoutFollowingLinks) {
  tree.add({"mnt/"});
  const UntypedFileSystem fs(tree.path("image"), tree.path("mnt"));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a file system without entry types here";
  tree.add({"mnt/outside/keep", "mnt/t/Cargo.toml", "mnt/t/a/b/g", "mnt/t/a/f", "mnt/t/real/",
            "mnt/t/link_dir -> real", "mnt/t/out -> ../outside", "mnt/t/a/dangling -> nowhere"});
  if (!types_are_unknown(tree.path("mnt/t"))) GTEST_SKIP() << "entry types are reported anyway";

  EXPECT_EQ(list_names(tree.path("mnt/t")),
            (Names{"Cargo.toml", "a/", "link_dir", "out", "real/"}));
  const Status status = remove_tree(Path(tree.path("mnt/t")));
  EXPECT_TRUE(status.ok()) << os_code(status);
  EXPECT_EQ(tree.list("mnt"), (Names{"lost+found/", "outside/", "outside/keep"}));
}

}  // namespace
}  // namespace ts

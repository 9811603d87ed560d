// Listing and deletion against real trees. Every test also checks that no descriptor is
// left open, whatever path the operation took out.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/untyped_fs_posix.h"
#include "sweep/fs.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/posix/listing_context_posix.h"

namespace ts {
namespace {

using test::BindMount;
using test::DescriptorLimit;
using test::os_code;
using test::TempTree;
using test::types_are_unknown;
using test::UntypedFileSystem;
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

Names list_names(const std::string& dir, bool paths = false, ListingContext* context = nullptr) {
  auto listing = context != nullptr ? list_dir(SubDir::root(Path(dir)), *context) : list_dir(Path(dir));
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

// What one listing in a walk's context gave: its entries, the walked paths, and its
// sub-directories as SubDirs by name; or why it could not start.
struct Listed {
  bool ok = false;
  int code = 0;
  Names names;  // sorted, directories marked with a trailing '/'
  Names paths;  // sorted
  std::map<std::string, SubDir> dirs;
};

Listed list_in(const SubDir& dir, ListingContext& context) {
  Listed listed;
  auto listing = list_dir(dir, context);
  if (!listing.ok()) {
    listed.code = listing.error().is_os() ? listing.error().code() : -1;
    return listed;
  }
  listed.ok = true;
  for (;;) {
    ListItem item = listing.value().next();
    if (std::holds_alternative<ListingEnd>(item)) break;
    if (std::holds_alternative<SysError>(item)) {
      ADD_FAILURE() << "failed read, errno " << std::get<SysError>(item).code();
      continue;
    }
    const DirEntry& entry = std::get<DirEntry>(item);
    listed.names.push_back(std::string(entry.name()) + (entry.is_dir() ? "/" : ""));
    listed.paths.emplace_back(entry.path().bytes());
    if (entry.is_dir()) listed.dirs.emplace(entry.name(), listing.value().sub_dir(entry));
  }
  std::sort(listed.names.begin(), listed.names.end());
  std::sort(listed.paths.begin(), listed.paths.end());
  return listed;
}

SubDir root_dir(const std::string& path) { return SubDir::root(Path(path)); }

TEST_F(FsPosix, SubDirectoriesAreOpenedByTheirNameInTheHeldParentNeverThroughALink) {
  tree.add({"root/a/x", "root/b/y", "root/c/z", "outside/secret"});
  ListingContext context;
  const Listed root = list_in(root_dir(tree.path("root")), context);
  ASSERT_EQ(root.names, (Names{"a/", "b/", "c/"}));
  // The walked path leads nowhere now, and a and c no longer are the directories listed.
  ASSERT_EQ(::rename(tree.path("root").c_str(), tree.path("moved").c_str()), 0);
  ASSERT_EQ(::rename(tree.path("moved/a").c_str(), tree.path("a_aside").c_str()), 0);
  ASSERT_EQ(::rename(tree.path("moved/c").c_str(), tree.path("c_aside").c_str()), 0);
  tree.add({"moved/a -> ../outside", "moved/c"});
  tree.add({"root -> outside"});

  const Listed a = list_in(root.dirs.at("a"), context);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.code == ELOOP || a.code == ENOTDIR) << a.code;
  const Listed c = list_in(root.dirs.at("c"), context);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.code, ENOTDIR);
  // The directory held is listed, under the walked names.
  const Listed b = list_in(root.dirs.at("b"), context);
  EXPECT_EQ(b.names, Names{"y"});
  EXPECT_EQ(b.paths, Names{tree.path("root/b/y")});
  // A root is opened by its text, links and all.
  EXPECT_EQ(list_in(root_dir(tree.path("root")), context).names, Names{"secret"});
}

TEST_F(FsPosix, SubDirectoriesOfADirectoryNoLongerHeldAreNeverListed) {
  tree.add({"root/a/in_a/f", "root/b/in_b/g", "root/c/in_c/h"});
  ListingContext context;
  const Listed root = list_in(root_dir(tree.path("root")), context);
  const Listed a = list_in(root.dirs.at("a"), context);
  ASSERT_EQ(a.names, Names{"in_a/"});
  // Its sibling takes its place in the walk: a is let go, and what it handed out is stale,
  // though the path still names the same directory.
  const Listed b = list_in(root.dirs.at("b"), context);
  EXPECT_FALSE(list_in(a.dirs.at("in_a"), context).ok);
  EXPECT_EQ(list_in(b.dirs.at("in_b"), context).names, Names{"g"});
  // A listing dropped before its end holds nothing for what it handed out.
  std::optional<SubDir> in_c;
  {
    auto listing = list_dir(root.dirs.at("c"), context);
    ASSERT_TRUE(listing.ok());
    ListItem item = listing.value().next();
    ASSERT_TRUE(std::holds_alternative<DirEntry>(item));
    in_c = listing.value().sub_dir(std::get<DirEntry>(item));
  }
  EXPECT_FALSE(list_in(*in_c, context).ok);
  // Listing a root again starts a new walk.
  const Listed again = list_in(root_dir(tree.path("root")), context);
  EXPECT_FALSE(list_in(b.dirs.at("in_b"), context).ok);
  EXPECT_EQ(list_in(again.dirs.at("b"), context).names, Names{"in_b/"});
}

// A chain deeper than the context keeps open, with a side directory at every level that
// a depth-first walk lists on its way back up: far ancestors are closed going down and
// opened again through ".." coming back.
TEST_F(FsPosix, DeepWalkStaysWithinItsDescriptorsAndComesBackToEveryLevel) {
  constexpr int depth = 300;
  std::string rel = "deep";
  for (int level = 0; level <= depth; ++level) {
    tree.add({rel + "/side/at" + std::to_string(level)});
    rel += "/d";
  }
  for (rlim_t soft : {rlim_t{1024}, rlim_t{48}, rlim_t{16}}) {
    const DescriptorLimit limit(soft);
    const int budget = static_cast<int>(std::clamp<rlim_t>(soft / 16, 1, 64));
    const std::optional<int> before = test::open_descriptor_count();
    int most = 0;
    const auto count = [&] {
      if (before) most = std::max(most, *test::open_descriptor_count() - *before);
    };
    {
      ListingContext context;
      std::vector<SubDir> sides;
      SubDir dir = root_dir(tree.path("deep"));
      for (int level = 0; level <= depth; ++level) {
        Listed listed = list_in(dir, context);
        ASSERT_TRUE(listed.ok) << "level " << level << ": errno " << listed.code;
        count();
        sides.push_back(listed.dirs.at("side"));
        if (level < depth) dir = listed.dirs.at("d");
      }
      const std::string bottom = rel.substr(0, rel.size() - 2);
      EXPECT_EQ(path_of(sides.back(), context), Path(tree.path(bottom + "/side")));
      for (int level = depth; level >= 0; --level) {
        const Listed side = list_in(sides[level], context);
        ASSERT_TRUE(side.ok) << "limit " << soft << ", level " << level << ": errno " << side.code;
        EXPECT_EQ(side.names, Names{"at" + std::to_string(level)});
        count();
      }
    }
    if (before) {
      EXPECT_LE(most, budget) << "limit " << soft;
      EXPECT_EQ(test::open_descriptor_count(), before) << "limit " << soft;
    }
  }
}

// Up from level 80, ".." leads to where the moved directory went, not to the directory it
// left: what is above it is reached from the root down instead, by the names it was found
// under, and is listed as long as it is still the directory that was held.
TEST_F(FsPosix, AWayBackUpThatMeetsAMovedDirectoryReachesWhatIsAboveItFromTheRoot) {
  constexpr int depth = 100;
  std::string rel = "deep";
  std::string level_60, level_80;
  for (int level = 0; level <= depth; ++level) {
    tree.add({rel + "/side/at" + std::to_string(level)});
    if (level == 60) level_60 = rel;
    if (level == 80) level_80 = rel;
    rel += "/d";
  }
  const DescriptorLimit limit(48);
  ListingContext context;
  std::vector<SubDir> sides;
  SubDir dir = root_dir(tree.path("deep"));
  for (int level = 0; level <= depth; ++level) {
    Listed listed = list_in(dir, context);
    ASSERT_TRUE(listed.ok) << "level " << level;
    sides.push_back(listed.dirs.at("side"));
    if (level < depth) dir = listed.dirs.at("d");
  }
  // Everything from level 80 down moves elsewhere; above it, the paths stay as they were.
  ASSERT_EQ(::rename(tree.path(level_80).c_str(), tree.path("moved").c_str()), 0);
  EXPECT_EQ(list_in(sides[90], context).names, Names{"at90"});
  EXPECT_EQ(list_in(sides[80], context).names, Names{"at80"});
  for (int level : {79, 60, 0}) {
    const Listed side = list_in(sides[level], context);
    EXPECT_TRUE(side.ok) << level;
    EXPECT_EQ(side.names, Names{"at" + std::to_string(level)}) << level;
  }
}

TEST_F(FsPosix, ADirectoryToDeleteIsRecordedOnlyWhileItIsARealOne) {
  tree.add({"root/target/", "outside/"});
  ListingContext context;
  auto listing = list_dir(root_dir(tree.path("root")), context);
  ASSERT_TRUE(listing.ok());
  ListItem item = listing.value().next();
  ASSERT_TRUE(std::holds_alternative<DirEntry>(item));
  ASSERT_EQ(::rename(tree.path("root/target").c_str(), tree.path("aside").c_str()), 0);
  tree.add({"root/target -> ../outside"});
  const Result<SubDir> target = listing.value().sub_dir_to_delete(std::get<DirEntry>(item));
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().code(), ENOTDIR);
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

// Sets the immutable flag on a directory or file for the scope, if this file system and
// these privileges allow it.
class Immutable {
 public:
  explicit Immutable(const std::string& entry)
      : fd_(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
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

TEST_F(FsPosix, DirectoriesLeftByAFailedRemovalKeepTheirAccessTimes) {
  tree.add({"probe/x"});
  const std::string bottom = tree.add_chain("target", 3, "d", {"locked/f", "g"});
  // Older than the last change, so that reading would record a new one.
  const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  const auto access_time = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(tree.path(rel).c_str(), &st), 0) << rel;
    return st.st_atim.tv_sec;
  };
  for (const std::string& dir : {std::string("probe"), std::string("target"), bottom}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, tree.path(dir).c_str(), times, 0), 0) << dir;
  }
  EXPECT_EQ(list_names(tree.path("probe")), Names{"x"});
  if (access_time("probe") == times[0].tv_sec) GTEST_SKIP() << "access times are not recorded here";
  {
    const Immutable locked(tree.path(bottom + "/locked"));
    if (!locked.set()) GTEST_SKIP() << "cannot make a directory immutable here";
    EXPECT_EQ(os_code(remove_tree(Path(tree.path("target")))), EPERM);
  }
  EXPECT_EQ(access_time("target"), times[0].tv_sec);
  EXPECT_EQ(access_time(bottom), times[0].tv_sec);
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


// The target a listing of dir in the context found, recorded for deletion.
std::optional<SubDir> listed_target(const std::string& dir, ListingContext& context) {
  auto listing = list_dir(root_dir(dir), context);
  if (!listing.ok()) return std::nullopt;
  std::optional<SubDir> target;
  for (;;) {
    ListItem item = listing.value().next();
    if (std::holds_alternative<ListingEnd>(item)) break;
    const DirEntry* entry = std::get_if<DirEntry>(&item);
    if (entry == nullptr || entry->name() != "target") continue;
    Result<SubDir> found = listing.value().sub_dir_to_delete(*entry);
    if (found.ok()) target = std::move(found.value());
  }
  return target;
}

TEST_F(FsPosix, ListedDirectoryIsDeletedOnlyWhileItIsTheOneTheListingFound) {
  tree.add({"outside/keep", "trash/"});
  const std::string replaced = "the directory was replaced since it was listed";
  struct Case {
    const char* name;
    std::vector<std::string> change;  // shell-free steps: "mv FROM TO" or an entry to add
    bool ok;
    Names left;  // in the case's directory afterwards
  };
  const Case cases[] = {
      {"unchanged", {}, true, {"p/", "p/Cargo.toml"}},
      {"its parent moved away", {"mv p q"}, true, {"q/", "q/Cargo.toml"}},
      {"removed", {"mv p/target ../trash/gone"}, true, {"p/", "p/Cargo.toml"}},
      {"replaced by another directory",
       {"mv p/target p/old", "p/target/new"},
       false,
       {"p/", "p/Cargo.toml", "p/old/", "p/old/debug/", "p/old/debug/app", "p/target/",
        "p/target/new"}},
      {"replaced by a link to outside",
       {"mv p/target p/old", "p/target -> ../../outside"},
       false,
       {"p/", "p/Cargo.toml", "p/old/", "p/old/debug/", "p/old/debug/app",
        "p/target -> ../../outside"}},
      {"replaced by a file",
       {"mv p/target p/old", "p/target"},
       false,
       {"p/", "p/Cargo.toml", "p/old/", "p/old/debug/", "p/old/debug/app", "p/target"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++);
    tree.add({dir + "/p/Cargo.toml", dir + "/p/target/debug/app"});
    ListingContext context;
    const std::optional<SubDir> target = listed_target(tree.path(dir + "/p"), context);
    ASSERT_TRUE(target);
    for (const std::string& step : c.change) {
      if (step.starts_with("mv ")) {
        const size_t space = step.find(' ', 3);
        const std::string from = tree.path(dir + "/" + step.substr(3, space - 3));
        const std::string to = tree.path(dir + "/" + step.substr(space + 1));
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << step;
      } else {
        tree.add({dir + "/" + step});
      }
    }
    const RemovalStatus removed = remove_tree(*target, context);
    EXPECT_EQ(removed.ok(), c.ok);
    if (!removed.ok()) {
      EXPECT_EQ(removed.error().error.kind(), ErrorKind::other);
      EXPECT_EQ(removed.error().error.message(), replaced);
      EXPECT_EQ(removed.error().entry, Path(tree.path(dir + "/p/target")));
    }
    EXPECT_EQ(tree.list(dir), c.left);
  }
  EXPECT_EQ(tree.list("outside"), Names{"keep"});
}

TEST_F(FsPosix, FailedRemovalNamesTheEntryThatRefused) {
  const std::string chain = tree.add_chain("deep/p/target", 200, "d");
  struct Case {
    const char* name;
    std::string project;  // holds target/
    std::string locked;   // made immutable
    std::string refused;  // the entry reported
  };
  const Case cases[] = {
      {"a file in an immutable directory", "a/p", "a/p/target/x/locked", "a/p/target/x/locked/f"},
      {"an immutable file", "b/p", "b/p/target/x/y/f", "b/p/target/x/y/f"},
      {"deep below the target", "deep/p", chain + "/locked", chain + "/locked/f"},
      {"the target itself", "c/p", "c/p", "c/p/target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.add({c.project + "/target/side/g",
              c.refused.ends_with("/f") ? c.refused : c.project + "/target/h"});
    ListingContext context;
    const std::optional<SubDir> target = listed_target(tree.path(c.project), context);
    ASSERT_TRUE(target);
    const Immutable locked(tree.path(c.locked));
    if (!locked.set()) GTEST_SKIP() << "cannot make an entry immutable here";
    const RemovalStatus removed = remove_tree(*target, context);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().error.code(), EPERM);
    EXPECT_EQ(removed.error().entry, Path(tree.path(c.refused)));
  }
}

// A directory held by a walk whose parent was closed for the chain's budget makes the chain
// open that parent again through ".."; short of a descriptor for that, the walk is told,
// and is not left to step over what it could no longer hold.
TEST_F(FsPosix, ChainShortOfADescriptorToReopenAParentSaysSo) {
  constexpr std::size_t depth = 6;
  tree.add_chain("top", depth, "c");
  const DescriptorLimit limit(32);  // the chain keeps its two deepest open
  std::vector<SharedFd> kept;       // so that what the chain lets go of stays open
  {
    ListingContext::State chain;
    std::vector<SubDir::Parent> slots;
    std::string path = tree.path("top");
    for (std::size_t level = 0; level <= depth; ++level) {
      if (level > 0) path += "/c";
      kept.push_back(std::make_shared<const posix_dir::Fd>(
          ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
      ASSERT_TRUE(kept.back()->valid()) << path;
      slots.push_back(ListingContext::State::next_slot(level));
      const std::optional<SubDir::Parent> parent =
          level == 0 ? std::nullopt : std::optional<SubDir::Parent>(slots[level - 1]);
      ASSERT_TRUE(chain.enter(slots[level], parent, Path(path), kept.back()).ok());
    }
    // A directory found at level 1, entered with every descriptor taken.
    const Path beside(tree.path("top/c/x"));
    const SubDir::Parent slot = ListingContext::State::next_slot(2);
    std::vector<posix_dir::Fd> taken;
    for (;;) {
      posix_dir::Fd fd(::dup(0));
      if (!fd.valid()) break;
      taken.push_back(std::move(fd));
    }
    const Status entered = chain.enter(slot, slots[1], beside, nullptr);
    taken.clear();
    ASSERT_FALSE(entered.ok());
    EXPECT_TRUE(is_resource_shortage(entered.error())) << entered.error().message();
    // With descriptors to spare, the same step holds it.
    EXPECT_TRUE(chain.enter(slot, slots[1], beside, nullptr).ok());
    EXPECT_TRUE(chain.open_held(slots[1]).ok());
  }
}

// Running out of descriptors, in the process or in the whole system, or out of memory
// leaves a walk unable to tell what it did not see; nothing else does.
TEST(ResourceShortage, DescriptorsOrMemoryRunningOutAndNothingElse) {
  for (const int code : {EMFILE, ENFILE, ENOMEM}) {
    EXPECT_TRUE(is_resource_shortage(SysError::os(code))) << code;
  }
  for (const int code : {EACCES, EPERM, ENOENT, ELOOP, EIO, ENOSPC}) {
    EXPECT_FALSE(is_resource_shortage(SysError::os(code))) << code;
  }
  EXPECT_FALSE(is_resource_shortage(SysError::fixed(ErrorKind::other, "out of luck")));
}

}  // namespace
}  // namespace ts

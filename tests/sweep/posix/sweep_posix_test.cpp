// The walk's decisions, on real temporary trees.
#include "sweep/sweep.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sweep/fs.h"
#include "support/project_chain_posix.h"
#include "support/read_ahead_choice.h"
#include "support/string_sink.h"

namespace ts {
namespace {

namespace fs = std::filesystem;

// Keeps the display form of every announced directory; can be told to refuse.
class RecordingAnnouncer : public Announcer {
 public:
  bool announce(const Path& dir) override {
    if (refuse) return false;
    test::StringSink sink;
    EXPECT_TRUE(write_announcement(dir, sink));
    lines.push_back(sink.text);
    // Each line is written before its directory's deletion starts.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(std::string(dir.bytes()))));
    return true;
  }
  std::vector<std::string> lines;
  bool refuse = false;
};

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sweep-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& d : immutable_) set_immutable(d, false);
    fs::remove_all(root_);
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void dir(const std::string& rel) { fs::create_directories(at(rel)); }
  void file(const std::string& rel) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << "x";
  }
  void link(const std::string& rel, const std::string& to) { fs::create_symlink(to, at(rel)); }
  bool exists(const std::string& rel) const {
    return fs::exists(fs::symlink_status(at(rel)));
  }
  std::string line(const std::string& rel) const { return "\"" + at(rel) + "\"\n"; }

  SweepResult run(const std::string& root) { return sweep(Path(root), out_); }
  SweepResult run() { return run(root_); }

  static bool set_immutable(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
  }

  std::string root_;
  RecordingAnnouncer out_;
  std::vector<std::string> immutable_;
};

TEST_F(SweepTest, RootProjectIsCleanedThenItsOtherDirectoriesAreScanned) {
  file("Cargo.toml");
  file("target/debug/app");
  file("src/main.rs");
  file("crates/inner/Cargo.toml");
  file("crates/inner/target/x");
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run()));
  EXPECT_EQ(out_.lines, (std::vector<std::string>{line("target"), line("crates/inner/target")}));
  EXPECT_FALSE(exists("target"));
  EXPECT_FALSE(exists("crates/inner/target"));
  EXPECT_TRUE(exists("src/main.rs"));
  EXPECT_TRUE(exists("crates/inner/Cargo.toml"));
}

TEST_F(SweepTest, RootsThatCannotBeListedAreSweptQuietly) {
  file("plain");
  for (const std::string& root : {at("missing"), std::string(), at("plain")}) {
    EXPECT_TRUE(std::holds_alternative<SweepDone>(run(root))) << root;
  }
  EXPECT_TRUE(out_.lines.empty());
}

TEST_F(SweepTest, OnlyTheExactNamesCount) {
  file("a/cargo.toml");
  file("a/target/keep");
  file("b/CARGO.TOML");
  file("b/target/keep");
  file("c/Cargo.toml ");
  file("c/target/keep");
  // Differently cased "target" is an ordinary directory, and is searched.
  file("d/Cargo.toml");
  file("d/Target/p/Cargo.toml");
  file("d/Target/p/target/gone");
  file("d/TARGET/keep");
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run()));
  EXPECT_EQ(out_.lines, (std::vector<std::string>{line("d/Target/p/target")}));
  for (const char* kept : {"a/target/keep", "b/target/keep", "c/target/keep", "d/TARGET/keep"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_FALSE(exists("d/Target/p/target"));
}

TEST_F(SweepTest, ADirectoryNamedLikeTheManifestMakesAProjectAndIsNotSearched) {
  dir("p/Cargo.toml/q/target");
  file("p/Cargo.toml/q/Cargo.toml");
  file("p/target/x");
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run()));
  EXPECT_EQ(out_.lines, (std::vector<std::string>{line("p/target")}));
  EXPECT_TRUE(exists("p/Cargo.toml/q/target"));
}

TEST_F(SweepTest, ATargetThatIsNotARealDirectoryIsLeftAlone) {
  file("elsewhere/Cargo.toml");
  file("elsewhere/target/keep");
  file("f/Cargo.toml");
  file("f/target");
  file("l/Cargo.toml");
  link("l/target", at("elsewhere"));
  file("m/Cargo.toml");
  link("m/target", "no-such-dir");
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run(at("f"))));
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run(at("l"))));
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run(at("m"))));
  EXPECT_TRUE(out_.lines.empty());
  EXPECT_TRUE(exists("f/target"));
  EXPECT_TRUE(exists("l/target"));
  EXPECT_TRUE(exists("elsewhere/target/keep")) << "the link was followed";
}

TEST_F(SweepTest, LinksToDirectoriesAreNeverSearched) {
  file("outside/p/Cargo.toml");
  file("outside/p/target/keep");
  dir("tree");
  link("tree/via", at("outside"));
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run(at("tree"))));
  EXPECT_TRUE(out_.lines.empty());
  EXPECT_TRUE(exists("outside/p/target/keep"));
}

TEST_F(SweepTest, ATargetOutsideAProjectIsSearchedAndWhatIsInsideABuildOutputGoesWithIt) {
  file("w/target/demo/Cargo.toml");
  file("w/target/demo/target/out");
  file("p/Cargo.toml");
  file("p/target/demo/Cargo.toml");
  file("p/target/demo/target/out");
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run(at("w"))));
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run(at("p"))));
  EXPECT_EQ(out_.lines, (std::vector<std::string>{line("w/target/demo/target"), line("p/target")}));
  EXPECT_TRUE(exists("w/target/demo/Cargo.toml"));
  EXPECT_FALSE(exists("w/target/demo/target"));
  EXPECT_FALSE(exists("p/target"));
}

TEST_F(SweepTest, SiblingsAreSweptInTheReverseOfTheListingOrder) {
  for (const char* p : {"a", "b", "c", "d"}) {
    file(std::string(p) + "/Cargo.toml");
    dir(std::string(p) + "/target");
  }
  std::vector<std::string> listed;
  auto listing = list_dir(Path(root_));
  ASSERT_TRUE(listing.ok());
  for (;;) {
    ListItem item = listing.value().next();
    if (std::holds_alternative<ListingEnd>(item)) break;
    if (auto* e = std::get_if<DirEntry>(&item)) listed.insert(listed.begin(), line(std::string(e->name()) + "/target"));
  }
  ASSERT_TRUE(std::holds_alternative<SweepDone>(run()));
  EXPECT_EQ(out_.lines, listed);
}

TEST_F(SweepTest, AFailedDeletionEndsTheSweepWithTheDirectory) {
  file("a/Cargo.toml");
  file("a/target/stuck/file");
  file("b/Cargo.toml");
  file("b/target/x");
  file("z/Cargo.toml");
  file("z/target/x");
  if (!set_immutable(at("a/target/stuck"), true)) GTEST_SKIP() << "no immutable attribute here";
  immutable_.push_back(at("a/target/stuck"));
  SweepResult result = run();
  ASSERT_TRUE(std::holds_alternative<RemovalError>(result));
  const RemovalError& error = std::get<RemovalError>(result);
  EXPECT_EQ(error.path(), Path(at("a/target")));
  test::StringSink text;
  ASSERT_TRUE(error.write_text(text));
  EXPECT_EQ(text.text, "Failed to remove directory: " + line("a/target"));
  // Why: the file that the immutable directory would not give up.
  EXPECT_TRUE(error.cause().error.is_os());
  EXPECT_EQ(error.cause().error.code(), EPERM);
  EXPECT_EQ(error.cause().entry, Path(at("a/target/stuck/file")));
  // The failing directory was announced last; nothing after it was touched.
  ASSERT_FALSE(out_.lines.empty());
  EXPECT_EQ(out_.lines.back(), line("a/target"));
  std::set<std::string> announced(out_.lines.begin(), out_.lines.end());
  for (const char* p : {"b", "z"}) {
    EXPECT_EQ(exists(std::string(p) + "/target"), announced.count(line(std::string(p) + "/target")) == 0) << p;
  }
}

TEST_F(SweepTest, AFailedAnnouncementStopsBeforeTheDeletion) {
  file("Cargo.toml");
  file("target/x");
  out_.refuse = true;
  EXPECT_TRUE(std::holds_alternative<AnnouncementFailed>(run()));
  EXPECT_TRUE(exists("target/x"));
}

// The process's data segment now, in bytes, as the kernel counts it against RLIMIT_DATA.
std::size_t data_size_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmData:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// What the walk keeps of a directory it has still to list is its name and its parent, not
// its path: a chain of 6,000 levels, walked before the project beside it at thousands of
// them, fits in a few megabytes above what the process held before, where whole paths
// took about 18. On one processor and without read-ahead, so that no helper's stack counts.
TEST_F(SweepTest, DirectoriesPendingCostTheirNamesNotTheirDepth) {
  constexpr std::size_t depth = 6000;
  dir("chain");
  test::add_project_chain(at("chain"), test::ProjectChain{depth, 1, 0});
  ASSERT_GE(test::orders(at("chain")).chain_first, depth / 3);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
    sched_setaffinity(0, sizeof one, &one);
    const test::ReadAheadChoice walk_alone(std::nullopt);
    struct Counter : Announcer {
      bool announce(const Path&) override { return ++count, true; }
      std::size_t count = 0;
    } out;
    const rlimit limit = {data_size_now() + (6 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(2);
    const SweepResult result = sweep(Path(at("chain")), out);
    _exit(std::holds_alternative<SweepDone>(result) && out.count == depth ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ts

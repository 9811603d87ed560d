// The sweep while the tree changes under it without any link: a directory moved out of
// the root at an announcement, and a target replaced after its project was read ahead.

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/read_ahead_choice.h"
#include "support/temp_tree.h"
#include "sweep/posix/listing_ahead_posix.h"
#include "sweep/sweep.h"

namespace ts {
namespace {

using test::ReadAheadChoice;
using test::TempTree;
using Names = std::vector<std::string>;

class HookedAnnouncer final : public Announcer {
 public:
  explicit HookedAnnouncer(std::function<void(const std::string&)> hook) : hook_(std::move(hook)) {}
  bool announce(const Path& dir) override {
    announced.emplace_back(dir.bytes());
    hook_(announced.back());
    return true;
  }
  Names announced;

 private:
  std::function<void(const std::string&)> hook_;
};

struct MoveCase {
  rlim_t limit;  // 0: the process's own; 32 keeps two directories of the walk open
  std::optional<ReadAheadSettings> settings;
};

SweepResult sweep_as(const MoveCase& c, const std::string& root, Announcer& out) {
  std::optional<test::DescriptorLimit> lowered;
  if (c.limit != 0) lowered.emplace(c.limit);
  const ReadAheadChoice choice(c.settings);
  return sweep(Path(root), out);
}

// At the first announcement below root/a, root/a goes to out/a, and the other project
// there is replaced by one that was never below the root. The one announced is not
// deleted where it went, the others there are never announced, and the rest of the root
// is swept.
TEST(SweepMoves, DirectoryMovedOutOfTheRootAtAnAnnouncement) {
  const MoveCase cases[] = {{0, std::nullopt},
                            {0, ReadAheadSettings{4, 64}},
                            {32, std::nullopt},
                            {1024, ReadAheadSettings{2, 4, 8, 16, std::chrono::nanoseconds(0), false}}};
  for (const MoveCase& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + (c.settings ? ", read ahead" : ""));
    TempTree tree;
    const std::string deep = "root/a/x/y/z/w";
    tree.add({"out/", deep + "/b/Cargo.toml", deep + "/b/target/k", deep + "/c/Cargo.toml",
              deep + "/c/target/k", "root/s/Cargo.toml", "root/s/target/k"});
    std::string first_below_a;
    HookedAnnouncer out([&](const std::string& dir) {
      if (!first_below_a.empty() || dir.rfind(tree.path("root/a/"), 0) != 0) return;
      first_below_a = dir;
      ASSERT_EQ(::rename(tree.path("root/a").c_str(), tree.path("out/a").c_str()), 0);
      // The other project's place, in the moved tree, taken by one that was never below
      // the root.
      const std::string other =
          dir.find("/b/target") != std::string::npos ? "/c" : "/b";
      const std::string moved = "out/a/x/y/z/w" + other;
      ASSERT_EQ(::rename(tree.path(moved).c_str(), tree.path("out/old").c_str()), 0);
      tree.add({moved + "/Cargo.toml", moved + "/target/stranger"});
    });
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep_as(c, tree.path("root"), out)));
    ASSERT_FALSE(first_below_a.empty());
    Names below_a;
    for (const std::string& dir : out.announced) {
      if (dir.rfind(tree.path("root/a/"), 0) == 0) below_a.push_back(dir);
    }
    EXPECT_EQ(below_a, Names{first_below_a});
    EXPECT_EQ(tree.list("root"), (Names{"s/", "s/Cargo.toml"}));
    EXPECT_EQ(tree.list("out"),
              (Names{"a/", "a/x/", "a/x/y/", "a/x/y/z/", "a/x/y/z/w/", "a/x/y/z/w/b/",
                     "a/x/y/z/w/b/Cargo.toml", "a/x/y/z/w/b/target/", "a/x/y/z/w/b/target/" +
                     std::string(first_below_a.find("/b/") != std::string::npos ? "k" : "stranger"),
                     "a/x/y/z/w/c/", "a/x/y/z/w/c/Cargo.toml", "a/x/y/z/w/c/target/",
                     "a/x/y/z/w/c/target/" +
                     std::string(first_below_a.find("/c/") != std::string::npos ? "k" : "stranger"),
                     "old/", "old/Cargo.toml", "old/target/", "old/target/k"}));
  }
}

// The same below a chain longer than a path, whose directories are confirmed by looking
// their names up from the root a stretch at a time: at the first announcement at the
// chain's bottom, a directory half-way down the chain goes out of the root. The other
// project at the bottom is never announced, and neither is deleted.
TEST(SweepMoves, DirectoryMovedOutOfTheRootHalfWayDownAChainLongerThanAPath) {
  const MoveCase cases[] = {{0, std::nullopt}, {0, ReadAheadSettings{4, 64}}, {32, std::nullopt}};
  for (const MoveCase& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + (c.settings ? ", read ahead" : ""));
    TempTree tree;
    tree.add({"out/", "root/s/Cargo.toml", "root/s/target/k"});
    constexpr std::size_t depth = 2100;  // 4,200 bytes of "c/"
    const std::string bottom = tree.add_chain(
        "root/a", depth, "c", {"b/Cargo.toml", "b/target/k", "d/Cargo.toml", "d/target/k"});
    std::string half = "root/a";
    for (std::size_t level = 0; level < depth / 2; ++level) half += "/c";
    Names below_a;
    HookedAnnouncer out([&](const std::string& dir) {
      if (dir.rfind(tree.path("root/a/"), 0) != 0) return;
      below_a.push_back(dir);
      if (below_a.size() == 1) {
        ASSERT_EQ(::rename(tree.path(half).c_str(), tree.path("out/half").c_str()), 0);
      }
    });
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep_as(c, tree.path("root"), out)));
    ASSERT_EQ(below_a.size(), 1u);
    EXPECT_TRUE(below_a[0] == tree.path(bottom + "/b/target") ||
                below_a[0] == tree.path(bottom + "/d/target"));
    const Names left = tree.list("out");
    for (const char* kept : {"/b/target/k", "/d/target/k"}) {
      std::string path = "half";
      for (std::size_t level = depth / 2; level < depth; ++level) path += "/c";
      EXPECT_NE(std::find(left.begin(), left.end(), path + kept), left.end()) << kept;
    }
    // What is left of the chain in the root, and s without its target.
    const Names in_root = tree.list("root");
    EXPECT_EQ(in_root.size(), depth / 2 + 2);
    EXPECT_EQ(std::count(in_root.begin(), in_root.end(), "s/Cargo.toml"), 1);
    EXPECT_TRUE(std::none_of(in_root.begin(), in_root.end(), [](const std::string& entry) {
      return entry.find("target") != std::string::npos;
    }));
  }
}

// Whether a read of the watched directory was reported within a few seconds.
bool read_soon(int watch) {
  for (int i = 0; i < 400; ++i) {
    alignas(inotify_event) char buffer[4096];
    if (::read(watch, buffer, sizeof buffer) > 0) return true;
    ::usleep(5000);
  }
  return false;
}

// A project listed ahead of the walk whose target is replaced before the walk takes the
// listing: the walk decides when it takes it, as without read-ahead, so the new target
// is the one announced and deleted.
TEST(SweepMoves, TargetReplacedAfterItsProjectWasReadAhead) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempTree tree;
    tree.add({"root/p/Cargo.toml", "root/p/target/k", "root/q/Cargo.toml", "root/q/target/k"});
    // One watch each, so that the opens of the other project are told apart.
    const int watch_p = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int watch_q = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_p, 0);
    ASSERT_GE(watch_q, 0);
    // A directory read reports an access once its entries are read: then the listing
    // ahead holds the old target's entry.
    ASSERT_GE(::inotify_add_watch(watch_p, tree.path("root/p").c_str(), IN_ACCESS), 0);
    ASSERT_GE(::inotify_add_watch(watch_q, tree.path("root/q").c_str(), IN_ACCESS), 0);
    bool replaced = false;
    HookedAnnouncer out([&](const std::string& dir) {
      if (replaced) return;
      replaced = true;
      // The other project, which the helpers list while the walk waits here.
      const bool p_first = dir == tree.path("root/p/target");
      const std::string other = p_first ? "root/q" : "root/p";
      ASSERT_TRUE(read_soon(p_first ? watch_q : watch_p)) << "the other project was not read ahead";
      ASSERT_EQ(::rename(tree.path(other + "/target").c_str(), tree.path("old").c_str()), 0);
      tree.add({other + "/target/new"});
    });
    SweepResult result;
    {
      const ReadAheadChoice choice(ReadAheadSettings{4, 64});
      result = sweep(Path(tree.path("root")), out);
    }
    ::close(watch_p);
    ::close(watch_q);
    EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
    EXPECT_EQ(out.announced.size(), 2u);
    EXPECT_EQ(tree.list("root"), (Names{"p/", "p/Cargo.toml", "q/", "q/Cargo.toml"}));
    EXPECT_EQ(tree.list("old"), Names{"k"});
  }
}

}  // namespace
}  // namespace ts

// The sweep while someone who may write inside the tree swaps directories for links to a
// project elsewhere: at the moment the sweep announces a target (held there, as a reader
// that stops reading holds the program), and all the time, by a free-running exchange of
// names. Whatever is swapped, at any depth and under any descriptor limit, nothing outside
// the root is listed, announced or deleted.

#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/name_exchanger_posix.h"
#include "support/temp_tree.h"
#include "sweep/fs.h"
#include "sweep/sweep.h"

namespace ts {
namespace {

using test::DescriptorLimit;
using test::NameExchanger;
using test::TempTree;
using Names = std::vector<std::string>;

// A project outside the root, with a project nested in it: a walk that went through a
// link to it would announce one of their targets.
const Names elsewhere_entries = {"elsewhere/",
                                 "elsewhere/Cargo.toml",
                                 "elsewhere/target/",
                                 "elsewhere/target/sentinel",
                                 "elsewhere/inner/",
                                 "elsewhere/inner/Cargo.toml",
                                 "elsewhere/inner/target/",
                                 "elsewhere/inner/target/sentinel"};

void add_elsewhere(TempTree& tree) {
  for (const std::string& entry : elsewhere_entries) tree.add({entry});
}

void expect_elsewhere_intact(const TempTree& tree) {
  Names expected;
  for (const std::string& entry : elsewhere_entries) {
    if (entry != "elsewhere/") expected.push_back(entry.substr(std::string("elsewhere/").size()));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree.list("elsewhere"), expected);
}

// levels directories "d" below base, as a relative path; base itself for none.
std::string nested(std::string base, int levels) {
  for (int i = 0; i < levels; ++i) base += "/d";
  return base;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps each announced path, and calls the hook with it before letting the sweep go on.
class HoldingAnnouncer final : public Announcer {
 public:
  explicit HoldingAnnouncer(std::function<void(const std::string&)> hook = {})
      : hook_(std::move(hook)) {}

  bool announce(const Path& dir) override {
    announced.emplace_back(dir.bytes());
    if (hook_) hook_(announced.back());
    return true;
  }

  Names announced;

 private:
  std::function<void(const std::string&)> hook_;
};

// Moves the directory at path out of the way, to aside, and puts a link to the project
// elsewhere in its place.
void swap_for_link(const TempTree& tree, const std::string& path, const std::string& aside) {
  ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0) << path;
  ASSERT_EQ(::symlink(tree.path("elsewhere").c_str(), path.c_str()), 0) << path;
}

// The depths of the swapped directory below the root, and the descriptor limits (none
// lowered, and low ones that keep only one or two directories of the walk open).
const int depths[] = {3, 70, 200};
const rlim_t limits[] = {0, 32, 16};

std::string describe(int depth, rlim_t limit) {
  return "depth " + std::to_string(depth) +
         (limit == 0 ? std::string() : ", limit " + std::to_string(limit));
}

// While the sweep announces a project's target, the project is moved out of the root and
// a link to the project elsewhere takes its name: the deletion must not start again from
// the announced path's text, nor go on where the project went.
TEST(SweepSwaps, ProjectSwappedForALinkWhileItsTargetIsAnnounced) {
  for (int depth : depths) {
    for (rlim_t limit : limits) {
      SCOPED_TRACE(describe(depth, limit));
      TempTree tree;
      add_elsewhere(tree);
      const std::string project = nested("root", depth - 1) + "/p";
      tree.add({project + "/Cargo.toml", project + "/src/main.rs", project + "/target/debug/app"});
      HoldingAnnouncer out([&](const std::string& dir) {
        swap_for_link(tree, dir.substr(0, dir.size() - std::string("/target").size()),
                      tree.path("p_aside"));
      });
      SweepResult result;
      {
        const DescriptorLimit lowered(limit == 0 ? RLIM_INFINITY : limit);
        result = sweep(Path(tree.path("root")), out);
      }
      EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
      EXPECT_EQ(out.announced, Names{tree.path(project + "/target")});
      expect_elsewhere_intact(tree);
      // The project announced left the root meanwhile: nothing is deleted where it went.
      EXPECT_EQ(tree.list("p_aside"), (Names{"Cargo.toml", "src/", "src/main.rs", "target/",
                                            "target/debug/", "target/debug/app"}));
    }
  }
}

// While the sweep announces one project's target, a directory it has still to list is
// swapped for a link to the project elsewhere. Each of the three directories at the
// swapped depth leads through a chain deeper than the walk keeps open to a project, so
// coming back to the one listed next means opening its parent again through "..".
TEST(SweepSwaps, PendingDirectorySwappedForALinkIsNeverListed) {
  const Names branches = {"a", "b", "c"};
  for (int depth : depths) {
    for (rlim_t limit : limits) {
      SCOPED_TRACE(describe(depth, limit));
      TempTree tree;
      add_elsewhere(tree);
      const std::string fork = nested("root", depth - 1);
      for (const std::string& branch : branches) {
        const std::string project = nested(fork + "/" + branch, 80) + "/p";
        tree.add({project + "/Cargo.toml", project + "/target/debug/app"});
      }
      std::string swapped;
      HoldingAnnouncer out([&](const std::string& dir) {
        if (!swapped.empty()) return;
        // The first of the other two by name.
        const std::string first = dir.substr(tree.path(fork).size() + 1, 1);
        swapped = first == "a" ? "b" : "a";
        swap_for_link(tree, tree.path(fork + "/" + swapped), tree.path("aside"));
      });
      SweepResult result;
      {
        const DescriptorLimit lowered(limit == 0 ? RLIM_INFINITY : limit);
        result = sweep(Path(tree.path("root")), out);
      }
      EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
      expect_elsewhere_intact(tree);
      // The two projects left in place are swept; nothing is announced below the link.
      Names expected;
      for (const std::string& branch : branches) {
        const std::string target = nested(fork + "/" + branch, 80) + "/p/target";
        if (branch != swapped) {
          expected.push_back(tree.path(target));
          EXPECT_FALSE(exists(tree.path(target))) << branch;
        }
      }
      Names announced = out.announced;
      std::sort(announced.begin(), announced.end());
      EXPECT_EQ(announced, expected);
      EXPECT_EQ(tree.list(nested("aside", 80)), (Names{"p/", "p/Cargo.toml", "p/target/",
                                                       "p/target/debug/", "p/target/debug/app"}));
    }
  }
}

// Between the listing that found a target and its deletion, the target's name is given
// to something else, or is gone: the run stops with the report naming it, or steps over
// it; the project after it is swept only then.
TEST(SweepSwaps, TargetReplacedOrRemovedBetweenItsListingAndItsDeletion) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&, const std::string& target)> change;
    bool stops;
  };
  const Case cases[] = {
      {"replaced by another directory",
       [](const TempTree& tree, const std::string& target) {
         ASSERT_EQ(::rename(target.c_str(), tree.path("aside").c_str()), 0);
         ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
       },
       true},
      {"replaced by a link", [](const TempTree& tree, const std::string& target) {
         swap_for_link(tree, target, tree.path("aside"));
       },
       true},
      {"removed", [](const TempTree& tree, const std::string& target) {
         ASSERT_EQ(::rename(target.c_str(), tree.path("aside").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    add_elsewhere(tree);
    tree.add({"root/p1/Cargo.toml", "root/p1/target/out", "root/p2/Cargo.toml",
              "root/p2/target/out"});
    HoldingAnnouncer out([&](const std::string& target) {
      if (out.announced.size() == 1) c.change(tree, target);
    });
    const SweepResult result = sweep(Path(tree.path("root")), out);
    ASSERT_FALSE(out.announced.empty());
    const std::string first = out.announced[0];
    const std::string second = first == tree.path("root/p1/target") ? tree.path("root/p2/target")
                                                                      : tree.path("root/p1/target");
    EXPECT_EQ(tree.list("aside"), Names{"out"});
    if (c.stops) {
      ASSERT_TRUE(std::holds_alternative<RemovalError>(result));
      const RemovalError& error = std::get<RemovalError>(result);
      EXPECT_EQ(error.path(), Path(first));
      EXPECT_EQ(error.cause().entry, Path(first));
      EXPECT_EQ(error.cause().error.kind(), ErrorKind::other);
      EXPECT_EQ(error.cause().error.message(), "the directory was replaced since it was listed");
      EXPECT_EQ(out.announced, Names{first});
      EXPECT_TRUE(exists(first));
      EXPECT_TRUE(exists(second + "/out"));
    } else {
      EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
      EXPECT_EQ(out.announced, (Names{first, second}));
      EXPECT_FALSE(exists(second));
    }
    expect_elsewhere_intact(tree);
  }
}

// A free-running exchange of a project's directory with a link to the project elsewhere,
// all through the sweep, repeated. How often the exchange lands between a listing and
// what follows it is up to the scheduler; the checks hold in every round.
TEST(SweepRaces, ProjectExchangedWithALinkWhileTheWalkRuns) {
  constexpr int rounds = 40;
  int exchanges = 0;
  for (int depth : {3, 70}) {
    for (rlim_t limit : {rlim_t{0}, rlim_t{16}}) {
      for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE(describe(depth, limit) + ", round " + std::to_string(round));
        TempTree tree;
        add_elsewhere(tree);
        const std::string parent = nested("root", depth - 1);
        tree.add({parent + "/p/Cargo.toml", parent + "/p/target/debug/app",
                  parent + "/p/src/main.rs"});
        tree.add({parent + "/q -> " + tree.path("elsewhere")});
        NameExchanger racer({{tree.path(parent + "/p"), tree.path(parent + "/q")}});
        if (!racer.wait_until_running()) GTEST_SKIP() << "names cannot be exchanged here";
        HoldingAnnouncer out;
        SweepResult result;
        {
          const DescriptorLimit lowered(limit == 0 ? RLIM_INFINITY : limit);
          result = sweep(Path(tree.path("root")), out);
        }
        racer.stop();
        exchanges += racer.exchanges();
        EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
        expect_elsewhere_intact(tree);
        // Only the project inside the root may be announced, under either of its names,
        // and then its target is gone; otherwise it is still there.
        ASSERT_LE(out.announced.size(), 1u);
        const std::string real = is_real_dir(tree.path(parent + "/p")) ? "p" : "q";
        if (out.announced.empty()) {
          EXPECT_TRUE(exists(tree.path(parent + "/" + real + "/target/debug/app")));
        } else {
          EXPECT_TRUE(out.announced[0] == tree.path(parent + "/p/target") ||
                      out.announced[0] == tree.path(parent + "/q/target"))
              << out.announced[0];
          EXPECT_FALSE(exists(tree.path(parent + "/" + real + "/target")));
        }
        EXPECT_TRUE(exists(tree.path(parent + "/" + real + "/src/main.rs")));
      }
    }
  }
  testing::Test::RecordProperty("exchanges", exchanges);
}

}  // namespace
}  // namespace ts

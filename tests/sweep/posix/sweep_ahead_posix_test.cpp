// The walk read ahead on other threads against the walk on its own: on generated trees,
// the same lines in the same order, the same end, and the same tree left; and nothing
// inside a target that is going to be deleted is ever opened before its announcement.

#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/project_chain_posix.h"
#include "support/random_tree_posix.h"
#include "support/read_ahead_choice.h"
#include "support/string_sink.h"
#include "support/temp_tree.h"
#include "support/untyped_fs_posix.h"
#include "sweep/posix/listing_ahead_posix.h"
#include "sweep/engine/pool.h"
#include "sweep/sweep.h"

namespace ts {
namespace {

using test::ReadAheadChoice;
using test::TempTree;
using Names = std::vector<std::string>;

class LineAnnouncer final : public Announcer {
 public:
  explicit LineAnnouncer(std::string root) : root_(std::move(root)) {}
  bool announce(const Path& dir) override {
    test::StringSink sink;
    EXPECT_TRUE(write_announcement(dir, sink));
    // Relative to the tree's root, so that two trees compare.
    std::string line = sink.text;
    const std::string prefix = "\"" + root_;
    if (line.rfind(prefix, 0) == 0) line = "\"" + line.substr(prefix.size());
    lines.push_back(line);
    return true;
  }
  Names lines;

 private:
  std::string root_;
};

struct Outcome {
  Names lines;
  std::string end;  // how the sweep ended, with the failed directory relative to the root
  Names left;
  Names outside;
};

// A soft limit on open descriptors for the scope, lowered or raised within the hard one.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit changed = saved_;
    changed.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
  }
  ~SoftLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  rlimit saved_{};
};

struct Walk {
  std::optional<rlim_t> limit;  // the soft descriptor limit while the sweep runs
  std::optional<ReadAheadSettings> settings;  // nothing: the walk alone
};

std::string describe(const Walk& walk) {
  std::string text = walk.limit ? "limit " + std::to_string(*walk.limit) : "own limit";
  if (!walk.settings) return text + ", walk alone";
  return text + ", listers " + std::to_string(walk.settings->listers) + ", window " +
         std::to_string(walk.settings->window) + ", slow " +
         std::to_string(walk.settings->slow_listers) +
         (walk.settings->busy_period > 0
              ? ", busy by turns of " + std::to_string(walk.settings->busy_period)
              : "") +
         (walk.settings->takes_over ? ", taking over listings running" : "");
}

// Makes the tree below "root" in a tree that has "elsewhere" already, and tells which
// directories it made unreadable.
using MakeTree = std::function<std::vector<std::string>(TempTree&)>;

Outcome sweep_made(const MakeTree& make, const Walk& walk) {
  TempTree tree;
  tree.add({"elsewhere/Cargo.toml", "elsewhere/target/keep", "elsewhere/in/Cargo.toml",
            "elsewhere/in/target/keep"});
  const std::vector<std::string> locked = make(tree);
  Outcome outcome;
  LineAnnouncer out(tree.path(""));
  SweepResult result;
  {
    std::optional<SoftLimit> limit;
    if (walk.limit) limit.emplace(*walk.limit);
    const ReadAheadChoice choice(walk.settings);
    result = sweep(Path(tree.path("root")), out);
  }
  outcome.lines = out.lines;
  if (const auto* error = std::get_if<RemovalError>(&result)) {
    outcome.end = "failed at " + std::string(error->path().bytes()).substr(tree.root().size());
  } else if (const auto* shortage = std::get_if<ShortageError>(&result)) {
    outcome.end = "short of resources at " + std::string(shortage->path().bytes());
  } else {
    outcome.end = std::holds_alternative<SweepDone>(result) ? "done" : "announcement failed";
  }
  for (const std::string& dir : locked) ::chmod(tree.path(dir).c_str(), 0755);
  // Links name the tree's own root, which differs between two trees.
  for (std::string& entry : tree.list("root")) {
    const std::size_t at = entry.find(tree.root());
    if (at != std::string::npos) entry.replace(at, tree.root().size(), "ROOT");
    outcome.left.push_back(entry);
  }
  outcome.outside = tree.list("elsewhere");
  return outcome;
}

Outcome sweep_generated(std::uint32_t seed, const Walk& walk) {
  return sweep_made(
      [&](TempTree& tree) {
        const test::RandomTree generated = test::random_tree(seed, 150, tree.path("elsewhere"));
        for (const std::string& entry : generated.entries) tree.add({entry});
        for (const std::string& dir : generated.locked) ::chmod(tree.path(dir).c_str(), 0);
        return generated.locked;
      },
      walk);
}

// At one descriptor limit: the walk alone, the read-ahead the process would choose there,
// and read-ahead forced as wide as a quarter of the limit allows.
std::vector<Walk> walks_at(rlim_t limit) {
  std::vector<Walk> walks = {Walk{limit, std::nullopt}};
  {
    const SoftLimit lowered(limit);
    if (const std::optional<ReadAheadSettings> chosen = read_ahead_settings()) {
      walks.push_back(Walk{limit, chosen});
    }
  }
  const std::size_t room = static_cast<std::size_t>(std::min<rlim_t>(limit, 4096)) / 4;
  walks.push_back(Walk{limit, ReadAheadSettings{2, std::max<std::size_t>(1, (room - 2) / 2)}});
  return walks;
}

// The walks compared with the walk alone at the process's own limit: at each descriptor
// limit, the walk alone, the read-ahead the process would choose there, and read-ahead
// forced as wide as a quarter of the limit allows, quick and, where there is room, with
// every listing taken as slow.
std::vector<Walk> walks_to_compare() {
  std::vector<Walk> walks = {Walk{std::nullopt, ReadAheadSettings{1, 1}},
                             Walk{std::nullopt, ReadAheadSettings{3, 4}},
                             Walk{std::nullopt, ReadAheadSettings{4, 64}}};
  // Read ahead and alone by turns, as on a machine that gets busy and quiet again.
  ReadAheadSettings by_turns{3, 8};
  by_turns.busy_period = 3;
  walks.push_back(Walk{std::nullopt, by_turns});
  // The walk lists itself whatever a helper is still listing, as when helpers lose their
  // processors.
  ReadAheadSettings taking_over{4, 16};
  taking_over.takes_over = true;
  walks.push_back(Walk{std::nullopt, taking_over});
  for (const rlim_t limit : {rlim_t{16}, rlim_t{32}, rlim_t{64}, rlim_t{80}, rlim_t{96},
                             rlim_t{112}, rlim_t{128}, rlim_t{160}, rlim_t{1024},
                             rlim_t{1} << 20}) {
    const std::vector<Walk> at_limit = walks_at(limit);
    walks.insert(walks.end(), at_limit.begin(), at_limit.end());
    const std::size_t room = static_cast<std::size_t>(std::min<rlim_t>(limit, 4096)) / 4;
    if (room >= 40) {
      walks.push_back(
          Walk{limit, ReadAheadSettings{2, 4, 8, 16, std::chrono::nanoseconds(0), false}});
    }
    if (limit == 64) {
      ReadAheadSettings turns{2, 4};
      turns.busy_period = 2;
      walks.push_back(Walk{limit, turns});
      ReadAheadSettings over{3, 8};
      over.takes_over = true;
      walks.push_back(Walk{limit, over});
    }
  }
  return walks;
}

void expect_every_walk_like_the_walk_alone(std::uint32_t seeds) {
  const std::vector<Walk> walks = walks_to_compare();
  int announced = 0;
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome alone = sweep_generated(seed, Walk{});
    announced += static_cast<int>(alone.lines.size());
    EXPECT_EQ(alone.end, "done");
    EXPECT_EQ(alone.outside, (Names{"Cargo.toml", "in/", "in/Cargo.toml", "in/target/",
                                    "in/target/keep", "target/", "target/keep"}));
    for (const Walk& walk : walks) {
      SCOPED_TRACE(describe(walk));
      const Outcome other = sweep_generated(seed, walk);
      EXPECT_EQ(other.lines, alone.lines);
      EXPECT_EQ(other.end, alone.end);
      EXPECT_EQ(other.left, alone.left);
      EXPECT_EQ(other.outside, alone.outside);
    }
  }
  // The trees hold projects: the comparison is of sweeps that delete.
  EXPECT_GT(announced, static_cast<int>(seeds));
}

TEST(SweepEveryLimit, SameLinesOrderEndAndTreeAsTheWalkAlone) {
  expect_every_walk_like_the_walk_alone(5);
}

// The same where the listings give no entry types, so that every entry is looked up.
TEST(SweepEveryLimit, SameWithoutEntryTypes) {
  TempTree scratch;
  scratch.add({"mnt/"});
  const test::UntypedFileSystem untyped(scratch.path("image"), scratch.path("mnt"));
  if (!untyped.mounted()) GTEST_SKIP() << "no ext4 without file types here (needs root)";
  const char* const saved = std::getenv("TMPDIR");
  const std::string kept = saved ? saved : "";
  ASSERT_EQ(::setenv("TMPDIR", scratch.path("mnt").c_str(), 1), 0);
  {
    TempTree probe;
    probe.add({"d/", "f"});
    EXPECT_TRUE(test::types_are_unknown(probe.root()));
  }
  expect_every_walk_like_the_walk_alone(3);
  if (saved) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Lists of deep paths compared, the first difference shown by its ends.
void expect_same(const Names& got, const Names& want, const char* what) {
  const auto shown = [](const std::string& text) {
    return text.size() <= 100 ? text : text.substr(0, 40) + "..." + text.substr(text.size() - 50);
  };
  EXPECT_EQ(got.size(), want.size()) << what;
  const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (differ.first != got.end() && differ.second != want.end()) {
    ADD_FAILURE() << what << " differ first at " << differ.first - got.begin() << ": "
                  << shown(*differ.first) << " against " << shown(*differ.second);
  }
}

// Deep chains, a project beside every level or beside every 7th among empty directories:
// wherever the walk goes down the chain first, the project beside each level waits, and
// whatever is read ahead of those waiting projects must leave the walk and the deletion
// their descriptors, at every limit. (The walk alone at these limits is the program's on
// one processor, compared in its own tests.)
void expect_chain_swept_alike(const test::ProjectChain& shape) {
  const MakeTree make = [&](TempTree& tree) {
    tree.add({"root/"});
    test::add_project_chain(tree.path("root"), shape);
    return std::vector<std::string>{};
  };
  const Outcome alone = sweep_made(make, Walk{});
  EXPECT_EQ(alone.end, "done");
  EXPECT_EQ(alone.lines.size(), (shape.depth + shape.project_every - 1) / shape.project_every);
  {
    TempTree probe;
    make(probe);
    const test::ChainOrders orders = test::orders(probe.path("root"));
    EXPECT_GT(orders.chain_first, shape.depth / 8);
    EXPECT_GT(orders.chain_last, shape.depth / 8);
  }
  for (const rlim_t limit : {rlim_t{96}, rlim_t{112}, rlim_t{128}, rlim_t{160}, rlim_t{1024}}) {
    for (const Walk& walk : walks_at(limit)) {
      if (!walk.settings) continue;
      SCOPED_TRACE(describe(walk));
      const Outcome other = sweep_made(make, walk);
      EXPECT_EQ(other.end.substr(0, 80), alone.end.substr(0, 80));
      expect_same(other.lines, alone.lines, "lines");
      expect_same(other.left, alone.left, "what is left");
      EXPECT_EQ(other.outside, alone.outside);
    }
  }
}

TEST(SweepEveryLimit, SameOnADeepChainWithAProjectBesideEveryLevel) {
  expect_chain_swept_alike(test::ProjectChain{1000, 1, 0});
}

TEST(SweepEveryLimit, SameOnADeeperChainWithEmptyDirectoriesAndSomeProjectsBesideIt) {
  expect_chain_swept_alike(test::ProjectChain{1200, 7, 2});
}

// Every directory opened inside the watched ones is reported by inotify; at the
// announcement of a target, before its deletion starts, nothing in it has been opened,
// whatever the walk has read ahead by then. A target without a manifest is listed like
// any other directory, so its opens may come at any time.
TEST(SweepReadAhead, NothingInsideATargetToBeDeletedIsListed) {
  TempTree tree;
  tree.add({"root/p/Cargo.toml", "root/p/target/debug/deps/", "root/p/target/inner/Cargo.toml",
            "root/p/target/inner/target/x", "root/q/target/debug/"});
  for (int i = 0; i < 40; ++i) tree.add({"root/w" + std::to_string(i) + "/a/b/"});
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const std::vector<std::string> inside = {"root/p/target", "root/p/target/debug",
                                           "root/p/target/inner", "root/p/target/inner/target"};
  for (const std::string& dir : inside) {
    ASSERT_GE(::inotify_add_watch(watch, tree.path(dir).c_str(), IN_OPEN), 0) << dir;
  }
  const int walked = ::inotify_add_watch(watch, tree.path("root/q/target").c_str(), IN_OPEN);
  ASSERT_GE(walked, 0);
  const auto opened = [&] {
    std::vector<int> watches;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t pos = 0; pos < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + pos);
        watches.push_back(event->wd);
        pos += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return watches;
  };
  // Quick listings, and every listing taken as slow: then every directory that may be
  // listed is queued as soon as its parent's listing is complete.
  const ReadAheadSettings choices[] = {{4, 64},
                                       {2, 4, 8, 16, std::chrono::nanoseconds(0), false}};
  for (int round = 0; round < 10; ++round) {
    class Checking final : public Announcer {
     public:
      explicit Checking(std::function<std::vector<int>()> opened) : opened_(std::move(opened)) {}
      bool announce(const Path&) override {
        const std::vector<int> watches = opened_();
        seen.insert(seen.end(), watches.begin(), watches.end());
        at_announcement = seen;
        ++announced;
        return false;  // nothing is deleted, so that the tree serves the next round
      }
      std::function<std::vector<int>()> opened_;
      std::vector<int> seen;
      std::vector<int> at_announcement;
      int announced = 0;
    } out(opened);
    {
      const ReadAheadChoice choice(choices[round % 2]);
      sweep(Path(tree.path("root")), out);
    }
    ASSERT_EQ(out.announced, 1);
    // Opens of the walked target are fine; any other watch opened is inside p/target.
    for (int wd : out.at_announcement) EXPECT_EQ(wd, walked);
  }
  ::close(watch);
}

// The calling thread's effective capabilities: with or without those that pass over
// permission bits. The raw call changes this thread alone, where the C library's would
// change every thread.
bool passes_permissions(bool passes) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (passes) {
      data[cap / 32].effective |= 1u << (cap % 32);
    } else {
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A directory a helper could not open is listed again when the walk gets there, as the walk
// alone would list it then, even where it comes right after listings the walk takes
// several at a time. Here the helpers cannot pass over permission bits and the walk can,
// and the directory is unreadable while the root's target is announced, when helpers read
// ahead, and readable once the walk goes on.
TEST(SweepReadAhead, ADirectoryAHelperCouldNotOpenIsListedByTheWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs capabilities to take from the helpers";
  // Helpers are started once and kept: only those started here lack the capabilities.
  if (engine::pool().size() > 0) GTEST_SKIP() << "helpers were started before";
  ASSERT_TRUE(passes_permissions(false));
  engine::pool().grow_to(4);
  ASSERT_TRUE(passes_permissions(true));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempTree tree;
    tree.add({"root/Cargo.toml", "root/target/x", "root/q/x/r/Cargo.toml", "root/q/x/r/target/y"});
    ASSERT_EQ(::chmod(tree.path("root/q/x").c_str(), 0), 0);
    class Unlocking final : public Announcer {
     public:
      explicit Unlocking(std::string locked) : locked_(std::move(locked)) {}
      bool announce(const Path& dir) override {
        lines.emplace_back(dir.bytes());
        if (lines.size() == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          EXPECT_EQ(::chmod(locked_.c_str(), 0755), 0);
        }
        return true;
      }
      Names lines;

     private:
      std::string locked_;
    } out(tree.path("root/q/x"));
    const std::uint64_t before = ReadAhead::listed_by_helpers();
    {
      const ReadAheadChoice choice(ReadAheadSettings{2, 8});
      EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(tree.path("root")), out)));
    }
    EXPECT_EQ(out.lines, (Names{tree.path("root/target"), tree.path("root/q/x/r/target")}));
    // The helpers did list ahead: q, and x, which they could not open.
    EXPECT_GE(ReadAhead::listed_by_helpers() - before, 2u);
  }
}

// A listing the walk takes over from its helper, or drops, while the helper still lists
// it, no longer counts against the window once it is let go of: after many such, the
// helpers still read ahead, to the end of the walk.
TEST(SweepReadAhead, HelpersReadAheadToTheEndThroughListingsTakenOverFromThem) {
  TempTree tree;
  constexpr int wide = 30;
  for (int i = 0; i < wide; ++i) {
    const std::string dir = "root/d" + std::to_string(i);
    tree.add({dir + "/Cargo.toml", dir + "/target/out"});
    for (int j = 0; j < 40; ++j) tree.add({dir + "/e" + std::to_string(j) + "/f/"});
  }
  class Counting final : public Announcer {
   public:
    bool announce(const Path&) override {
      listed.push_back(ReadAhead::listed_by_helpers());
      return true;
    }
    std::vector<std::uint64_t> listed;
  } out;
  ReadAheadSettings taking_over{4, 4};
  taking_over.takes_over = true;
  {
    const ReadAheadChoice choice(taking_over);
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(tree.path("root")), out)));
  }
  ASSERT_EQ(out.listed.size(), std::size_t{wide});
  // Helpers listed ahead between the last third of the announcements.
  EXPECT_GT(out.listed.back(), out.listed[2 * wide / 3]);
}

// A directory that holds nothing costs a helper as much to hand over as it costs the walk
// to list: across a wide directory of empty ones, the walk lists nearly all of them
// itself, and tries reading ahead again only now and then, ever more rarely.
TEST(SweepReadAhead, EmptyDirectoriesAreListedByTheWalkItself) {
  TempTree tree;
  constexpr int wide = 8192;
  tree.add({"root/"});
  for (int i = 0; i < wide; ++i) tree.add({"root/d" + std::to_string(i) + "/"});
  ReadAheadSettings settings = read_ahead_settings().value_or(ReadAheadSettings{4, 64});
  settings.contents_counted = true;
  LineAnnouncer out(tree.path(""));
  const std::uint64_t before = ReadAhead::listed_by_helpers();
  {
    const ReadAheadChoice choice(settings);
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(tree.path("root")), out)));
  }
  EXPECT_LT(ReadAhead::listed_by_helpers() - before, std::uint64_t{wide / 4});
}

// While listings wait, helpers are woken for what was queued and for the room a listing
// taken leaves, not again for what is queued already: woken for that, they find nothing
// to take, and where a wake-up is slow (a traced walk) the walk waited minutes on them.
// The tree's wide directories keep more queued than the window has room for.
TEST(SweepReadAhead, HelpersAreWokenOnlyForWhatWasQueuedOrMadeRoomFor) {
  TempTree tree;
  constexpr int wide = 30;
  constexpr int each = 40;
  for (int i = 0; i < wide; ++i) {
    for (int j = 0; j < each; ++j) {
      tree.add({"root/d" + std::to_string(i) + "/e" + std::to_string(j) + "/"});
    }
  }
  constexpr std::uint64_t dirs = 1 + wide + wide * each;
  // Every listing taken as slow, 16 listers and a window of 64.
  const ReadAheadSettings slow{2, 4, 16, 64, std::chrono::nanoseconds(0), false};
  for (int round = 0; round < 3; ++round) {
    LineAnnouncer out(tree.path(""));
    const std::uint64_t before = engine::pool().pieces_told();
    {
      const ReadAheadChoice choice(slow);
      EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(tree.path("root")), out)));
    }
    const std::uint64_t told = engine::pool().pieces_told() - before;
    EXPECT_TRUE(out.lines.empty());
    // Each directory is queued once and taken once; the switch to the slow mode may queue
    // what was queued before once more.
    EXPECT_LE(told, 3 * dirs);
  }
}

// What a walk holds open, counted at every announcement of a walk down a deep chain with a
// project beside every level, read ahead as the process would at the limit, with quick
// listings and with every listing taken as slow: at most a quarter of the limit for what is
// read ahead, beside the walk's own chain and the directories it let go of that wait to be
// closed, a sixteenth each. The deletion's half is not counted: it ends before the next
// announcement.
TEST(SweepReadAhead, WhatIsHeldOpenFitsInAQuarterOfTheDescriptorLimit) {
  class Counting final : public Announcer {
   public:
    bool announce(const Path&) override {
      ++announced;
      if (const std::optional<int> open = test::open_descriptor_count()) {
        most = std::max(most, *open);
      }
      return true;
    }
    int announced = 0;
    int most = 0;
  };
  constexpr std::size_t depth = 1000;
  for (const rlim_t soft : {rlim_t{256}, rlim_t{1024}}) {
    SCOPED_TRACE("limit " + std::to_string(soft));
    std::optional<ReadAheadSettings> chosen;
    {
      const SoftLimit lowered(soft);
      chosen = read_ahead_settings();
    }
    // On one processor the process reads nothing ahead: as wide as the limit allows then.
    ReadAheadSettings quick = chosen.value_or(ReadAheadSettings{2, soft / 8 - 2});
    quick.slow_listers = 0;
    ReadAheadSettings slow = chosen.value_or(ReadAheadSettings{2, 4, 8, soft / 8 - 8});
    slow.slow_after = std::chrono::nanoseconds(0);
    slow.sleeps_counted = false;
    for (const ReadAheadSettings& settings : {quick, slow}) {
      SCOPED_TRACE(describe(Walk{soft, settings}));
      TempTree tree;
      tree.add({"root/"});
      test::add_project_chain(tree.path("root"), test::ProjectChain{depth, 1, 0});
      Counting out;
      const std::optional<int> before = test::open_descriptor_count();
      ASSERT_TRUE(before);
      {
        const SoftLimit lowered(soft);
        const ReadAheadChoice choice(settings);
        EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(tree.path("root")), out)));
      }
      EXPECT_EQ(out.announced, static_cast<int>(depth));
      const auto limit = static_cast<int>(soft);
      EXPECT_LE(out.most - *before, limit / 4 + 2 * std::min(64, limit / 16));
    }
  }
}

}  // namespace
}  // namespace ts

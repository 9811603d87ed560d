// Deletion while someone else keeps swapping parts of the tree for links to a directory
// outside it. Whatever the interleaving, everything outside must survive, and remove_tree
// must end in success or in a clean failure: an error code, no descriptor left open, and,
// after success, nothing left of the target.
//
// Each case repeats a bounded number of rounds on fresh trees. Nothing is timed: the racer
// runs for as long as one deletion does and is stopped when it returns, so how often it
// wins varies from run to run while the properties checked hold in every round.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/name_exchanger_posix.h"
#include "support/program_run_posix.h"
#include "support/temp_tree.h"
#include "sweep/fs.h"
#include "sweep/posix/remove_tree_posix.h"
#include "sweep/sweep.h"

namespace ts {
namespace {

using test::DescriptorLimit;
using test::NamePair;
using test::NameExchanger;
using test::ProgramRun;
using test::TempTree;
using Names = std::vector<std::string>;

constexpr int rounds = 150;

// What lies outside the target in every round; a successful link-following deletion would
// take some of it.
const Names outside_entries = {"outside/",      "outside/keep1",      "outside/keep2",
                               "outside/sub/",  "outside/sub/keep3",  "outside/sub/inner/",
                               "outside/sub/inner/keep4"};

void add_outside(TempTree& tree) {
  for (const std::string& entry : outside_entries) tree.add({entry});
}

// The text of a link in the directory rel that leads to the outside directory: relative
// or absolute by turns, since the two are resolved differently (an absolute one starts
// over at the root).
std::string link_to_outside(const TempTree& tree, const std::string& rel, bool absolute) {
  if (absolute) return tree.path("outside");
  std::string up = rel.empty() ? "" : "../";
  for (char c : rel) {
    if (c == '/') up += "../";
  }
  return up + "outside";
}

// A directory wide enough that deleting it takes a while. It and six of its
// sub-directories are swap points: each holds a directory "swap" with files and a
// sub-directory, and beside it a link "link" to the outside directory. Returns the swap
// points' paths relative to the tree.
std::vector<std::string> add_victim(TempTree& tree, const std::string& dir) {
  std::vector<std::string> points = {dir};
  for (int d = 0; d < 12; ++d) {
    const std::string sub = dir + "/d" + std::to_string(d);
    for (int f = 0; f < 6; ++f) tree.add({sub + "/f" + std::to_string(f)});
    if (d % 2 == 0) points.push_back(sub);
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string& point = points[i];
    for (int f = 0; f < 8; ++f) tree.add({point + "/swap/s" + std::to_string(f)});
    tree.add({point + "/swap/inner/x", point + "/swap/inner/y"});
    tree.add({point + "/link -> " + link_to_outside(tree, point, i % 3 == 2)});
  }
  tree.add({dir + "/rel -> ../outside"});
  return points;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<NamePair> swap_pairs(const TempTree& tree, const std::vector<std::string>& points) {
  std::vector<NamePair> pairs;
  for (const std::string& point : points) {
    pairs.push_back({tree.path(point + "/swap"), tree.path(point + "/link")});
  }
  return pairs;
}

// A child process that keeps replacing each directory "swap" with a link to outside and
// putting it back, without atomic exchange: the directory is renamed aside, a link takes
// its name, then the link goes and the directory returns, so the deletion also meets
// entries that appear while it works. The child makes only system calls and ends when
// killed, or when its parent is gone.
class ReplacingProcess {
 public:
  ReplacingProcess(const TempTree& tree, const std::vector<std::string>& points) {
    std::vector<std::string> swaps, asides, links;
    for (const std::string& point : points) {
      swaps.push_back(tree.path(point + "/swap"));
      asides.push_back(tree.path(point + "/aside"));
      links.push_back(link_to_outside(tree, point, false));
    }
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      for (bool first = true;; first = false) {
        if (::getppid() != parent) ::_exit(0);
        for (size_t i = 0; i < swaps.size(); ++i) {
          if (::rename(swaps[i].c_str(), asides[i].c_str()) != 0) continue;
          ::symlink(links[i].c_str(), swaps[i].c_str());
          ::sched_yield();  // leaves the link in place a little longer
          ::unlink(swaps[i].c_str());
          ::rename(asides[i].c_str(), swaps[i].c_str());
        }
        if (first) ::close(ready[1]);
      }
    }
    ::close(ready[1]);
    // The deletion starts into a running racer: wait for its first pass.
    char byte;
    while (pid_ > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  ~ReplacingProcess() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The error codes of the rounds that failed, for the test's record: "ENOTDIR x3 ...".
class FailureCodes {
 public:
  void add(const Status& status) {
    if (!status.ok()) ++counts_[status.error().is_os() ? status.error().code() : -1];
  }
  std::string text() const {
    std::string out;
    for (const auto& [code, count] : counts_) {
      if (!out.empty()) out += ' ';
      out += (code < 0 ? std::string("other") : std::string(::strerrorname_np(code))) + " x" +
             std::to_string(count);
    }
    return out;
  }

 private:
  std::map<int, int> counts_;
};

void expect_outside_intact(const TempTree& tree, int round) {
  Names expected;
  for (const std::string& entry : outside_entries) {
    if (entry != "outside/") expected.push_back(entry.substr(std::string("outside/").size()));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree.list("outside"), expected) << "round " << round;
}

// The checks of every round: outside untouched, no descriptor left, and a deletion that
// reports success has left nothing of the target.
void check_round(const TempTree& tree, const std::string& target, const Status& status,
                 std::optional<int> descriptors_before, int round) {
  expect_outside_intact(tree, round);
  if (descriptors_before) {
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before) << "round " << round;
  }
  if (status.ok()) {
    EXPECT_FALSE(exists(target)) << "round " << round;
  } else {
    EXPECT_TRUE(status.error().is_os() && status.error().code() != 0) << "round " << round;
  }
}

TEST(RemoveTreeRaces, DirectoryInsideExchangedWithALinkToOutside) {
  FailureCodes failures;
  int exchanges = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    TempTree tree;
    add_outside(tree);
    const std::vector<std::string> points = add_victim(tree, "victim");
    const std::string target = tree.path("victim");
    const auto descriptors = test::open_descriptor_count();
    NameExchanger racer(swap_pairs(tree, points));
    if (!racer.wait_until_running()) GTEST_SKIP() << "names cannot be exchanged here";
    const Status status = remove_tree(Path(target));
    racer.stop();
    failures.add(status);
    exchanges += racer.exchanges();
    check_round(tree, target, status, descriptors, round);
  }
  // How often the racer got in is up to the scheduler; shown, not checked.
  RecordProperty("failures", failures.text());
  RecordProperty("exchanges", exchanges);
}

TEST(RemoveTreeRaces, DirectoryInsideReplacedByALinkFromAnotherProcess) {
  FailureCodes failures;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    TempTree tree;
    add_outside(tree);
    const std::vector<std::string> points = add_victim(tree, "victim");
    const std::string target = tree.path("victim");
    const auto descriptors = test::open_descriptor_count();
    ReplacingProcess racer(tree, points);
    ASSERT_TRUE(racer.started());
    const Status status = remove_tree(Path(target));
    racer.stop();
    failures.add(status);
    check_round(tree, target, status, descriptors, round);
  }
  RecordProperty("failures", failures.text());
}

// The swapped directory lies deeper than the deletion keeps descriptors open for, so the
// way back up passes directories that were closed and opened again.
TEST(RemoveTreeRaces, DirectoryDeepInsideExchangedWithALinkToOutside) {
  for (int round = 0; round < rounds / 3 && !HasFailure(); ++round) {
    TempTree tree;
    add_outside(tree);
    const std::string bottom = tree.add_chain("victim", 90, "d");
    std::vector<std::string> points = add_victim(tree, bottom);
    // And one on the way down, passed again on the way back up.
    std::string middle = "victim";
    for (int level = 0; level < 45; ++level) middle += "/d";
    tree.add({middle + "/swap/s", middle + "/link -> " + link_to_outside(tree, middle, false)});
    points.push_back(middle);
    const std::string target = tree.path("victim");
    const auto descriptors = test::open_descriptor_count();
    NameExchanger racer(swap_pairs(tree, points));
    if (!racer.wait_until_running()) GTEST_SKIP() << "names cannot be exchanged here";
    const Status status = remove_tree(Path(target));
    racer.stop();
    check_round(tree, target, status, descriptors, round);
  }
}

// The target itself keeps changing places with a link to outside: the deletion fails, or
// it removes the real directory while the link survives as a link.
TEST(RemoveTreeRaces, TargetExchangedWithALinkToOutside) {
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    TempTree tree;
    add_outside(tree);
    add_victim(tree, "victim");
    tree.add({"victim_link -> " + link_to_outside(tree, "", round % 2 == 1)});
    const std::string target = tree.path("victim");
    const auto descriptors = test::open_descriptor_count();
    NameExchanger racer({{target, tree.path("victim_link")}});
    if (!racer.wait_until_running()) GTEST_SKIP() << "names cannot be exchanged here";
    const Status status = remove_tree(Path(target));
    racer.stop();
    check_round(tree, target, status, descriptors, round);
    if (status.ok()) {
      EXPECT_TRUE(is_link(tree.path("victim_link"))) << "round " << round;
    }
  }
}

// A target replaced by a link before its deletion starts: only the link may go.
TEST(RemoveTreeRaces, TargetAlreadyReplacedByALinkLosesOnlyTheLink) {
  TempTree tree;
  add_outside(tree);
  add_victim(tree, "victim");
  const Names victim_before = tree.list("victim");
  ASSERT_EQ(::rename(tree.path("victim").c_str(), tree.path("moved").c_str()), 0);
  for (const std::string& link : {tree.path("outside"), std::string("outside"),
                                  tree.path("outside") + "/"}) {
    tree.add({"victim -> " + link});
    const auto descriptors = test::open_descriptor_count();
    const Status status = remove_tree(Path(tree.path("victim")));
    check_round(tree, tree.path("victim"), status, descriptors, 0);
    EXPECT_EQ(tree.list("moved"), victim_before) << link;
    if (!status.ok()) ::unlink(tree.path("victim").c_str());
  }
}

// Through the sweep: between the listing that found the target and its deletion (that is,
// while it is being announced) the target is swapped for a link to outside.
class SwappingAnnouncer final : public Announcer {
 public:
  explicit SwappingAnnouncer(std::string link) : link_(std::move(link)) {}

  bool announce(const Path& dir) override {
    const std::string path(dir.bytes());
    announced.push_back(path);
    EXPECT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0) << path;
    EXPECT_EQ(::symlink(link_.c_str(), path.c_str()), 0) << path;
    return true;
  }

  std::vector<std::string> announced;

 private:
  std::string link_;
};

TEST(RemoveTreeRaces, SweepTargetSwappedForALinkAfterItsListing) {
  TempTree tree;
  add_outside(tree);
  tree.add({"root/app/Cargo.toml", "root/app/src/main.rs"});
  add_victim(tree, "root/app/target");
  const Names real_before = tree.list("root/app/target");
  const auto descriptors = test::open_descriptor_count();

  SwappingAnnouncer out(link_to_outside(tree, "root/app", false));
  const SweepResult result = sweep(Path(tree.path("root")), out);

  EXPECT_EQ(out.announced, Names{tree.path("root/app/target")});
  expect_outside_intact(tree, 0);
  EXPECT_EQ(tree.list("root/app/target.real"), real_before);
  if (descriptors) {
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
  }
  // The name no longer is the directory that was listed: the run stops there, naming it,
  // and the link is left as it is.
  ASSERT_TRUE(std::holds_alternative<RemovalError>(result));
  const RemovalError& error = std::get<RemovalError>(result);
  EXPECT_EQ(error.path(), Path(tree.path("root/app/target")));
  EXPECT_EQ(error.cause().entry, Path(tree.path("root/app/target")));
  EXPECT_EQ(error.cause().error.kind(), ErrorKind::other);
  EXPECT_TRUE(is_link(tree.path("root/app/target")));
}

// Two deleters of one tree at once: whatever the other removed first, at whatever step
// (an open, a read of a directory it emptied and removed, an unlink, an rmdir), is
// nothing to delete. Both succeed and nothing of the target is left.

// A project root/p whose target is wide and deep: four sub-directories to each directory,
// five levels down, 24 files in each of the upper four levels and six in the others, and
// below one of the deepest a chain of 40, deeper than a deletion under a low descriptor
// limit keeps open.
void add_project_to_share(TempTree& tree) {
  tree.add({"root/p/Cargo.toml", "root/p/src/main.rs"});
  std::vector<std::string> level = {"root/p/target"};
  for (int depth = 0; depth <= 5; ++depth) {
    std::vector<std::string> next;
    for (const std::string& dir : level) {
      // More files than a share in the upper ones, so that shares of them are handed out
      // while the other deleter unlinks the same names.
      const int files = depth < 4 ? 24 : 6;
      for (int f = 0; f < files; ++f) tree.add({dir + "/f" + std::to_string(f)});
      if (depth == 5) continue;
      for (int d = 0; d < 4; ++d) next.push_back(dir + "/d" + std::to_string(d));
    }
    if (depth == 5) tree.add_chain(level.front(), 40, "c", {"bottom"});
    level = std::move(next);
  }
}

enum class Deleter { remove_tree, program };

struct ShareCase {
  const char* name;
  Deleter ours;
  posix_delete::Options options;  // of ours, when it is remove_tree
  rlim_t limit;                   // of ours; 0 leaves it as it is
  Deleter other;                  // started first, held at its announcement
};

const ShareCase share_cases[] = {
    {"one thread beside the program", Deleter::remove_tree, {1}, 0, Deleter::program},
    {"several threads beside the program", Deleter::remove_tree, {4, true}, 0, Deleter::program},
    {"one thread under a low descriptor limit beside the program", Deleter::remove_tree, {1}, 64,
     Deleter::program},
    {"several threads beside another remove_tree", Deleter::remove_tree, {4, true}, 0,
     Deleter::remove_tree},
    {"the program beside the program", Deleter::program, {}, 0, Deleter::program},
};

constexpr int share_rounds = 4;

// The target, opened before the other deleter starts, so that it cannot be gone before
// this one even begins, deleted with remove_open.
posix_delete::Removal remove_target(const TempTree& tree, const posix_delete::Options& options) {
  const int parent = ::open(tree.path("root/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  posix_dir::Fd target(::openat(parent, "target", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(target.valid()) << std::strerror(errno);
  posix_delete::Removal removed = posix_delete::remove_open(parent, "target", std::move(target),
                                                             options);
  ::close(parent);
  return removed;
}

std::string describe(const posix_delete::Removal& removed) {
  if (removed.ok()) return "removed";
  const SysError& error = removed.error().error;
  return (error.is_os() ? std::string(std::strerror(error.code())) : std::string(error.message())) +
         " at " + removed.error().below;
}

TEST(RemoveTreeRaces, TwoDeletersOfOneTreeBothSucceed) {
  for (const ShareCase& c : share_cases) {
    for (int round = 0; round < share_rounds && !HasFailure(); ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      TempTree tree;
      add_project_to_share(tree);
      const std::string announced = "\"" + tree.path("root/p/target") + "\"\n";
      std::optional<ProgramRun> other_program, our_program;
      if (c.other == Deleter::program) {
        other_program.emplace(std::vector<std::string>{tree.path("root")}, true);
        ASSERT_TRUE(other_program->wait_until_held());
      }
      if (c.ours == Deleter::program) {
        our_program.emplace(std::vector<std::string>{tree.path("root")}, true);
        ASSERT_TRUE(our_program->wait_until_held());
        other_program->release();
        our_program->release();
        for (ProgramRun* run : {&*other_program, &*our_program}) {
          const ProgramRun::Ended ended = run->wait();
          EXPECT_EQ(ended.status, 0) << ended.err;
          EXPECT_EQ(ended.out, announced);
        }
      } else {
        std::optional<posix_delete::Removal> other_removed;
        std::thread other_thread;
        {
          const DescriptorLimit lowered(c.limit == 0 ? RLIM_INFINITY : c.limit);
          if (c.other == Deleter::program) {
            other_program->release();
          } else {
            other_thread = std::thread([&] { other_removed = remove_target(tree, {1}); });
          }
          const posix_delete::Removal removed = remove_target(tree, c.options);
          EXPECT_TRUE(removed.ok()) << describe(removed);
        }
        if (other_thread.joinable()) {
          other_thread.join();
          EXPECT_TRUE(other_removed->ok()) << describe(*other_removed);
        } else {
          const ProgramRun::Ended ended = other_program->wait();
          EXPECT_EQ(ended.status, 0) << ended.err;
          EXPECT_EQ(ended.out, announced);
        }
      }
      EXPECT_EQ(tree.list("root"), (Names{"p/", "p/Cargo.toml", "p/src/", "p/src/main.rs"}));
    }
  }
}

}  // namespace
}  // namespace ts

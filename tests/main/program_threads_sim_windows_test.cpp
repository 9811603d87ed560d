// Speed never changes an answer: the program's sweep on the simulated layer, with the
// process on one processor and on several, over seeded random trees, while another
// program holds a file in a target, and with handles short. The runs must announce the
// same lines in the same order, fail (or not) with the same report, and leave the same
// tree, but for what a failed removal had already deleted inside its own target: the
// deletion shares a target among threads, so how far it got there is not an answer.
//
// A run that is to end well is the whole program, its standard streams and exit status
// included; should it stop all the same, the stop ends this process, with the report on
// its standard error. A run that may fail sweeps the roots in order as the program does,
// and ends where the program's fatal stop would, its report the one the stop writes (less
// the line naming the place in the code, which threads do not decide).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "main/entry.h"
#include "main/fatal.h"
#include "main/std_streams.h"
#include "support/random_sweep_tree.h"
#include "support/string_sink.h"
#include "support/win_tree.h"
#include "sweep/engine/pool.h"
#include "sweep/sweep.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "winsim/args.h"
#include "winsim/console.h"
#include "winsim/core.h"
#include "winsim/fs.h"
#include "winsim/sync.h"

namespace ts {
namespace {

const std::u16string base = u"C:\\w";

// Writes each line whole under a lock, as the program's standard output does.
class LineAnnouncer final : public Announcer {
 public:
  bool announce(const Path& dir) override {
    const std::lock_guard<std::mutex> held(lock_);
    return write_announcement(dir, out_);
  }
  std::string text() {
    const std::lock_guard<std::mutex> held(lock_);
    return out_.text;
  }

 private:
  std::mutex lock_;
  test::StringSink out_;
};

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> left;
  std::string failed_target;  // the directory a failed removal was inside, as left names it
};

// What a failed run's report says after the line that names the place in the code.
std::string report(const SweepResult& result) {
  test::StringSink sink;
  if (const auto* failed = std::get_if<RemovalError>(&result)) {
    EXPECT_TRUE(failed->write_text(sink) && write_removal_cause(failed->cause(), sink));
  } else if (const auto* short_of = std::get_if<ShortageError>(&result)) {
    EXPECT_TRUE(short_of->write_text(sink) && sink.put_text("caused by: ") &&
                write_error_text(short_of->cause(), sink) && sink.put_char(U'\n'));
  }
  return sink.text;
}

struct Setting {
  unsigned processors = 1;
  std::size_t spare_handles = 0;  // beyond those open when the sweep starts; 0: no limit
  const test::HoldableFile* held = nullptr;
  bool whole_program = false;
  bool classic = false;  // a volume without POSIX deletion: the classic pass deletes
};

void sweep_roots(const test::RandomSweepTree& tree, Outcome& outcome) {
  LineAnnouncer announcer;
  for (const std::u16string& root : tree.roots) {
    const SweepResult result = sweep(Path(wtf8_from_units(base + u"\\" + root)), announcer);
    if (std::holds_alternative<SweepDone>(result)) continue;
    outcome.status = fatal_exit_status;
    outcome.err = report(result);
    if (const auto* failed = std::get_if<RemovalError>(&result)) {
      outcome.failed_target =
          std::string(failed->path().bytes().substr(wtf8_from_units(base).size() + 1));
    }
    break;
  }
  outcome.out = announcer.text();
}

void run_program(const test::RandomSweepTree& tree, Outcome& outcome) {
  const HANDLE out = winsim::add_byte_stream(winsim::StreamKind::pipe);
  const HANDLE err = winsim::add_byte_stream(winsim::StreamKind::pipe);
  winsim::mirror_stream_writes(err, 2);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
  std::u16string line = u"targetsweep.exe";
  for (const std::u16string& root : tree.roots) line += u" \"" + base + u"\\" + root + u"\"";
  winsim::set_command_line(line);
  outcome.status = ts::run();
  outcome.out = winsim::stream_written(out);
  outcome.err = winsim::stream_written(err);
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  CloseHandle(out);
  CloseHandle(err);
}

// A fresh layer and a fresh copy of the tree for each run, so that nothing one run
// taught the process (its processors above all) carries over to the next.
Outcome sweep_once(const test::RandomSweepTree& tree, const Setting& run) {
  winsim::reset();
  windows_dir::reset_reparse_attribute_for_tests();
  winsim::set_processors(run.processors);
  engine::recount_machine_threads();
  EXPECT_EQ(engine::machine_threads(), std::min(run.processors, engine::thread_cap));
  if (run.classic) winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
  winsim::add_dir(base);
  test::make_random_sweep_tree(tree, base);
  HANDLE holder = nullptr;
  if (run.held != nullptr) {
    holder = CreateFileW(win32_units(base + u"\\" + run.held->file), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
  }
  if (run.spare_handles != 0) {
    winsim::limit_handles(winsim::open_handle_count() + run.spare_handles,
                          STATUS_INSUFFICIENT_RESOURCES);
  }
  Outcome outcome;
  if (run.whole_program) {
    run_program(tree, outcome);
  } else {
    sweep_roots(tree, outcome);
  }
  winsim::limit_handles(0, 0);
  if (holder != nullptr && holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
  outcome.left = test::list_win_tree(base);
  return outcome;
}

// What is left, but for what a failed removal had deleted inside its target.
std::vector<std::string> compared(const Outcome& outcome, const test::HoldableFile* held) {
  if (outcome.failed_target.empty()) return outcome.left;
  return test::left_outside(outcome.left, outcome.failed_target,
                            held != nullptr ? wtf8_from_units(held->file) : std::string());
}

void expect_alike(const Outcome& reference, const Outcome& other, const test::HoldableFile* held) {
  EXPECT_EQ(other.status, reference.status);
  EXPECT_EQ(other.out, reference.out);
  EXPECT_EQ(other.err, reference.err);
  // Whole listings would bury the difference.
  const std::vector<std::string> reference_left = compared(reference, held);
  const std::vector<std::string> other_left = compared(other, held);
  EXPECT_TRUE(other_left == reference_left)
      << other_left.size() << " entries left, where one processor left "
      << reference_left.size();
}

std::vector<unsigned> processor_counts() {
  const unsigned machine = std::max(1u, std::min(std::thread::hardware_concurrency(), 64u));
  return {2, 4, machine};
}

class ProgramThreadsSim : public test::WindowsTest {};

TEST_F(ProgramThreadsSim, SameRunOnEveryProcessorCountAndHandleLimit) {
  // Limits so tight that one processor runs short, some where it just fits, and none.
  const std::size_t spare_handles[] = {2, 8, 24, 64, 0};
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const test::RandomSweepTree tree = test::random_sweep_tree(seed, 60);
    const bool classic = seed % 2 == 0;
    SCOPED_TRACE(classic ? "classic deletion" : "POSIX deletion");
    bool ran_short = false;
    for (const std::size_t spare : spare_handles) {
      SCOPED_TRACE("spare handles " + std::to_string(spare));
      // Without a limit the runs end well, so they are the whole program.
      const bool whole = spare == 0;
      if (whole) std::fprintf(stderr, "the whole program on the tree of seed %u\n", seed);
      const Outcome reference = sweep_once(tree, Setting{1, spare, nullptr, whole, classic});
      if (whole) {
        EXPECT_EQ(reference.status, 0) << reference.err;
        EXPECT_NE(reference.out, "");
        EXPECT_EQ(reference.err, "");
      }
      ran_short = ran_short || reference.status != 0;
      for (const unsigned processors : processor_counts()) {
        SCOPED_TRACE("processors " + std::to_string(processors));
        expect_alike(reference,
                     sweep_once(tree, Setting{processors, spare, nullptr, whole, classic}),
                     nullptr);
      }
    }
    EXPECT_TRUE(ran_short) << "no limit was tight enough for one processor";
  }
}

TEST_F(ProgramThreadsSim, SameStopWhileAnotherProgramHoldsAFile) {
  for (std::uint32_t seed = 101; seed <= 108; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const test::RandomSweepTree tree = test::random_sweep_tree(seed, 60);
    ASSERT_FALSE(tree.holdable.empty());
    const test::HoldableFile& held = tree.holdable[seed % tree.holdable.size()];
    const bool classic = seed % 2 == 0;
    SCOPED_TRACE("held " + wtf8_from_units(held.file) +
                 (classic ? ", classic deletion" : ", POSIX deletion"));
    const Outcome reference = sweep_once(tree, Setting{1, 0, &held, false, classic});
    EXPECT_EQ(reference.status, fatal_exit_status);
    EXPECT_EQ(reference.failed_target, wtf8_from_units(held.target));
    EXPECT_TRUE(test::lists_file(reference.left, wtf8_from_units(held.file)));
    for (const unsigned processors : processor_counts()) {
      SCOPED_TRACE("processors " + std::to_string(processors));
      expect_alike(reference, sweep_once(tree, Setting{processors, 0, &held, false, classic}),
                   &held);
    }
  }
}

}  // namespace
}  // namespace ts

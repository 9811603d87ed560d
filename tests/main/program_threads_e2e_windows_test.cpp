// Speed never changes an answer: the built program on real trees, started with its
// process on one processor and on several, must print the same lines in the same order,
// fail (or not) with the same report and exit status, and leave the same tree, but for
// what a failed removal had already deleted inside its own target: the deletion shares a
// target among threads, so how far it got there is not an answer.
//
// The processors are the process's affinity mask, set while the child is still suspended,
// before its first instruction; that the child sees them so is checked by starting this
// test program the same way and reading what it saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_windows.h"
#include "support/random_sweep_tree.h"
#include "sweep/engine/pool.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"

namespace ts::test {
namespace {

// Set for a child that is to tell the processors it sees, and nothing else.
constexpr char report_variable[] = "TARGETSWEEP_TEST_REPORT_PROCESSORS";
constexpr std::string_view seen_mark = "processors seen: ";

// The processors of this process's system, lowest first.
std::uint64_t system_mask() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) << GetLastError();
  return system;
}

// The lowest `count` processors of the system.
std::uint64_t first_processors(unsigned count) {
  std::uint64_t mask = 0;
  const std::uint64_t all = system_mask();
  for (unsigned bit = 0; bit < 64 && static_cast<unsigned>(std::popcount(mask)) < count; ++bit) {
    if (all & (std::uint64_t{1} << bit)) mask |= std::uint64_t{1} << bit;
  }
  return mask;
}

// 1, 2, 4 and all of the system's, those it has.
std::vector<unsigned> processor_counts() {
  const unsigned all = static_cast<unsigned>(std::popcount(system_mask()));
  std::vector<unsigned> counts;
  for (const unsigned n : {1u, 2u, 4u}) {
    if (n < all) counts.push_back(n);
  }
  counts.push_back(all);
  return counts;
}

std::u16string self_path() {
  std::u16string self(32768, u'\0');
  const DWORD size =
      GetModuleFileNameW(nullptr, win32_units(self.data()), static_cast<DWORD>(self.size()));
  EXPECT_GT(size, 0u) << GetLastError();
  self.resize(size);
  return self;
}

struct Outcome {
  Finished run;
  std::vector<std::string> left;
};

class ProgramThreadsE2e : public ProgramTest {
 protected:
  // Starts program with the command line on `processors` processors, its standard output
  // and error in files, and waits for its end.
  Finished run_on(unsigned processors, const std::u16string& program,
                  const std::u16string& line) const {
    const std::filesystem::path out_path = root_ / "io" / "stdout";
    const std::filesystem::path err_path = root_ / "io" / "stderr";
    Handle out = open_for_child(out_path, true);
    Handle err = open_for_child(err_path, true);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION child = {};
    std::u16string writable;
    Finished done;
    // A child inherits the process's affinity: this one's, for as long as it takes to
    // start the child. (Under Wine a mask set on the child while it is suspended is not the
    // one the child then reads.)
    DWORD_PTR own = 0;
    DWORD_PTR system = 0;
    EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &own, &system)) << GetLastError();
    EXPECT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), first_processors(processors)))
        << GetLastError();
    // Under Wine a start has now and then failed with ERROR_INTERNAL_ERROR, having started
    // nothing; a second try is safe.
    bool started = false;
    DWORD start_error = ERROR_SUCCESS;
    for (int attempt = 1; attempt <= 2 && !started; ++attempt) {
      writable = line;
      started = CreateProcessW(win32_units(program), win32_units(writable.data()), nullptr,
                               nullptr, TRUE, 0, nullptr, nullptr, &startup, &child) != FALSE;
      start_error = started ? ERROR_SUCCESS : GetLastError();
      if (start_error != ERROR_INTERNAL_ERROR) break;
    }
    EXPECT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), own)) << GetLastError();
    out.reset();
    err.reset();
    if (!started) {
      ADD_FAILURE() << "cannot start " << wtf8_from_units(program) << ": " << start_error;
      return done;
    }
    CloseHandle(child.hThread);
    const Handle process(child.hProcess);
    if (WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0) {
      EXPECT_TRUE(GetExitCodeProcess(process.get(), &done.status)) << GetLastError();
    } else {
      TerminateProcess(process.get(), 1);
      ADD_FAILURE() << "the child did not end";
    }
    done.out = read_file(out_path);
    done.err = read_file(err_path);
    return done;
  }

  // Sweeps a fresh copy of the tree, made for this run alone, on `processors` processors.
  // The copies' own directory is written <copy> in what the program printed, so that
  // copies compare.
  Outcome sweep_copy(const RandomSweepTree& tree, unsigned processors,
                     const HoldableFile* held = nullptr) {
    const std::string copy = at("c" + std::to_string(++copies_));
    make_dir(units_of(copy));
    make_random_sweep_tree(tree, units_of(copy));
    Handle holder;
    if (held != nullptr) {
      holder = Handle(CreateFileW(win32_units(u"\\\\?\\" + units_of(copy) + u"\\" + held->file),
                                  GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      EXPECT_NE(holder.get(), nullptr) << GetLastError();
    }
    std::vector<std::string> roots;
    for (const std::u16string& root : tree.roots) {
      roots.push_back(copy + "\\" + wtf8_from_units(root));
    }
    const std::u16string program = windows_path(TARGETSWEEP_EXE);
    Outcome outcome{run_on(processors, program, command_line(program, roots)), {}};
    holder.reset();
    const std::string shown_copy = shown(copy);
    const std::string written = shown_copy.substr(1, shown_copy.size() - 2);
    for (std::string* text : {&outcome.run.out, &outcome.run.err}) {
      for (std::size_t at = text->find(written); at != std::string::npos;
           at = text->find(written, at)) {
        text->replace(at, written.size(), "<copy>");
      }
    }
    outcome.left = list_win_tree(units_of(copy));
    return outcome;
  }

  unsigned copies_ = 0;
};

// The child that reports what it sees, when this test program is started as one.
TEST_F(ProgramThreadsE2e, AChildSeesTheProcessorsItIsStartedOn) {
  if (std::getenv(report_variable) != nullptr) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    std::printf("%.*s%d %u\n", static_cast<int>(seen_mark.size()), seen_mark.data(),
                std::popcount(static_cast<std::uint64_t>(process)), engine::machine_threads());
    return;
  }
  const std::u16string self = self_path();
  const std::u16string variable = units_of(report_variable);
  ASSERT_TRUE(SetEnvironmentVariableW(win32_units(variable), win32_units(u"1")));
  struct Unset {
    const std::u16string& name;
    ~Unset() { SetEnvironmentVariableW(win32_units(name), nullptr); }
  } unset{variable};
  for (const unsigned processors : processor_counts()) {
    SCOPED_TRACE("processors " + std::to_string(processors));
    const Finished done = run_on(
        processors, self,
        u"\"" + self + u"\" --gtest_filter=ProgramThreadsE2e.AChildSeesTheProcessorsItIsStartedOn");
    EXPECT_EQ(done.status, 0u) << done.out << done.err;
    const std::size_t at = done.out.find(seen_mark);
    ASSERT_NE(at, std::string::npos) << done.out;
    const unsigned threads = std::min(processors, engine::thread_cap);
    std::string seen = done.out.substr(at + seen_mark.size());
    seen = seen.substr(0, seen.find_first_of("\r\n"));
    EXPECT_EQ(seen, std::to_string(processors) + " " + std::to_string(threads));
  }
}

// failed_target: where a removal failed, and kept the file there that no run may have
// deleted; empty when the runs are to leave exactly the same tree.
void expect_alike(const Outcome& reference,
                  const Outcome& other, const std::string& failed_target = {},
                  const std::string& kept = {}) {
  EXPECT_EQ(other.run.status, reference.run.status);
  EXPECT_EQ(other.run.out, reference.run.out);
  EXPECT_EQ(other.run.err, reference.run.err);
  const auto compared = [&](const std::vector<std::string>& left) {
    return failed_target.empty() ? left : left_outside(left, failed_target, kept);
  };
  // Whole listings would bury the difference.
  const std::vector<std::string> reference_left = compared(reference.left);
  const std::vector<std::string> other_left = compared(other.left);
  EXPECT_TRUE(other_left == reference_left)
      << other_left.size() << " entries left, where one processor left " << reference_left.size();
}

TEST_F(ProgramThreadsE2e, SameRunOnEveryProcessorCount) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomSweepTree tree = random_sweep_tree(seed, 25);
    const Outcome reference = sweep_copy(tree, 1);
    EXPECT_EQ(reference.run.status, 0u) << reference.run.err;
    EXPECT_NE(reference.run.out, "");
    for (const unsigned processors : processor_counts()) {
      if (processors == 1) continue;
      SCOPED_TRACE("processors " + std::to_string(processors));
      expect_alike(reference, sweep_copy(tree, processors));
    }
  }
}

// The run stops after the waits for the holder, at the same target with the same report,
// whatever else the threads deleted in that target meanwhile.
TEST_F(ProgramThreadsE2e, SameStopWhileAnotherProgramHoldsAFile) {
  const std::uint32_t seed = 101;
  SCOPED_TRACE("seed " + std::to_string(seed));
  const RandomSweepTree tree = random_sweep_tree(seed, 25);
  ASSERT_FALSE(tree.holdable.empty());
  const HoldableFile& held = tree.holdable[seed % tree.holdable.size()];
  const std::string target = wtf8_from_units(held.target);
  const std::string kept = wtf8_from_units(held.file);
  SCOPED_TRACE("held " + kept);
  const Outcome reference = sweep_copy(tree, 1, &held);
  EXPECT_EQ(reference.run.status, 101u);
  // The report names the last target announced.
  const std::string& out = reference.run.out;
  ASSERT_TRUE(out.ends_with("\n")) << out;
  const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_NE(reference.run.err.find("Failed to remove directory: " + last), std::string::npos)
      << reference.run.err;
  EXPECT_TRUE(lists_file(reference.left, kept));
  for (const unsigned processors : processor_counts()) {
    if (processors == 1) continue;
    SCOPED_TRACE("processors " + std::to_string(processors));
    expect_alike(reference, sweep_copy(tree, processors, &held), target, kept);
  }
}

}  // namespace
}  // namespace ts::test

// The program on the simulated Win32 layer, run in this process as the user would run it:
// a command line, standard handles, a tree. Each case is something Windows does that no
// test system here can show, and that the program must meet as a user expects: deletion
// while other programs hold files, a current directory inside a target, cloud placeholders
// without their provider, FAT-like volumes, a console left in another mode, long chains of
// links and paths longer than Win32 paths may be.
//
// A run that ends in the fatal stop runs as a death test, with what it writes to its
// standard output and error copied to the real standard error, where the test reads them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "main/entry.h"
#include "quote/quote_path.h"
#include "support/string_sink.h"
#include "support/win_tree.h"
#include "sweep/engine/pool.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "winsim/args.h"
#include "winsim/console.h"
#include "winsim/core.h"
#include "winsim/fs.h"
#include "winsim/sync.h"
#include "winsim/time.h"

namespace ts {
namespace {

using winsim::StreamIo;
using winsim::StreamKind;

// The run of a death test, which forks this process without its helper threads: the
// child runs on one processor, as a pool with no thread to serve it would wait for ever.
int run_alone() {
  winsim::set_processors(1);
  engine::recount_machine_threads();
  return ts::run();
}

constexpr int fatal_status = 101;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The display form of a path, as the program prints it.
std::string shown(std::u16string_view path) {
  test::StringSink sink;
  EXPECT_TRUE(quote_path(wtf8_from_units(path), sink));
  return sink.text;
}

// Text matched literally inside a death test's pattern.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.[](){}*+?|^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Build output in the target of the project at dir.
void build_output(const std::u16string& dir) {
  winsim::add_file(dir + u"\\target\\debug\\app.exe");
  winsim::add_file(dir + u"\\target\\debug\\deps\\app.d");
}

// A project at dir: its manifest, and build output.
void project(const std::u16string& dir) {
  winsim::add_file(dir + u"\\Cargo.toml");
  build_output(dir);
}

// An open by another program.
HANDLE hold(const std::u16string& path, DWORD access, DWORD share) {
  return CreateFileW(win32_units(path), access, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

class ProgramSim : public test::WindowsTest {
 protected:
  void SetUp() override {
    test::WindowsTest::SetUp();
    out_ = winsim::add_byte_stream(StreamKind::pipe);
    err_ = winsim::add_byte_stream(StreamKind::pipe);
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    SetStdHandle(STD_ERROR_HANDLE, err_);
  }

  void TearDown() override {
    CloseHandle(out_);
    CloseHandle(err_);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
    test::WindowsTest::TearDown();
  }

  // The command line naming these roots, each in quotes.
  static void command_line(const std::vector<std::u16string>& roots) {
    std::u16string line = u"targetsweep.exe";
    for (const std::u16string& root : roots) line += u" \"" + root + u"\"";
    winsim::set_command_line(line);
  }

  // Runs the program to its end, which must be a return.
  int run(const std::vector<std::u16string>& roots) {
    command_line(roots);
    return ts::run();
  }

  std::string out() const { return winsim::stream_written(out_); }
  std::string err() const { return winsim::stream_written(err_); }

  // The announcement lines of these targets.
  static std::string lines(const std::vector<std::u16string>& targets) {
    std::string text;
    for (const std::u16string& target : targets) text += shown(target) + "\n";
    return text;
  }

  // The pattern of a run that announces `announced` and stops because `entry` refused
  // the removal of `target` with `code`.
  static std::string stop_pattern(const std::vector<std::u16string>& announced,
                                  const std::u16string& target, int code,
                                  const std::u16string& entry) {
    return "^" + literal(lines(announced)) + "thread 'main' stopped at [^\n]*\n" +
           literal(
               "an operation failed and its failure was not handled: Failed to remove "
               "directory: " +
               shown(target)) +
           "\ncaused by: [^\n]* " +
           literal("(os error " + std::to_string(code) + ") at " + shown(entry)) +
           "\n\nnote: [^\n]*\n$";
  }

  // The same for a cause that the program tells in words of its own.
  static std::string stop_pattern(const std::vector<std::u16string>& announced,
                                  const std::u16string& target, std::string_view cause,
                                  const std::u16string& entry) {
    return "^" + literal(lines(announced)) + "thread 'main' stopped at [^\n]*\n" +
           literal("an operation failed and its failure was not handled: Failed to remove "
                   "directory: " +
                   shown(target) + "\ncaused by: " + std::string(cause) + " at " +
                   shown(entry)) +
           "\n\nnote: [^\n]*\n$";
  }

  // Makes a death test of the run see what the program writes.
  void copy_output_to_stderr() {
    winsim::mirror_stream_writes(out_, 2);
    winsim::mirror_stream_writes(err_, 2);
  }

  HANDLE out_ = nullptr;
  HANDLE err_ = nullptr;
};

// A POSIX delete takes a name away as soon as the deleting handle is closed, while the
// parent still lists it until then; another program's open with delete sharing keeps the
// file, not its name.
TEST_F(ProgramSim, FilesOthersHoldWithDeleteSharingGoAtOnce) {
  project(u"C:\\w\\p");
  winsim::add_file(u"C:\\w\\p\\src\\main.rs");
  const HANDLE holder = hold(u"C:\\w\\p\\target\\debug\\app.exe", GENERIC_READ, share_all);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run({u"C:\\w"}), 0);
  EXPECT_EQ(out(), lines({u"C:\\w\\p\\target"}));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(winsim::children(u"C:\\w\\p"), (std::vector<std::u16string>{u"Cargo.toml", u"src"}));
  EXPECT_EQ(winsim::now_ms(), 0u);
  EXPECT_TRUE(CloseHandle(holder));
}

// Only opens that ask for data or delete access take part in share checks: a program
// reading no more than a file's attributes holds nothing back, whatever it shares.
TEST_F(ProgramSim, OpensForAttributesOnlyHoldNothingBack) {
  project(u"C:\\w\\p");
  const HANDLE holder = hold(u"C:\\w\\p\\target\\debug\\app.exe", FILE_READ_ATTRIBUTES, 0);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run({u"C:\\w"}), 0);
  EXPECT_FALSE(winsim::exists(u"C:\\w\\p\\target"));
  CloseHandle(holder);
}

// Holders let go in their own time, of a file, of a directory inside the target (as a
// shell or Explorer holds one) or of the target itself: one that does within about two
// seconds gets the target deleted, a directory held then emptied as a directory; one that
// does not stops the run, and the report names what was held.
TEST_F(ProgramSim, HoldersAreWaitedForAboutTwoSeconds) {
  const std::u16string held_entries[] = {u"target\\debug\\app.exe", u"target\\debug\\deps",
                                         u"target"};
  std::string announced;
  for (const std::u16string& entry : held_entries) {
    SCOPED_TRACE(winsim::printable(entry));
    // Each case in a tree of its own, as the streams of the run live on through them all.
    const std::u16string root = u"C:\\" + std::u16string(1, u'a' + (&entry - held_entries));
    const std::u16string target = root + u"\\p\\target";
    const std::u16string held = root + u"\\p\\" + entry;
    project(root + u"\\p");
    project(root + u"\\q");
    HANDLE holder = hold(held, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const std::uint64_t start = winsim::now_ms();
    winsim::close_at(holder, start + 1500);
    EXPECT_EQ(run({root}), 0);
    announced += lines({root + u"\\q\\target", target});
    EXPECT_EQ(out(), announced);
    EXPECT_EQ(err(), "");
    EXPECT_FALSE(winsim::exists(target));
    EXPECT_GE(winsim::now_ms(), start + 1500);

    build_output(root + u"\\p");
    holder = hold(held, GENERIC_READ, FILE_SHARE_READ);
    winsim::close_at(holder, winsim::now_ms() + 2100);
    copy_output_to_stderr();
    command_line({root + u"\\p"});
    EXPECT_EXIT(run_alone(), testing::ExitedWithCode(fatal_status),
                stop_pattern({target}, target, ERROR_SHARING_VIOLATION, held));
    CloseHandle(holder);
  }
}

// A program running from a target keeps its image mapped, and no disposition deletes a
// mapped image: with POSIX deletion and with the classic one alike, the run waits for it
// as for a held file, then stops at it, and the report names it and says why.
TEST_F(ProgramSim, ARunningProgramInATargetStopsTheRun) {
  // D: has no POSIX deletion, so the classic pass meets the program there.
  winsim::add_volume(u"D:");
  winsim::refuse_posix_delete(u"D:", STATUS_INVALID_PARAMETER);
  copy_output_to_stderr();
  for (const std::u16string root : {u"C:\\w", u"D:\\w"}) {
    SCOPED_TRACE(winsim::printable(root));
    project(root + u"\\p");
    const std::u16string exe = root + u"\\p\\target\\debug\\app.exe";
    winsim::run_image(exe);
    command_line({root});
    EXPECT_EXIT(run_alone(), testing::ExitedWithCode(fatal_status),
                stop_pattern({root + u"\\p\\target"}, root + u"\\p\\target",
                             "the file is in use by a running program, which keeps it from "
                             "being deleted (close the program or the tool that loaded it)",
                             exe));
    EXPECT_TRUE(winsim::exists(exe));
  }
}

// In a case-sensitive directory "target" and "Target", "Cargo.toml" and "cargo.toml"
// stand side by side, and only the exact names count: the build output goes, the
// directory that only differs in case stays, and a manifest that only differs in case
// makes no project.
TEST_F(ProgramSim, OnlyExactNamesCountInCaseSensitiveDirectories) {
  for (const std::u16string dir : {u"C:\\w\\p", u"C:\\w\\q", u"C:\\w\\r"}) {
    winsim::add_dir(dir);
    winsim::set_case_sensitive(dir);
  }
  // Made first, so that a lookup that ignores case finds it before "target".
  winsim::add_file(u"C:\\w\\p\\Target\\keep");
  winsim::add_file(u"C:\\w\\p\\cargo.toml");
  project(u"C:\\w\\p");
  winsim::add_file(u"C:\\w\\q\\cargo.toml");
  build_output(u"C:\\w\\q");
  winsim::add_file(u"C:\\w\\r\\Cargo.toml");
  winsim::add_file(u"C:\\w\\r\\Target\\keep");
  EXPECT_EQ(run({u"C:\\w"}), 0);
  EXPECT_EQ(out(), lines({u"C:\\w\\p\\target"}));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(winsim::children(u"C:\\w\\p"),
            (std::vector<std::u16string>{u"Target", u"cargo.toml", u"Cargo.toml"}));
  EXPECT_TRUE(winsim::exists(u"C:\\w\\p\\Target\\keep"));
  EXPECT_TRUE(winsim::exists(u"C:\\w\\q\\target\\debug\\app.exe"));
  EXPECT_TRUE(winsim::exists(u"C:\\w\\r\\Target\\keep"));
}

// A removal is done once the target's name is gone from its parent, or waits there for
// another program's handle to close, which costs one more open of the target's name,
// beside the listing's look at it and the removal's own open. A layer beneath the system
// that accepted every deletion and kept the tree stops the run, after the waits for a
// holder, at what is left deepest in the target.
TEST_F(ProgramSim, ARemovalIsDoneOnlyOnceTheTargetsNameIsGone) {
  winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
  project(u"C:\\w\\p");
  const HANDLE holder = hold(u"C:\\w\\p\\target", GENERIC_READ, share_all);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run({u"C:\\w"}), 0);
  EXPECT_EQ(out(), lines({u"C:\\w\\p\\target"}));
  EXPECT_TRUE(winsim::is_delete_pending(u"C:\\w\\p\\target"));
  std::size_t opens = 0;
  for (const winsim::Call& call : winsim::calls("NtCreateFile")) {
    if (call.name == u"target") ++opens;
  }
  EXPECT_EQ(opens, 3u);
  CloseHandle(holder);
  EXPECT_FALSE(winsim::exists(u"C:\\w\\p\\target"));

  winsim::add_volume(u"E:");
  winsim::keep_deleted_names(u"E:");
  project(u"E:\\w\\p");
  copy_output_to_stderr();
  command_line({u"E:\\w"});
  EXPECT_EXIT(run_alone(), testing::ExitedWithCode(fatal_status),
              stop_pattern({u"E:\\w\\p\\target"}, u"E:\\w\\p\\target",
                           "it is still there after its deletion was accepted, as if another "
                           "program held it",
                           u"E:\\w\\p\\target\\debug\\app.exe"));
}

// The system holds the current directory open without delete sharing: a target that
// holds it cannot go, and the run stops at it; one above it is no obstacle.
TEST_F(ProgramSim, CurrentDirectoryInsideATargetStopsTheRun) {
  project(u"C:\\w\\p");
  winsim::set_current_dir(u"C:\\w\\p");
  EXPECT_EQ(run({u"."}), 0);
  EXPECT_EQ(out(), lines({u".\\target"}));
  EXPECT_FALSE(winsim::exists(u"C:\\w\\p\\target"));

  build_output(u"C:\\w\\p");
  ASSERT_TRUE(SetCurrentDirectoryW(win32_units(u"C:\\w\\p\\target\\debug")));
  copy_output_to_stderr();
  command_line({u"C:\\w"});
  EXPECT_EXIT(run_alone(), testing::ExitedWithCode(fatal_status),
              stop_pattern({u"C:\\w\\p\\target"}, u"C:\\w\\p\\target", ERROR_SHARING_VIOLATION,
                           u"C:\\w\\p\\target\\debug"));
}

// A cloud placeholder whose provider is not running cannot be opened as what it stands
// for: the walk, which lists through such opens, steps over it without a word, and the
// deletion, which opens every entry as itself, removes one inside a target.
TEST_F(ProgramSim, PlaceholdersWithoutTheirProviderAreWalkedAsThemselves) {
  // Every directory below a root is opened as itself, so a placeholder whose provider is
  // not running is listed for what it holds on disk, and a project in it is swept.
  winsim::add_reparse_point(u"C:\\w\\cloud", IO_REPARSE_TAG_CLOUD, true);
  project(u"C:\\w\\cloud\\q");
  winsim::set_tag_unhandled(u"C:\\w\\cloud");
  project(u"C:\\w\\p");
  winsim::add_reparse_point(u"C:\\w\\p\\target\\stub", IO_REPARSE_TAG_CLOUD, false);
  winsim::set_tag_unhandled(u"C:\\w\\p\\target\\stub");
  EXPECT_EQ(run({u"C:\\w"}), 0);
  EXPECT_EQ(out(), lines({u"C:\\w\\p\\target", u"C:\\w\\cloud\\q\\target"}));
  EXPECT_EQ(err(), "");
  EXPECT_FALSE(winsim::exists(u"C:\\w\\p\\target"));
  EXPECT_FALSE(winsim::exists(u"C:\\w\\cloud\\q\\target"));
  EXPECT_TRUE(winsim::exists(u"C:\\w\\cloud\\q\\Cargo.toml"));
}

// FAT has no POSIX deletion and no read-only override, and lists no "." and "..": empty
// directories and read-only files in a target go all the same.
TEST_F(ProgramSim, FatVolumesAreSweptLikeAnyOther) {
  winsim::add_fat_volume(u"F:");
  project(u"F:\\w\\p");
  winsim::add_dir(u"F:\\w\\p\\target\\debug\\build");
  winsim::add_dir(u"F:\\w\\p\\target\\release");
  winsim::add_file(u"F:\\w\\p\\target\\debug\\deps\\libx.rlib", FILE_ATTRIBUTE_READONLY);
  winsim::add_file(u"F:\\w\\p\\README.md", FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(run({u"F:\\w"}), 0);
  EXPECT_EQ(out(), lines({u"F:\\w\\p\\target"}));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(winsim::children(u"F:\\w\\p"),
            (std::vector<std::u16string>{u"Cargo.toml", u"README.md"}));
  EXPECT_EQ(winsim::attributes_of(u"F:\\w\\p\\README.md"), DWORD{FILE_ATTRIBUTE_READONLY});
}

// A file opened for overlapped I/O keeps no position, so a write to it without one is
// refused: as standard output it stops the run at the first announcement, before any
// deletion.
TEST_F(ProgramSim, OverlappedFileAsStandardOutputStopsTheRun) {
  project(u"C:\\w\\p");
  const HANDLE file = winsim::add_byte_stream(StreamKind::file, {}, StreamIo::overlapped);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  winsim::mirror_stream_writes(err_, 2);
  command_line({u"C:\\w"});
  EXPECT_EXIT(run_alone(), testing::ExitedWithCode(fatal_status),
              literal("(os error " + std::to_string(ERROR_INVALID_PARAMETER) + ")"));
  EXPECT_TRUE(winsim::exists(u"C:\\w\\p\\target"));
  CloseHandle(file);
}

// A console that an earlier program left without line input still gives the prompt a
// whole line, and is left as it was found.
TEST_F(ProgramSim, PromptReadsALineFromAConsoleLeftInAnotherMode) {
  project(u"C:\\w\\p");
  const HANDLE console_in =
      winsim::add_console_input({winsim::ConsoleDelivery::typed(u"C:\\w\r\n")});
  winsim::set_console_input_mode(console_in, ENABLE_PROCESSED_INPUT);
  const HANDLE console_out = winsim::add_console_output();
  SetStdHandle(STD_INPUT_HANDLE, console_in);
  SetStdHandle(STD_ERROR_HANDLE, console_out);
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(winsim::console_text(console_out), u"Enter the path: ");
  EXPECT_EQ(out(), lines({u"C:\\w\\p\\target"}));
  EXPECT_EQ(winsim::console_input_mode(console_in), DWORD{ENABLE_PROCESSED_INPUT});
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, err_);
  CloseHandle(console_in);
  CloseHandle(console_out);
}

// At most 63 reparse points may lie on one path: a root behind 63 junctions is swept, one
// behind 64 cannot even be listed, and is stepped over without a word.
TEST_F(ProgramSim, AtMost63ReparsePointsLieOnAPath) {
  project(u"C:\\real\\p");
  auto junction = [](int n) {
    return u"C:\\j\\" + std::u16string(1, static_cast<char16_t>(0x100 + n));
  };
  for (int n = 0; n < 63; ++n) {
    winsim::add_reparse_point(junction(n), IO_REPARSE_TAG_MOUNT_POINT, true,
                              n == 62 ? std::u16string(u"C:\\real") : junction(n + 1));
  }
  winsim::add_reparse_point(u"C:\\k", IO_REPARSE_TAG_MOUNT_POINT, true, junction(0));
  EXPECT_EQ(run({u"C:\\k"}), 0);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(winsim::exists(u"C:\\real\\p\\target"));
  EXPECT_EQ(run({junction(0)}), 0);
  EXPECT_EQ(out(), lines({junction(0) + u"\\p\\target"}));
  EXPECT_FALSE(winsim::exists(u"C:\\real\\p\\target"));
  EXPECT_EQ(err(), "");
}

// No Win32 path, extended ones included, is longer than 32,767 units; the deletion goes
// through handles, so a target holds whatever depth it holds.
TEST_F(ProgramSim, TargetsDeeperThanAnyPathAreDeleted) {
  project(u"C:\\w\\p");
  std::u16string deepest = u"C:\\w\\p\\target";
  for (int level = 0; level < 140; ++level) deepest += u"\\" + std::u16string(250, u'd');
  winsim::add_file(deepest + u"\\f");
  ASSERT_EQ(GetFileAttributesW(win32_units(u"\\\\?\\" + deepest)), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_FILENAME_EXCED_RANGE});
  EXPECT_EQ(run({u"C:\\w"}), 0);
  EXPECT_FALSE(winsim::exists(u"C:\\w\\p\\target"));
  EXPECT_EQ(err(), "");
}

// The codes in the report are those the system gives for each status.
TEST_F(ProgramSim, ReportsTheWin32CodeOfEachStatus) {
  struct Case {
    NTSTATUS status;
    int code;
  };
  const Case cases[] = {
      {STATUS_FILE_DELETED, ERROR_ACCESS_DENIED},
      {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
      {STATUS_IO_REPARSE_TAG_NOT_HANDLED, ERROR_CANT_ACCESS_FILE},
  };
  project(u"C:\\w\\p");
  copy_output_to_stderr();
  command_line({u"C:\\w"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Injected in the run's own process, so that each case has only its own fault.
    EXPECT_EXIT(
        {
          winsim::inject(winsim::Fault{"NtCreateFile", 1, 0, u"app.exe", 0, c.status});
          ts::run();
        },
        testing::ExitedWithCode(fatal_status),
        stop_pattern({u"C:\\w\\p\\target"}, u"C:\\w\\p\\target", c.code,
                     u"C:\\w\\p\\target\\debug\\app.exe"));
  }
}

}  // namespace
}  // namespace ts

// The built program with its standard streams on files, pipes and null handles: the
// prompted root as it arrives on standard input, the announced lines as they reach a
// file, and a standard output whose reader has gone.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/program_windows.h"
#include "sweep/windows/win32.h"

namespace ts::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view prompt = "Enter the path: ";

enum class In { file, pipe, null };
enum class Out { file, null, gone_reader, same_as_stdout };

struct Launch {
  std::vector<std::string> roots;  // none: the program prompts
  std::string input;               // standard input's whole content
  In in = In::file;
  Out out = Out::file;
  Out err = Out::file;
};

class StreamsEndToEnd : public ProgramTest {
 protected:
  // A project at the bottom of directories whose names make its path longer than
  // max_path. Returns its path as the program shows it, without the prefix.
  std::u16string long_project(std::size_t depth, std::size_t name_length) {
    const std::u16string dir = long_dir(depth, name_length);
    make_file(dir + u"\\Cargo.toml");
    make_dir(dir + u"\\target");
    return dir;
  }

  Finished run(const Launch& launch) {
    const fs::path in_path = root_ / "io" / "stdin";
    const fs::path out_path = root_ / "io" / "stdout";
    const fs::path err_path = root_ / "io" / "stderr";
    std::ofstream(in_path, std::ios::binary) << launch.input;

    Handle child_in;
    Pipe in_pipe;
    if (launch.in == In::file) child_in = open_for_child(in_path, false);
    if (launch.in == In::pipe) {
      in_pipe = make_pipe(true);
      DWORD written = 0;
      if (!launch.input.empty()) {
        EXPECT_TRUE(WriteFile(in_pipe.write.get(), launch.input.data(),
                              static_cast<DWORD>(launch.input.size()), &written, nullptr));
      }
      in_pipe.write.reset();  // the end of the input
    }
    auto output = [&](Out kind, const fs::path& path) -> Handle {
      if (kind == Out::file) return open_for_child(path, true);
      if (kind == Out::null) return Handle();
      Pipe pipe = make_pipe(false);
      pipe.read.reset();  // the reader has gone before anything is written
      return std::move(pipe.write);
    };
    Handle child_out = output(launch.out, out_path);
    Handle child_err;
    if (launch.err != Out::same_as_stdout) child_err = output(launch.err, err_path);

    StdHandles handles;
    handles.in = launch.in == In::pipe ? in_pipe.read.get() : child_in.get();
    handles.out = child_out.get();
    handles.err = launch.err == Out::same_as_stdout ? child_out.get() : child_err.get();

    const std::u16string program = windows_path(TARGETSWEEP_EXE);
    Finished done;
    Child child("the program", program, command_line(program, launch.roots), handles);
    if (!child.started()) return done;
    // Only the child may hold its ends now, so that a gone reader stays gone.
    child_in.reset();
    in_pipe.read.reset();
    child_out.reset();
    child_err.reset();
    done.status = child.wait().value_or(done.status);
    if (launch.out == Out::file) done.out = read_file(out_path);
    if (launch.err == Out::file) done.err = read_file(err_path);
    return done;
  }
};

TEST_F(StreamsEndToEnd, ThePromptedRootIsTheFirstLineTrimmed) {
  for (In in : {In::file, In::pipe}) {
    SCOPED_TRACE(in == In::file ? "file" : "pipe");
    project("typed\\app");
    project("second\\app");
    Launch launch;
    launch.in = in;
    // What follows the first line feed is never used, even when it arrived with it.
    launch.input = "  " + at("typed") + "\t\r\n" + at("second") + "\n";
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.err, prompt);
    EXPECT_EQ(done.out, line_of("typed\\app"));
    EXPECT_FALSE(has_output("typed\\app"));
    EXPECT_TRUE(has_output("second\\app"));
  }
}

TEST_F(StreamsEndToEnd, InputWithoutAFinalLineFeedIsTheWholeLine) {
  project("app");
  Launch launch;
  launch.in = In::pipe;
  launch.input = at("app");
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, line_of("app"));
  EXPECT_FALSE(has_output("app"));
}

TEST_F(StreamsEndToEnd, EmptyOrAbsentInputIsAnEmptyRoot) {
  project("app");
  for (In in : {In::file, In::pipe, In::null}) {
    Launch launch;
    launch.in = in;
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.err, prompt);
    EXPECT_EQ(done.out, "");
  }
  EXPECT_TRUE(has_output("app"));
}

TEST_F(StreamsEndToEnd, InputThatIsNotUtf8EndsInTheFatalReport) {
  project("app");
  Launch launch;
  launch.input = at("app") + "\xFF\xFE\n";
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101u);
  EXPECT_EQ(done.out, "");
  EXPECT_TRUE(done.err.starts_with(prompt)) << done.err;
  EXPECT_NE(done.err.find("stream did not contain valid UTF-8"), std::string::npos) << done.err;
  EXPECT_TRUE(has_output("app"));
}

TEST_F(StreamsEndToEnd, Utf8OutputReachesAFileUnchanged) {
  const std::string name = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\xA6\x80";
  const fs::path dir = fs::path(root_ / "tree") / fs::u8path(name);
  fs::create_directories(dir / "target");
  std::ofstream(dir / "Cargo.toml") << "[package]\n";
  Launch launch;
  launch.roots = {tree_};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out, shown(tree_ + "\\" + name + "\\target") + "\n");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(StreamsEndToEnd, ALineLongerThanTheBufferIsWrittenWhole) {
  const std::u16string project_dir = long_project(6, 200);
  project("short");
  Launch launch;
  launch.roots = {tree_};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  std::string long_path(project_dir.begin(), project_dir.end());
  const std::string long_line = shown(long_path + "\\target") + "\n";
  ASSERT_GT(long_line.size(), 1024u);
  // The walk takes the last directory listed first; either order is whole lines.
  EXPECT_TRUE(done.out == long_line + line_of("short") || done.out == line_of("short") + long_line)
      << done.out.size() << " bytes: " << done.out.substr(0, 200);
  EXPECT_FALSE(exists(project_dir + u"\\target"));
  EXPECT_FALSE(has_output("short"));
}

TEST_F(StreamsEndToEnd, ALongLineIsOutBeforeItsDeletionStarts) {
  // Standard output and standard error share one file, so the order of their writes is
  // kept. The deletion fails on a file held open, and the fatal report follows the line:
  // had the line waited in the buffer, the flush after the report would put it last.
  const std::u16string project_dir = long_project(6, 200);
  const Handle held = held_file(project_dir + u"\\target\\held.o");
  Launch launch;
  launch.roots = {tree_};
  launch.err = Out::same_as_stdout;
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101u);
  const std::string shown_target =
      shown(std::string(project_dir.begin(), project_dir.end()) + "\\target");
  ASSERT_GT(shown_target.size(), 1024u);
  EXPECT_TRUE(done.out.starts_with(shown_target + "\nthread 'main' "))
      << done.out.substr(0, 100) << "...";
  EXPECT_NE(done.out.find("Failed to remove directory: " + shown_target + "\n"), std::string::npos);
  EXPECT_TRUE(exists(project_dir + u"\\target\\held.o"));
}

TEST_F(StreamsEndToEnd, AStandardOutputWhoseReaderHasGoneStopsBeforeTheDeletion) {
  project("app");
  Launch launch;
  launch.roots = {at("app")};
  launch.out = Out::gone_reader;
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101u);
  // The system's message for ERROR_NO_DATA lies between; its wording is the system's.
  const std::size_t head = done.err.find("\nfailed printing to stdout: ");
  const std::size_t tail = done.err.find(" (os error 232)\n");
  EXPECT_NE(head, std::string::npos) << done.err;
  EXPECT_NE(tail, std::string::npos) << done.err;
  EXPECT_LT(head + 28, tail) << done.err;
  EXPECT_TRUE(has_output("app"));
}

TEST_F(StreamsEndToEnd, EachMissingStreamVanishesOnItsOwn) {
  // No standard output: the line vanishes, the deletion happens.
  project("a");
  Launch no_out;
  no_out.roots = {at("a")};
  no_out.out = Out::null;
  Finished done = run(no_out);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(has_output("a"));

  // No standard error: the prompt vanishes, the typed root is swept and announced.
  project("b");
  Launch no_err;
  no_err.input = at("b") + "\n";
  no_err.err = Out::null;
  done = run(no_err);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, line_of("b"));
  EXPECT_FALSE(has_output("b"));
}

}  // namespace
}  // namespace ts::test

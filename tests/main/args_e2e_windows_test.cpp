// The built program started with exact raw command lines, through the tests' launcher,
// on a real file system: which roots the command line gives, when the program prompts,
// and the stop at an element that is not valid Unicode.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "sweep/win32.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view prompt = "Enter the path: ";
constexpr DWORD launcher_failed = 250;

// A file of the build as this process names it: the build system gives host paths, which
// the Windows side reaches through the drive that maps the host's root.
std::u16string windows_path(std::string_view built) {
  std::u16string path;
  if (built.starts_with('/')) path = u"Z:";
  for (char c : built) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

std::string hex_units(std::u16string_view units) {
  if (units.empty()) return "-";
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (char16_t u : units) {
    for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(digits[(u >> shift) & 15]);
  }
  return hex;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The display form of a path made of printable ASCII with no quote characters.
std::string shown(std::string_view path) {
  std::string text = "\"";
  for (char c : path) {
    if (c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  return text + "\"";
}

enum class Handles { files, null };

struct Finished {
  DWORD status = launcher_failed;
  std::string out;
  std::string err;
};

class ArgsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = static_cast<std::uint64_t>(GetTickCount64());
    root_ = fs::temp_directory_path() /
            ("ts-args-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(stamp));
    fs::create_directories(root_ / "io");
    fs::create_directories(root_ / "tree");
    tree_ = (root_ / "tree").string();
    for (char c : tree_) {
      // shown() and the expectations below rely on it.
      ASSERT_TRUE(c >= ' ' && c <= '~' && c != '"' && c != '\'') << tree_;
    }
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The tree's path joined with rel (backslash separated), as the program shows it.
  std::string at(std::string_view rel) const { return tree_ + "\\" + std::string(rel); }
  std::u16string at16(std::string_view rel) const {
    const std::string path = at(rel);
    return std::u16string(path.begin(), path.end());
  }

  // A Cargo project with some build output.
  void project(std::string_view rel) {
    const fs::path dir = fs::path(at(rel));
    fs::create_directories(dir / "target" / "debug");
    std::ofstream(dir / "Cargo.toml") << "[package]\n";
    std::ofstream(dir / "target" / "debug" / "app.o") << "output";
  }
  bool has_output(std::string_view rel) const {
    return fs::exists(fs::path(at(rel)) / "target");
  }
  // The line announcing a project's build-output directory.
  std::string line_of(std::string_view rel) const {
    return shown(at(std::string(rel) + "\\target")) + "\n";
  }

  // line: the whole command line, program name included; input: standard input's content.
  Finished run(std::u16string_view line, std::string_view input = {},
               Handles handles = Handles::files) {
    const fs::path in = root_ / "io" / "stdin";
    const fs::path out = root_ / "io" / "stdout";
    const fs::path err = root_ / "io" / "stderr";
    std::ofstream(in, std::ios::binary) << input;
    auto file = [&](const fs::path& p) {
      return handles == Handles::null ? std::u16string() : p.u16string();
    };

    const std::u16string launcher = windows_path(TARGETSWEEP_LAUNCHER);
    const std::string args = " " + hex_units(windows_path(TARGETSWEEP_EXE)) + " " +
                             hex_units(line) + " " + hex_units(file(in)) + " " +
                             hex_units(file(out)) + " " + hex_units(file(err));
    std::u16string command = u"\"" + launcher + u"\"" + std::u16string(args.begin(), args.end());

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    Finished done;
    if (!CreateProcessW(ts::win32_units(launcher), ts::win32_units(command.data()), nullptr,
                        nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
      ADD_FAILURE() << "cannot start the launcher: error " << GetLastError();
      return done;
    }
    CloseHandle(child.hThread);
    if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) {
      TerminateProcess(child.hProcess, launcher_failed);
      ADD_FAILURE() << "the program did not end";
    }
    GetExitCodeProcess(child.hProcess, &done.status);
    CloseHandle(child.hProcess);
    EXPECT_NE(done.status, launcher_failed) << "the launcher failed";
    if (handles == Handles::files) {
      done.out = read_file(out);
      done.err = read_file(err);
    }
    return done;
  }

  fs::path root_;
  std::string tree_;
};

TEST_F(ArgsEndToEnd, QuotedRootWithASpace) {
  project("my dir\\app");
  const Finished done = run(u"ts \"" + at16("my dir") + u"\"");
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, line_of("my dir\\app"));
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(has_output("my dir\\app"));
}

TEST_F(ArgsEndToEnd, BackslashesBeforeNoQuoteAreKept) {
  // A doubled backslash inside the root stays doubled, in the root and in what is shown.
  project("a\\b");
  const Finished done = run(u"ts " + at16("a\\\\b"));
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, line_of("a\\\\b"));
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(has_output("a\\b"));
}

TEST_F(ArgsEndToEnd, EvenBackslashesBeforeAQuoteHalveAndTheQuoteCloses) {
  // "...\even dir\\" ends as ...\even dir\ ; the second root after it proves the quote
  // closed there and did not become part of the first root.
  project("even dir\\app");
  project("next");
  const Finished done =
      run(u"ts \"" + at16("even dir") + u"\\\\\" " + at16("next"));
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, shown(at("even dir\\") + "app\\target") + "\n" + line_of("next"));
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(has_output("even dir\\app"));
  EXPECT_FALSE(has_output("next"));
}

TEST_F(ArgsEndToEnd, LeadingBlankMakesTheFirstWordARoot) {
  project("first");
  const Finished done = run(u" " + at16("first"), at("first") + "\n");
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, line_of("first"));
  EXPECT_EQ(done.err, "");  // a root was given: no prompt
  EXPECT_FALSE(has_output("first"));
}

TEST_F(ArgsEndToEnd, TwoQuotesAreOneEmptyRootAndNoPrompt) {
  // Had the program prompted, it would have swept the typed root.
  project("typed");
  const Finished done = run(u"ts \"\"", at("typed") + "\n");
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "");
  EXPECT_TRUE(has_output("typed"));
}

TEST_F(ArgsEndToEnd, TrailingBlanksOnlyGiveNoRootSoItPrompts) {
  project("typed");
  const Finished done = run(u"ts  \t ", at("typed") + "\r\n");
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, prompt);
  EXPECT_EQ(done.out, line_of("typed"));
  EXPECT_FALSE(has_output("typed"));
}

TEST_F(ArgsEndToEnd, EmptyCommandLinePrompts) {
  // The program then names itself from its module path. Wine hands the child its quoted
  // file name instead of the empty line; either way the list holds the name alone.
  project("typed");
  const Finished done = run(u"", at("typed") + "\n");
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, prompt);
  EXPECT_EQ(done.out, line_of("typed"));
  EXPECT_FALSE(has_output("typed"));
}

TEST_F(ArgsEndToEnd, NullStandardHandles) {
  // The announced line goes nowhere, and the deletion still happens.
  project("app");
  EXPECT_EQ(run(u"ts " + at16("app"), {}, Handles::null).status, 0u);
  EXPECT_FALSE(has_output("app"));
  // The prompt goes nowhere and the read finds the end of input at once: an empty root.
  EXPECT_EQ(run(u"ts", {}, Handles::null).status, 0u);
}

TEST_F(ArgsEndToEnd, UnpairedSurrogateStopsAfterTheRootsBeforeIt) {
  project("a");
  project("b");
  const std::u16string bad = at16("x") + u"\xD800y";
  const Finished done =
      run(u"ts " + at16("a") + u" " + bad + u" " + at16("b"));
  EXPECT_EQ(done.status, 101u);
  EXPECT_EQ(done.out, line_of("a"));
  EXPECT_FALSE(has_output("a"));
  EXPECT_TRUE(has_output("b"));
  std::string display = shown(at("x"));
  display.pop_back();  // the closing quote
  display += "\\u{d800}y\"";
  EXPECT_NE(done.err.find(": " + display + "\n"), std::string::npos) << done.err;
}

}  // namespace

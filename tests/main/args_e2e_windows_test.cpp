// The built program started with exact raw command lines, through the tests' launcher,
// on a real file system: which roots the command line gives, when the program prompts,
// and the stop at an element that is not valid Unicode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/program_windows.h"
#include "sweep/windows/win32.h"

namespace ts::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view prompt = "Enter the path: ";
constexpr DWORD launcher_failed = 250;

std::string hex_units(std::u16string_view units) {
  if (units.empty()) return "-";
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (char16_t u : units) {
    for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(digits[(u >> shift) & 15]);
  }
  return hex;
}

enum class Handles { files, null };

class ArgsEndToEnd : public ProgramTest {
 protected:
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

    Finished done;
    done.status = launcher_failed;
    Child child("the launcher", launcher, command);
    if (!child.started()) return done;
    done.status = child.wait().value_or(launcher_failed);
    EXPECT_NE(done.status, launcher_failed) << "the launcher failed";
    if (handles == Handles::files) {
      done.out = read_file(out);
      done.err = read_file(err);
    }
    return done;
  }

  // A command line that gives no root: the program prompts and sweeps the root typed,
  // which ends with line_end.
  void expect_prompt_then_sweep(std::u16string_view line, std::string_view line_end) {
    project("typed");
    const Finished done = run(line, at("typed") + std::string(line_end));
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.err, prompt);
    EXPECT_EQ(done.out, line_of("typed"));
    EXPECT_FALSE(has_output("typed"));
  }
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
  expect_prompt_then_sweep(u"ts  \t ", "\r\n");
}

TEST_F(ArgsEndToEnd, EmptyCommandLinePrompts) {
  // The program then names itself from its module path. Wine hands the child its quoted
  // file name instead of the empty line; either way the list holds the name alone.
  expect_prompt_then_sweep(u"", "\n");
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
}  // namespace ts::test

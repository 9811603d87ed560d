// The built program given arguments that look like options, under Windows' own syntax
// too: nothing is swept unless the name exists; help and the version go to standard
// output, anything else stops the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/program_windows.h"

namespace ts::test {
namespace {

namespace fs = std::filesystem;

std::string project_version() {
  const std::string text =
      read_file(fs::path(windows_path(TARGETSWEEP_SOURCE_DIR "/CMakeLists.txt")));
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(project\(targetsweep VERSION (\S+))")));
  return m[1].str();
}

using OptionsEndToEnd = ProgramTest;

TEST_F(OptionsEndToEnd, OptionLikeArgumentsSweepNothing) {
  project("w");
  enum class Expect { usage, version, refusal };
  struct Row {
    std::vector<std::string> args;
    Expect expect;
    std::string shown_option;
  };
  const Row rows[] = {
      {{"--dry-run", at("w")}, Expect::refusal, "\"--dry-run\""},
      {{at("w"), "/s"}, Expect::refusal, "\"/s\""},
      {{at("w"), "-\\q"}, Expect::refusal, "\"-\\\\q\""},
      {{"/?", at("w")}, Expect::usage, ""},
      {{at("w"), "-h"}, Expect::usage, ""},
      {{at("w"), "--version"}, Expect::version, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " ... " + row.args.back());
    const Finished done = run_program(row.args, units_of(tree_));
    EXPECT_TRUE(has_output("w"));
    switch (row.expect) {
      case Expect::usage:
        EXPECT_EQ(done.status, 0u);
        EXPECT_EQ(done.err, "");
        EXPECT_TRUE(done.out.starts_with("usage: targetsweep ROOT...\n")) << done.out;
        EXPECT_NE(done.out.find("--help (-h, /?)"), std::string::npos) << done.out;
        break;
      case Expect::version:
        EXPECT_EQ(done.status, 0u);
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(done.out, "targetsweep " + project_version() + "\n");
        break;
      case Expect::refusal:
        EXPECT_EQ(done.status, 101u);
        EXPECT_EQ(done.out, "");
        EXPECT_NE(done.err.find("\nunknown option " + row.shown_option +
                                ": targetsweep takes no options, and nothing was swept\n"
                                "usage: targetsweep ROOT...  (each path is printed before it "
                                "is deleted; --help or /? tells more)\n"),
                  std::string::npos)
            << done.err;
        break;
    }
  }
}

TEST_F(OptionsEndToEnd, ExistingNamesThatLookLikeOptionsAreRoots) {
  project("--dry-run");
  make_file(at16("-h"));
  const Finished done = run_program({"--dry-run", "-h"}, units_of(tree_));
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out, "\"--dry-run\\\\target\"\n");
  EXPECT_FALSE(has_output("--dry-run"));
}

}  // namespace
}  // namespace ts::test

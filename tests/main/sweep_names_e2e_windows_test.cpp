// The built program sweeping projects whose directory names Win32 path normalisation
// would change: a trailing dot, a trailing space, dots alone, a dot after a space. Beside
// "proj." lies "proj", which a normalised "proj.\target" would name instead. From every
// form of root, each project's own build output goes, and only that.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_windows.h"
#include "sweep/windows/win32.h"

namespace ts::test {
namespace {

const std::vector<std::string> names = {"proj", "proj.", "proj ", "...", "two. .", "only."};

class SweepNamesEndToEnd : public ProgramTest {
 protected:
  Finished run(const std::string& root, const std::u16string& current_dir) {
    return run_program({root}, current_dir);
  }

  // The projects in the directory rel, each with sources and build output.
  void projects(const std::string& rel) {
    make_dir(at16(rel));
    for (const std::string& name : names) {
      const std::u16string dir = at16(rel + "\\" + name);
      make_dir(dir);
      make_file(dir + u"\\Cargo.toml");
      make_dir(dir + u"\\src");
      make_file(dir + u"\\src\\main.rs");
      make_dir(dir + u"\\target");
      make_dir(dir + u"\\target\\debug");
      make_file(dir + u"\\target\\debug\\app.exe");
    }
  }
};

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(SweepNamesEndToEnd, EveryProjectIsSweptUnderItsOwnName) {
  ASSERT_EQ(tree_[1], ':') << tree_;
  const std::string drive = tree_.substr(0, 2);
  struct Row {
    std::string dir;          // below the tree
    std::string root;         // as given to the program
    bool from_tree;           // run in the tree rather than in this process's directory
    std::string announced;    // how the announced paths begin
  };
  const Row rows[] = {
      {"short", at("short"), false, at("short")},
      {"relative", "relative", true, "relative"},
      {"drive", drive + "drive", true, drive + "drive"},
      {"extended", "\\\\?\\" + at("extended"), false, "\\\\?\\" + at("extended")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root);
    projects(row.dir);
    const Finished done = run(row.root, row.from_tree ? units_of(tree_) : std::u16string());
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.err, "");
    std::vector<std::string> expected;
    for (const std::string& name : names) {
      expected.push_back(shown(row.announced + "\\" + name + "\\target"));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_lines(done.out), expected) << done.out;
    for (const std::string& name : names) {
      const std::string project = row.dir + "\\" + name;
      EXPECT_FALSE(exists(at16(project + "\\target"))) << project;
      EXPECT_TRUE(exists(at16(project + "\\Cargo.toml"))) << project;
      EXPECT_TRUE(exists(at16(project + "\\src\\main.rs"))) << project;
    }
  }
}

}  // namespace
}  // namespace ts::test

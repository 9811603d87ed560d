#include "main/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/string_sink.h"

namespace ts {
namespace {

constexpr OptionSyntax dash = OptionSyntax::dash;
constexpr OptionSyntax slash = OptionSyntax::dash_and_slash;

TEST(ArgumentForm, Cases) {
  struct Row {
    std::string bytes;
    ArgumentForm posix;
    ArgumentForm windows;
  };
  using F = ArgumentForm;
  const Row rows[] = {
      {"--help", F::help, F::help},
      {"-h", F::help, F::help},
      {"/?", F::root, F::help},
      {"--version", F::version, F::version},
      {"-V", F::version, F::version},
      {"--dry-run", F::unknown_option, F::unknown_option},
      {"-n", F::unknown_option, F::unknown_option},
      {"-v", F::unknown_option, F::unknown_option},  // only the capital asks for the version
      {"--HELP", F::unknown_option, F::unknown_option},
      {"-", F::unknown_option, F::unknown_option},
      {"--", F::unknown_option, F::unknown_option},
      {"-\xFF", F::unknown_option, F::unknown_option},
      {"/n", F::root, F::unknown_option},
      {"/Help", F::root, F::unknown_option},
      {"/", F::root, F::root},               // the root of the current drive
      {"/x/y", F::root, F::root},            // an absolute path
      {"/tmp", F::root, F::unknown_option},  // unless it exists: see FirstOption
      {"/a1", F::root, F::root},
      {"/?x", F::root, F::root},
      {"/\xC3\xA9", F::root, F::root},  // letters beyond ASCII make a name
      {"", F::root, F::root},
      {"src", F::root, F::root},
      {"a-b", F::root, F::root},
      {" -n", F::root, F::root},
      {"\\?", F::root, F::root},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(argument_form(row.bytes, dash), row.posix);
    EXPECT_EQ(argument_form(row.bytes, slash), row.windows);
  }
}

std::vector<Path> command(std::initializer_list<const char*> args) {
  std::vector<Path> elements;
  for (const char* a : args) elements.emplace_back(std::string_view(a));
  return elements;
}

TEST(FirstOption, TheFirstOptionLikeArgumentThatNamesNothing) {
  const std::set<std::string> existing = {"-x", "/tmp", "--help"};
  std::vector<std::string> asked;
  auto names_something = [&](const Path& p) {
    asked.emplace_back(p.bytes());
    return existing.count(std::string(p.bytes())) != 0;
  };
  struct Row {
    const char* name;
    std::vector<Path> elements;
    OptionSyntax syntax;
    int found;  // the index of the element found; -1 for none
    ArgumentForm form;
    std::vector<std::string> asked;
  };
  const Row rows[] = {
      {"roots only", command({"--dry-run", "a", "b"}), dash, -1, ArgumentForm::root, {}},
      {"an option after a root", command({"ts", "a", "--dry-run", "-h"}), dash, 2,
       ArgumentForm::unknown_option, {"--dry-run"}},
      {"an existing one is a root", command({"ts", "-x", "--help", "-V"}), dash, 3,
       ArgumentForm::version, {"-x", "--help", "-V"}},
      {"slash forms on Windows", command({"ts", "/tmp", "/?"}), slash, 2, ArgumentForm::help,
       {"/tmp", "/?"}},
      {"no program name to look at", command({"-h"}), dash, -1, ArgumentForm::root, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asked.clear();
    const std::optional<OptionArgument> found =
        first_option(row.elements, row.syntax, names_something);
    EXPECT_EQ(asked, row.asked);
    if (row.found < 0) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->element, &row.elements[static_cast<std::size_t>(row.found)]);
    EXPECT_EQ(found->form, row.form);
  }
}

TEST(UnknownOption, ReportShowsTheArgumentAndTheUsage) {
  test::StringSink sink;
  ASSERT_TRUE(write_unknown_option(Path(std::string_view("--dry\trun\xFF")), dash, sink));
  EXPECT_EQ(sink.text,
            "unknown option \"--dry\\trun\\xff\": targetsweep takes no options, and nothing was "
            "swept\nusage: targetsweep ROOT...  (each path is printed before it is deleted; "
            "--help tells more)");
}

TEST(Usage, FitsATerminalAndNamesEachSyntaxsHelp) {
  for (const OptionSyntax syntax : {dash, slash}) {
    test::StringSink sink;
    ASSERT_TRUE(write_usage(syntax, sink));
    EXPECT_TRUE(sink.text.starts_with("usage: targetsweep ROOT...\n")) << sink.text;
    EXPECT_TRUE(sink.text.ends_with("\n"));
    std::size_t start = 0;
    for (std::size_t end; (end = sink.text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      EXPECT_LE(end - start, 79u) << sink.text.substr(start, end - start);
    }
    EXPECT_EQ(sink.text.find("/?") != std::string::npos, syntax == slash);
  }
}

}  // namespace
}  // namespace ts

// The Windows argument list on the simulated Win32 layer: where the elements come from,
// the module path's buffer protocol, and units that are not valid UTF-16.
#include "main/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/win_tree.h"
#include "sweep/wtf8.h"
#include "winsim/args.h"
#include "winsim/core.h"

namespace ts {
namespace {

class WindowsArgList : public test::WindowsTest {
 protected:
  static std::vector<std::string> list_bytes() {
    std::vector<std::string> bytes;
    for (const Path& element : arg_list()) bytes.emplace_back(element.bytes());
    return bytes;
  }

  static std::vector<std::uint64_t> module_buffer_sizes() {
    std::vector<std::uint64_t> sizes;
    for (const winsim::Call& call : winsim::calls("GetModuleFileNameW")) {
      sizes.push_back(call.number);
    }
    return sizes;
  }
};

using Strings = std::vector<std::string>;
using Sizes = std::vector<std::uint64_t>;

TEST_F(WindowsArgList, EmptyOrMissingCommandLineGivesTheModulePath) {
  const std::optional<std::u16string> lines[] = {std::u16string(), std::nullopt};
  for (const std::optional<std::u16string>& line : lines) {
    SCOPED_TRACE(line ? "empty" : "missing");
    winsim::reset();
    winsim::set_command_line(line);
    winsim::set_module_path(u"C:\\Tools and more\\ts \u00e9.exe");
    EXPECT_EQ(list_bytes(), Strings{"C:\\Tools and more\\ts \xC3\xA9.exe"});
    EXPECT_EQ(module_buffer_sizes(), Sizes{512});
  }
}

TEST_F(WindowsArgList, ModulePathBufferDoublesWhileThePathDoesNotFit) {
  struct Case {
    std::size_t length;  // units of the module path
    Sizes sizes;         // the buffers offered, in order
  };
  const Case cases[] = {
      {511, {512}},               // path and NUL fill the first buffer exactly
      {512, {512, 1024}},         // one unit more: truncated, so the buffer grows
      {1500, {512, 1024, 2048}},
      {2048, {512, 1024, 2048, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    winsim::reset();
    winsim::set_command_line(std::u16string());
    // A surrogate pair right across the first buffer's end, and distinct units throughout,
    // so that a truncated or reassembled copy shows.
    std::u16string path = u"C:\\";
    while (path.size() < c.length) {
      path.push_back(path.size() == 510 ? u'\xD83D'
                     : path.size() == 511 ? u'\xDE00'
                                          : static_cast<char16_t>(u'a' + path.size() % 26));
    }
    path.resize(c.length);
    winsim::set_module_path(path);
    const std::vector<Path> list = arg_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(units_from_wtf8(list[0].bytes()), path);
    EXPECT_EQ(module_buffer_sizes(), c.sizes);
  }
}

TEST_F(WindowsArgList, FailingModulePathGivesOneEmptyElement) {
  // Failing at once, and failing only once the buffer has grown.
  for (unsigned nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    winsim::reset();
    winsim::set_command_line(std::nullopt);
    winsim::set_module_path(u"C:\\" + std::u16string(1500, u'x'));
    winsim::Fault fault;
    fault.function = "GetModuleFileNameW";
    fault.nth = nth;
    fault.error = ERROR_ACCESS_DENIED;
    winsim::inject(fault);
    EXPECT_EQ(list_bytes(), Strings{""});
    EXPECT_EQ(winsim::call_count("GetModuleFileNameW"), nth);
  }
}

TEST_F(WindowsArgList, CommandLineIsSplitWithoutAskingForTheModulePath) {
  struct Case {
    std::u16string line;
    Strings elements;
  };
  const Case cases[] = {
      {u"C:\\bin\\ts.exe \"C:\\my dir\" C:\\a\\\\b \"C:\\even\\\\\" \"\"",
       {"C:\\bin\\ts.exe", "C:\\my dir", "C:\\a\\\\b", "C:\\even\\", ""}},
      {u" C:\\root", {"", "C:\\root"}},
      {u"ts.exe   ", {"ts.exe"}},
      {u"\"C:\\Program Files\\ts.exe\"", {"C:\\Program Files\\ts.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winsim::printable(c.line));
    winsim::reset();
    winsim::set_command_line(c.line);
    EXPECT_EQ(list_bytes(), c.elements);
    EXPECT_EQ(winsim::call_count("GetModuleFileNameW"), 0u);
  }
}

TEST_F(WindowsArgList, UnpairedSurrogatesSurviveButAreNoText) {
  winsim::set_command_line(u"ts.exe x\xD800y \xDC00 \xD83D\xDE00 \"\xDBFF\"");
  const std::vector<Path> list = arg_list();
  ASSERT_EQ(list.size(), 5u);

  EXPECT_EQ(arg_text(list[0]), "ts.exe");
  EXPECT_EQ(list[1].bytes(), "x\xED\xA0\x80y");
  EXPECT_EQ(units_from_wtf8(list[1].bytes()), u"x\xD800y");
  EXPECT_EQ(arg_text(list[1]), std::nullopt);
  EXPECT_EQ(list[2].bytes(), "\xED\xB0\x80");
  EXPECT_EQ(arg_text(list[2]), std::nullopt);
  // A pair is one character, valid as text.
  EXPECT_EQ(list[3].bytes(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(arg_text(list[3]), "\xF0\x9F\x98\x80");
  EXPECT_EQ(list[4].bytes(), "\xED\xAF\xBF");
  EXPECT_EQ(arg_text(list[4]), std::nullopt);
}

TEST_F(WindowsArgList, ModulePathWithUnpairedSurrogateIsKeptToo) {
  winsim::set_command_line(std::u16string());
  winsim::set_module_path(u"C:\\\xDC01.exe");
  const std::vector<Path> list = arg_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bytes(), "C:\\\xED\xB0\x81.exe");
  EXPECT_EQ(arg_text(list[0]), std::nullopt);
}

TEST(WindowsArgText, ValidElementsComeBackAsUtf8) {
  EXPECT_EQ(arg_text(Path()), "");
  EXPECT_EQ(arg_text(Path(std::string_view("C:\\d\xC3\xA9j\xC3\xA0 \xE4\xB8\xAD"))),
            "C:\\d\xC3\xA9j\xC3\xA0 \xE4\xB8\xAD");
}

}  // namespace
}  // namespace ts

// list_dir on the simulated Win32 layer, for what no test system can show on demand:
// reparse points of every kind, FindNextFileW failing, GetFullPathNameW needing larger
// buffers, names with unpaired surrogates or filling the whole name field, and the exact
// calls the listing makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/win_tree.h"
#include "sweep/fs.h"
#include "sweep/platform_form_windows.h"
#include "sweep/win32.h"
#include "sweep/wtf8.h"
#include "winsim/core.h"
#include "winsim/fs.h"

namespace ts {
namespace {

// What one request for the next entry answered.
struct Step {
  enum Kind { entry, failure, end } kind;
  std::string name;  // of an entry
  bool is_dir = false;
  int code = 0;  // of a failure
  friend bool operator==(const Step&, const Step&) = default;
};

std::ostream& operator<<(std::ostream& out, const Step& step) {
  switch (step.kind) {
    case Step::entry:
      return out << "entry " << step.name << (step.is_dir ? " (dir)" : "");
    case Step::failure:
      return out << "failure " << step.code;
    case Step::end:
      break;
  }
  return out << "end";
}

Step entry(std::string name, bool is_dir = false) {
  return Step{Step::entry, std::move(name), is_dir, 0};
}
Step failure(int code) { return Step{Step::failure, {}, false, code}; }
Step end() { return Step{Step::end, {}, false, 0}; }

// The answers of a listing up to and including its first end, in delivery order.
std::vector<Step> steps(DirListing& listing) {
  std::vector<Step> seen;
  for (int i = 0; i < 1000; ++i) {
    ListItem item = listing.next();
    if (std::holds_alternative<ListingEnd>(item)) {
      seen.push_back(end());
      return seen;
    }
    if (const DirEntry* e = std::get_if<DirEntry>(&item)) {
      seen.push_back(entry(std::string(e->name()), e->is_dir()));
    } else {
      seen.push_back(failure(std::get<SysError>(item).code()));
    }
  }
  ADD_FAILURE() << "the listing did not end";
  return seen;
}

std::vector<Step> steps_of(const std::string& root) {
  Result<DirListing> listing = list_dir(Path(root));
  if (!listing.ok()) {
    ADD_FAILURE() << "list_dir(" << root << ") failed";
    return {};
  }
  return steps(listing.value());
}

// Makes calls nth, nth + 1, ... (times of them; 0: all from nth on) of a function fail.
void fail_call(const char* function, unsigned nth, DWORD error, unsigned times = 1) {
  winsim::Fault fault;
  fault.function = function;
  fault.nth = nth;
  fault.times = times;
  fault.error = error;
  winsim::inject(fault);
}

class ListDirSim : public test::WindowsTest {};

TEST_F(ListDirSim, OnlyRealDirectoriesAreDirectories) {
  winsim::add_dir(u"C:\\elsewhere");
  winsim::add_dir(u"C:\\r\\plain");
  winsim::add_reparse_point(u"C:\\r\\junction", IO_REPARSE_TAG_MOUNT_POINT, true, u"C:\\elsewhere");
  winsim::add_reparse_point(u"C:\\r\\dirlink", IO_REPARSE_TAG_SYMLINK, true, u"C:\\elsewhere");
  winsim::add_reparse_point(u"C:\\r\\filelink", IO_REPARSE_TAG_SYMLINK, false, u"C:\\x");
  winsim::add_reparse_point(u"C:\\r\\wsl", IO_REPARSE_TAG_LX_SYMLINK, true);
  winsim::add_reparse_point(u"C:\\r\\placeholder", IO_REPARSE_TAG_CLOUD, true);
  winsim::add_reparse_point(u"C:\\r\\cloudfile", IO_REPARSE_TAG_CLOUD, false);
  winsim::add_reparse_point(u"C:\\r\\deduped", IO_REPARSE_TAG_DEDUP, true);
  winsim::add_file(u"C:\\r\\file");
  EXPECT_EQ(steps_of("C:\\r"),
            (std::vector<Step>{entry("plain", true), entry("junction"), entry("dirlink"),
                               entry("filelink"), entry("wsl"), entry("placeholder", true),
                               entry("cloudfile"), entry("deduped", true), entry("file"),
                               end()}));
}

TEST_F(ListDirSim, EntriesComeAsDeliveredHiddenOnesIncluded) {
  winsim::add_file(u"C:\\r\\b");
  winsim::add_dir(u"C:\\r\\a", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  winsim::add_file(u"C:\\r\\C", FILE_ATTRIBUTE_HIDDEN);
  winsim::add_dir(u"C:\\r\\.cargo");
  winsim::add_dir(u"C:\\r\\...");
  EXPECT_EQ(steps_of("C:\\r"), (std::vector<Step>{entry("b"), entry("a", true), entry("C"),
                                                  entry(".cargo", true), entry("...", true),
                                                  end()}));
}

TEST_F(ListDirSim, FailedReadIsReportedOnceAndTheListingGoesOn) {
  for (const char16_t* name : {u"C:\\r\\a", u"C:\\r\\b", u"C:\\r\\c"}) winsim::add_file(name);
  // FindFirstFileW delivers ".", FindNextFileW "..", "a", "b", "c" and then the end. The
  // reads that would bring "b" and, later, "c" fail first.
  fail_call("FindNextFileW", 3, ERROR_NETNAME_DELETED);
  fail_call("FindNextFileW", 5, ERROR_IO_DEVICE);
  Result<DirListing> listing = list_dir(Path(std::string("C:\\r")));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(steps(listing.value()),
            (std::vector<Step>{entry("a"), failure(ERROR_NETNAME_DELETED), entry("b"),
                               failure(ERROR_IO_DEVICE), entry("c"), end()}));
  EXPECT_EQ(winsim::open_handle_count(), 0u) << "the handle is closed at the end";
  EXPECT_EQ(winsim::call_count("FindClose"), 1u);
}

TEST_F(ListDirSim, ReadThatKeepsFailingEndsTheListing) {
  for (const char16_t* name : {u"C:\\r\\a", u"C:\\r\\b"}) winsim::add_file(name);
  fail_call("FindNextFileW", 3, ERROR_BAD_NETPATH, 0);
  Result<DirListing> listing = list_dir(Path(std::string("C:\\r")));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(steps(listing.value()),
            (std::vector<Step>{entry("a"), failure(ERROR_BAD_NETPATH), end()}));
  EXPECT_EQ(winsim::open_handle_count(), 0u);
  const std::size_t reads = winsim::call_count("FindNextFileW");
  EXPECT_TRUE(std::holds_alternative<ListingEnd>(listing.value().next()));
  EXPECT_EQ(winsim::call_count("FindNextFileW"), reads) << "an ended listing reads no more";
  EXPECT_EQ(winsim::call_count("FindClose"), 1u);
}

TEST_F(ListDirSim, WhatFindFirstFileWReports) {
  winsim::add_dir(u"C:\\r");
  winsim::add_volume(u"D:");  // a root lists no "." or "..": nothing matches at all
  EXPECT_EQ(steps_of("D:\\"), (std::vector<Step>{end()}));
  EXPECT_EQ(winsim::call_count("FindNextFileW"), 0u);
  EXPECT_EQ(winsim::call_count("FindClose"), 0u);

  fail_call("FindFirstFileW", 1, ERROR_ACCESS_DENIED);
  Result<DirListing> denied = list_dir(Path(std::string("C:\\r")));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code(), ERROR_ACCESS_DENIED);

  winsim::add_file(u"C:\\f");
  Result<DirListing> file = list_dir(Path(std::string("C:\\f")));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code(), ERROR_DIRECTORY);
}

TEST_F(ListDirSim, EmptyOrNulPathMakesNoCall) {
  Result<DirListing> empty = list_dir(Path());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code(), ERROR_PATH_NOT_FOUND);
  Result<DirListing> nul = list_dir(Path(std::string("C:\\a\0b", 6)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(winsim::call_count("FindFirstFileW"), 0u);
  EXPECT_EQ(winsim::call_count("GetFullPathNameW"), 0u);
}

TEST_F(ListDirSim, SearchPatternOfEachFormOfRoot) {
  const std::string long_dir = "C:\\" + std::string(300, 'l');
  struct Row {
    std::string root;
    std::u16string pattern;
  };
  const Row rows[] = {
      {"C:\\work", u"C:\\work\\*"},
      {"C:\\work\\", u"C:\\work\\*"},
      {"C:/work", u"C:/work\\*"},
      {"\\\\server\\share\\dir", u"\\\\server\\share\\dir\\*"},
      {"\\\\.\\C:\\work", u"\\\\.\\C:\\work\\*"},
      {"C:", u"\\\\?\\C:\\cwd\\*"},
      {"c:", u"\\\\?\\C:\\cwd\\*"},
      {"D:", u"\\\\?\\D:\\dcwd\\*"},
      {"D:sub", u"\\\\?\\D:\\dcwd\\sub\\*"},
      {".", u"\\\\?\\C:\\cwd\\*"},
      {"work", u"\\\\?\\C:\\cwd\\work\\*"},
      {"..\\up", u"\\\\?\\C:\\up\\*"},
      {"\\rooted", u"\\\\?\\C:\\rooted\\*"},
      {"\\\\?\\C:\\work\\\\sub", u"\\\\?\\C:\\work\\sub\\*"},
      {"\\\\?\\C:/x", u"\\\\?\\C:\\x\\*"},
      {long_dir, u"\\\\?\\" + units_from_wtf8(long_dir) + u"\\*"},
      {"\\\\server\\share\\" + std::string(250, 's'),
       u"\\\\?\\UNC\\server\\share\\" + std::u16string(250, u's') + u"\\*"},
  };
  for (const Row& row : rows) {
    winsim::reset();
    winsim::add_dir(u"C:\\cwd");
    winsim::set_current_dir(u"C:\\cwd");
    winsim::add_volume(u"D:");
    winsim::set_drive_current_dir(u'D', u"D:\\dcwd");
    (void)list_dir(Path(row.root));
    const std::vector<winsim::Call> calls = winsim::calls("FindFirstFileW");
    ASSERT_EQ(calls.size(), 1u) << row.root;
    EXPECT_EQ(winsim::printable(calls[0].name), winsim::printable(row.pattern)) << row.root;
  }
}

// Makes the current directory as long as needed for the absolute form of ".\*" to take
// absolute_units units.
void make_long_cwd(std::size_t absolute_units) {
  std::u16string dir = u"C:";
  std::size_t left = absolute_units - 4;  // "C:" and the "\*" of the pattern
  while (left > 0) {
    const std::size_t name = std::min<std::size_t>(left - 1, 200);
    dir += u'\\';
    dir += std::u16string(name, u'd');
    left -= name + 1;
  }
  winsim::add_dir(dir);
  winsim::add_file(dir + u"\\Cargo.toml");
  winsim::set_current_dir(dir);
}

TEST_F(ListDirSim, FullPathBufferGrowsAsTheSystemAsks) {
  struct Row {
    std::size_t absolute_units;  // of the resolved pattern, without its terminator
    bool fills_small_buffer;
    std::vector<std::uint64_t> buffer_sizes;
  };
  const Row rows[] = {
      {511, false, {512}},
      {512, false, {512, 513}},
      {1500, false, {512, 1501}},
      {512, true, {512, 1024}},
      {2100, true, {512, 1024, 2048, 4096}},
  };
  for (const Row& row : rows) {
    winsim::reset();
    make_long_cwd(row.absolute_units);
    winsim::set_full_path_fills_small_buffer(row.fills_small_buffer);
    EXPECT_EQ(steps_of("."), (std::vector<Step>{entry("Cargo.toml"), end()}))
        << row.absolute_units;
    std::vector<std::uint64_t> sizes;
    for (const winsim::Call& call : winsim::calls("GetFullPathNameW")) sizes.push_back(call.number);
    EXPECT_EQ(sizes, row.buffer_sizes) << row.absolute_units;
  }
}

TEST_F(ListDirSim, FullPathFailureFailsTheListing) {
  fail_call("GetFullPathNameW", 1, ERROR_FILENAME_EXCED_RANGE);
  Result<DirListing> listing = list_dir(Path(std::string("relative")));
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().code(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(winsim::call_count("FindFirstFileW"), 0u);
}

TEST_F(ListDirSim, NamesWithUnpairedSurrogatesSurviveIntact) {
  winsim::add_dir(u"C:\\r\\a\xD800");
  winsim::add_file(u"C:\\r\\a\xD800\\inside");
  winsim::add_file(u"C:\\r\\\xDC00z");
  winsim::add_file(u"C:\\r\\\xD83D\xDE00");
  const std::string lone_high = "a\xED\xA0\x80";
  Result<DirListing> listing = list_dir(Path(std::string("C:\\r")));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(steps(listing.value()),
            (std::vector<Step>{entry(lone_high, true), entry("\xED\xB0\x80z"),
                               entry("\xF0\x9F\x98\x80"), end()}));
  // The joined path leads back to the same directory.
  EXPECT_EQ(steps_of("C:\\r\\" + lone_high), (std::vector<Step>{entry("inside"), end()}));
}

TEST_F(ListDirSim, NameFillingTheWholeFieldIsTakenWhole) {
  const std::u16string full(260, u'n');
  const std::u16string almost(259, u'm');
  winsim::add_file(u"C:\\r\\" + full);
  winsim::add_file(u"C:\\r\\" + almost);
  EXPECT_EQ(steps_of("C:\\r"), (std::vector<Step>{entry(std::string(260, 'n')),
                                                  entry(std::string(259, 'm')), end()}));
}

}  // namespace
}  // namespace ts

// list_dir on the simulated Win32 layer, for what no test system can show on demand:
// reparse points of every kind, directory reads failing, GetFullPathNameW needing larger
// buffers, names with unpaired surrogates or filling the whole name field, and the exact
// calls the listing makes: a root opened by its text, every directory below it by its one
// name relative to its parent.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/win_tree.h"
#include "sweep/fs.h"
#include "sweep/windows/platform_form_windows.h"
#include "sweep/windows/win32.h"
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

// The calls of a listing of a root, in order: the query of what the root is, then the
// reads, the first of which starts the listing from its first entry.
std::vector<std::uint64_t> read_classes() {
  std::vector<std::uint64_t> classes;
  for (const winsim::Call& call : winsim::calls("GetFileInformationByHandleEx")) {
    classes.push_back(call.number);
  }
  return classes;
}

constexpr std::uint64_t tag_query = FileAttributeTagInfo;
constexpr std::uint64_t first_read = FileIdBothDirectoryRestartInfo;
constexpr std::uint64_t read = FileIdBothDirectoryInfo;

// Enough files with long names that their records take several reads.
std::vector<Step> add_many_files(int count) {
  std::vector<Step> entries;
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string(200, 'f') + std::to_string(1000 + i);
    winsim::add_file(u"C:\\r\\" + units_from_wtf8(name));
    entries.push_back(entry(name));
  }
  return entries;
}

TEST_F(ListDirSim, FailedReadIsReportedOnceAndTheListingGoesOn) {
  const std::vector<Step> all = add_many_files(300);
  // The second and the fourth read fail once; the reads after them go on from where the
  // last good one stopped.
  fail_call("GetFileInformationByHandleEx", 3, ERROR_NETNAME_DELETED);
  fail_call("GetFileInformationByHandleEx", 5, ERROR_IO_DEVICE);
  Result<DirListing> listing = list_dir(Path(std::string("C:\\r")));
  ASSERT_TRUE(listing.ok());
  std::vector<Step> entries;
  std::vector<std::size_t> failed_after;
  std::vector<int> codes;
  for (const Step& step : steps(listing.value())) {
    if (step.kind == Step::entry) entries.push_back(step);
    if (step.kind == Step::failure) {
      failed_after.push_back(entries.size());
      codes.push_back(step.code);
    }
  }
  EXPECT_EQ(entries, all) << "no entry lost or delivered twice";
  EXPECT_EQ(codes, (std::vector<int>{ERROR_NETNAME_DELETED, ERROR_IO_DEVICE}));
  ASSERT_EQ(failed_after.size(), 2u);
  EXPECT_GT(failed_after[0], 0u);
  EXPECT_LT(failed_after[0], failed_after[1]);
  EXPECT_LT(failed_after[1], all.size());
  EXPECT_EQ(read_classes(), (std::vector<std::uint64_t>{tag_query, first_read, read, read, read,
                                                        read, read}));
  EXPECT_EQ(winsim::open_handle_count(), 0u) << "the handle is closed at the end";
}

TEST_F(ListDirSim, FailedFirstReadLosesNothing) {
  for (const char16_t* name : {u"C:\\r\\a", u"C:\\r\\b"}) winsim::add_file(name);
  fail_call("GetFileInformationByHandleEx", 2, ERROR_NETNAME_DELETED);
  Result<DirListing> listing = list_dir(Path(std::string("C:\\r")));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(steps(listing.value()),
            (std::vector<Step>{failure(ERROR_NETNAME_DELETED), entry("a"), entry("b"), end()}));
  EXPECT_EQ(read_classes(),
            (std::vector<std::uint64_t>{tag_query, first_read, first_read, read}));
}

TEST_F(ListDirSim, ReadThatKeepsFailingEndsTheListing) {
  for (const char16_t* name : {u"C:\\r\\a", u"C:\\r\\b"}) winsim::add_file(name);
  fail_call("GetFileInformationByHandleEx", 3, ERROR_BAD_NETPATH, 0);
  Result<DirListing> listing = list_dir(Path(std::string("C:\\r")));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(steps(listing.value()),
            (std::vector<Step>{entry("a"), entry("b"), failure(ERROR_BAD_NETPATH), end()}));
  EXPECT_EQ(winsim::open_handle_count(), 0u);
  const std::size_t reads = winsim::call_count("GetFileInformationByHandleEx");
  EXPECT_TRUE(std::holds_alternative<ListingEnd>(listing.value().next()));
  EXPECT_EQ(winsim::call_count("GetFileInformationByHandleEx"), reads)
      << "an ended listing reads no more";
}

// A query that finds nothing at all is answered with ERROR_FILE_NOT_FOUND by some file
// systems (FAT): at the first read that is an empty directory, at any later one a failure.
TEST_F(ListDirSim, NothingFoundAtTheFirstReadIsAnEmptyDirectory) {
  winsim::add_file(u"C:\\r\\a");
  fail_call("GetFileInformationByHandleEx", 2, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(steps_of("C:\\r"), (std::vector<Step>{end()}));

  winsim::reset();
  winsim::add_file(u"C:\\r\\a");
  fail_call("GetFileInformationByHandleEx", 3, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(steps_of("C:\\r"),
            (std::vector<Step>{entry("a"), failure(ERROR_FILE_NOT_FOUND), end()}));
}

TEST_F(ListDirSim, WhatOpeningTheRootReports) {
  winsim::add_dir(u"C:\\r");
  winsim::add_volume(u"D:");  // a root lists no "." or "..": nothing at all
  EXPECT_EQ(steps_of("D:\\"), (std::vector<Step>{end()}));
  EXPECT_EQ(read_classes(), (std::vector<std::uint64_t>{tag_query, first_read}));

  fail_call("CreateFileW", 1, ERROR_ACCESS_DENIED);
  Result<DirListing> denied = list_dir(Path(std::string("C:\\r")));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code(), ERROR_ACCESS_DENIED);

  // Opened as a directory's path, C:\f\, a file's name is no valid name.
  winsim::add_file(u"C:\\f");
  Result<DirListing> file = list_dir(Path(std::string("C:\\f")));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code(), ERROR_INVALID_NAME);

  // A root that is a link is the user's own way to name a directory, and followed.
  winsim::add_file(u"C:\\real\\inside");
  winsim::add_reparse_point(u"C:\\junction", IO_REPARSE_TAG_MOUNT_POINT, true, u"C:\\real");
  winsim::add_reparse_point(u"C:\\dirlink", IO_REPARSE_TAG_SYMLINK, true, u"C:\\real");
  EXPECT_EQ(steps_of("C:\\junction"), (std::vector<Step>{entry("inside"), end()}));
  EXPECT_EQ(steps_of("C:\\dirlink"), (std::vector<Step>{entry("inside"), end()}));
  EXPECT_EQ(winsim::open_handle_count(), 0u);
}

TEST_F(ListDirSim, EmptyOrNulPathMakesNoCall) {
  Result<DirListing> empty = list_dir(Path());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code(), ERROR_PATH_NOT_FOUND);
  Result<DirListing> nul = list_dir(Path(std::string("C:\\a\0b", 6)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(winsim::call_count("CreateFileW"), 0u);
  EXPECT_EQ(winsim::call_count("GetFullPathNameW"), 0u);
}

// A root keeps the meaning Win32 gives its listing pattern, root\*: the directory that
// pattern names is opened, made absolute, and for a short path handed over as typed, so
// that the system's own normalisation applies to it.
TEST_F(ListDirSim, RootIsOpenedByItsPlatformForm) {
  const std::string long_dir = "C:\\" + std::string(300, 'l');
  struct Row {
    std::string root;
    std::u16string opened;
  };
  const Row rows[] = {
      {"C:\\src", u"C:\\src\\"},
      {"C:\\src\\", u"C:\\src\\"},
      {"C:/src", u"C:/src\\"},
      {"C:/src/", u"C:/src/"},
      {"C:\\src.", u"C:\\src.\\"},
      {"\\\\server\\share\\dir", u"\\\\server\\share\\dir\\"},
      {"\\\\.\\C:\\src", u"\\\\.\\C:\\src\\"},
      {"\\\\.\\C:", u"\\\\.\\C:\\"},
      {"\\??\\C:", u"\\??\\C:\\"},
      // A bare drive is the drive's current directory by the system's own reading.
      {"C:", u"C:"},
      {"c:", u"c:"},
      {"D:", u"D:"},
      {"D:sub", u"\\\\?\\D:\\dcwd\\sub\\"},
      {".", u"\\\\?\\C:\\cwd\\"},
      {"src", u"\\\\?\\C:\\cwd\\src\\"},
      // Trailing spaces go only at the end of a path, and here a separator follows.
      {"src. ", u"\\\\?\\C:\\cwd\\src. \\"},
      {"..\\up", u"\\\\?\\C:\\up\\"},
      {"\\rooted", u"\\\\?\\C:\\rooted\\"},
      {"\\\\?\\C:\\src\\\\sub", u"\\\\?\\C:\\src\\sub\\"},
      {"\\\\?\\C:/x", u"\\\\?\\C:\\x\\"},
      {"\\\\?\\C:", u"\\\\?\\C:\\"},
      {"\\\\?\\C:\\src.", u"\\\\?\\C:\\src.\\"},
      {long_dir, u"\\\\?\\" + units_from_wtf8(long_dir) + u"\\"},
      {"\\\\server\\share\\" + std::string(250, 's'),
       u"\\\\?\\UNC\\server\\share\\" + std::u16string(250, u's') + u"\\"},
  };
  for (const Row& row : rows) {
    winsim::reset();
    winsim::add_dir(u"C:\\cwd");
    winsim::set_current_dir(u"C:\\cwd");
    winsim::add_volume(u"D:");
    winsim::set_drive_current_dir(u'D', u"D:\\dcwd");
    (void)list_dir(Path(row.root));
    const std::vector<winsim::Call> calls = winsim::calls("CreateFileW");
    ASSERT_EQ(calls.size(), 1u) << row.root;
    EXPECT_EQ(winsim::printable(calls[0].name), winsim::printable(row.opened)) << row.root;
    EXPECT_EQ(calls[0].number,
              std::uint64_t{FILE_LIST_DIRECTORY | SYNCHRONIZE | FILE_READ_ATTRIBUTES});
  }
}

// Every form a root may take lists the directory its pattern, root\*, names: each
// directory below holds one file named after it, so a root that opened anything else
// (the volume behind \\.\Z:, the drive's root instead of its current directory, a
// sibling) lists another name, or nothing.
TEST_F(ListDirSim, EveryRootFormListsWhatItsPatternNames) {
  struct Row {
    std::string root;
    std::u16string listed;  // the directory its pattern names
  };
  const Row rows[] = {
      // short
      {"C:\\cwd", u"C:\\cwd"},
      {"C:\\", u"C:\\"},
      {"C:/cwd/sub", u"C:\\cwd\\sub"},
      {"\\\\server\\share", u"\\\\server\\share"},
      {"\\\\server\\share\\dir", u"\\\\server\\share\\dir"},
      // relative and rooted
      {".", u"C:\\cwd"},
      {"sub", u"C:\\cwd\\sub"},
      {"..", u"C:\\"},
      {"\\", u"C:\\"},
      {"\\cwd\\sub", u"C:\\cwd\\sub"},
      // drive-relative, bare drives among them
      {"C:", u"C:\\cwd"},
      {"z:", u"Z:\\zcwd"},
      {"Z:sub", u"Z:\\zcwd\\sub"},
      // \\?\, a bare drive included
      {"\\\\?\\Z:", u"Z:\\"},
      {"\\\\?\\Z:\\", u"Z:\\"},
      {"\\\\?\\C:\\cwd", u"C:\\cwd"},
      // \\?\UNC\, a bare share included
      {"\\\\?\\UNC\\server\\share", u"\\\\server\\share"},
      {"\\\\?\\UNC\\server\\share\\dir", u"\\\\server\\share\\dir"},
      // \\.\, a bare drive included
      {"\\\\.\\Z:", u"Z:\\"},
      {"\\\\.\\Z:\\", u"Z:\\"},
      {"\\\\.\\Z:\\zcwd", u"Z:\\zcwd"},
      {"\\\\.\\UNC\\server\\share", u"\\\\server\\share"},
      // \??\, a bare drive and a bare share included
      {"\\??\\Z:", u"Z:\\"},
      {"\\??\\Z:\\zcwd", u"Z:\\zcwd"},
      {"\\??\\UNC\\server\\share", u"\\\\server\\share"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root);
    winsim::reset();
    winsim::add_volume(u"Z:");
    winsim::add_volume(u"\\\\server\\share");
    for (const std::u16string dir : {u"C:\\", u"C:\\cwd", u"C:\\cwd\\sub", u"Z:\\",
                                     u"Z:\\zcwd", u"Z:\\zcwd\\sub", u"\\\\server\\share",
                                     u"\\\\server\\share\\dir"}) {
      std::u16string marker = u"in ";
      for (const char16_t c : dir) marker.push_back(c == u'\\' || c == u':' ? u'_' : c);
      const std::u16string separated = dir.back() == u'\\' ? dir : dir + u"\\";
      winsim::add_file(separated + marker);
    }
    winsim::set_current_dir(u"C:\\cwd");
    winsim::set_drive_current_dir(u'Z', u"Z:\\zcwd");
    const std::vector<std::u16string> expected = winsim::children(row.listed);
    std::vector<std::u16string> listed;
    for (const Step& step : steps_of(row.root)) {
      if (step.kind == Step::entry) listed.push_back(units_from_wtf8(step.name));
    }
    EXPECT_EQ(listed, expected);
  }
}

// Makes a current directory of absolute_units units.
void make_long_cwd(std::size_t absolute_units) {
  std::u16string dir = u"C:";
  std::size_t left = absolute_units - 2;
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
    // of the resolved root's directory path, without its terminator: the current
    // directory and the separator after it
    std::size_t absolute_units;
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
    make_long_cwd(row.absolute_units - 1);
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
  EXPECT_EQ(winsim::call_count("CreateFileW"), 0u);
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

// Longer than a real volume allows: a record's name is taken by its length alone.
TEST_F(ListDirSim, LongestNamesComeWhole) {
  const std::u16string full(260, u'n');
  const std::u16string almost(259, u'm');
  winsim::add_file(u"C:\\r\\" + full);
  winsim::add_file(u"C:\\r\\" + almost);
  EXPECT_EQ(steps_of("C:\\r"), (std::vector<Step>{entry(std::string(260, 'n')),
                                                  entry(std::string(259, 'm')), end()}));
}

// ---- Listings within a walk's context -------------------------------------------------

// The entries of a listing made in a context, with each directory's SubDir.
struct Listed {
  std::vector<std::string> names;
  std::vector<SubDir> dirs;
};

Listed list_in(const SubDir& dir, ListingContext& context) {
  Listed listed;
  Result<DirListing> listing = list_dir(dir, context);
  if (!listing.ok()) {
    ADD_FAILURE() << "list_dir(" << dir.name() << ") failed: " << listing.error().code();
    return listed;
  }
  for (;;) {
    ListItem item = listing.value().next();
    if (std::holds_alternative<ListingEnd>(item)) return listed;
    if (const DirEntry* e = std::get_if<DirEntry>(&item)) {
      listed.names.emplace_back(e->name());
      if (e->is_dir()) listed.dirs.push_back(listing.value().sub_dir(*e));
    }
  }
}

// A sub-directory is opened by its one name relative to its parent's handle, as listed:
// no path of it is made or resolved, so a trailing dot or space stays.
TEST_F(ListDirSim, SubDirectoryIsOpenedByItsNameRelativeToItsParent) {
  winsim::add_file(u"C:\\r\\app\\in-app");
  winsim::add_file(u"C:\\r\\app.\\in-app-dot");
  winsim::add_file(u"C:\\r\\two. .\\in-two");
  ListingContext context;
  const Listed root = list_in(SubDir::root(Path(std::string("C:\\r"))), context);
  ASSERT_EQ(root.dirs.size(), 3u);
  EXPECT_EQ(list_in(root.dirs[0], context).names, std::vector<std::string>{"in-app"});
  EXPECT_EQ(list_in(root.dirs[1], context).names, std::vector<std::string>{"in-app-dot"});
  EXPECT_EQ(list_in(root.dirs[2], context).names, std::vector<std::string>{"in-two"});
  EXPECT_EQ(path_of(root.dirs[1], context).bytes(), "C:\\r\\app.");
  EXPECT_EQ(winsim::call_count("CreateFileW"), 1u);
  EXPECT_EQ(winsim::call_count("GetFullPathNameW"), 0u);
  std::vector<std::string> opened;
  for (const winsim::Call& call : winsim::calls("NtCreateFile")) {
    opened.push_back(winsim::printable(call.name));
    EXPECT_EQ(call.number, std::uint64_t{FILE_LIST_DIRECTORY | SYNCHRONIZE | FILE_READ_ATTRIBUTES});
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"app", "app.", "two. ."}));
}

// What a sub-directory's name holds by the time it is listed, or looked at for deletion:
// anything but the real directory is not listed, and not given out for deletion.
TEST_F(ListDirSim, NameThatIsNoLongerARealDirectory) {
  constexpr int reparse_point_encountered = 4395;
  struct Row {
    const char* what;
    void (*put)();
    int error;
  };
  const Row rows[] = {
      {"junction",
       [] { winsim::add_reparse_point(u"C:\\r\\d", IO_REPARSE_TAG_MOUNT_POINT, true, u"C:\\out"); },
       reparse_point_encountered},
      {"directory link",
       [] { winsim::add_reparse_point(u"C:\\r\\d", IO_REPARSE_TAG_SYMLINK, true, u"C:\\out"); },
       reparse_point_encountered},
      {"file", [] { winsim::add_file(u"C:\\r\\d"); }, ERROR_DIRECTORY},
      {"nothing", [] {}, ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    winsim::reset();
    winsim::add_file(u"C:\\out\\outside");
    winsim::add_file(u"C:\\r\\d\\inside");
    ListingContext context;
    Result<DirListing> listing = list_dir(SubDir::root(Path(std::string("C:\\r"))), context);
    ASSERT_TRUE(listing.ok());
    ListItem item = listing.value().next();
    const DirEntry* d = std::get_if<DirEntry>(&item);
    ASSERT_NE(d, nullptr);
    const SubDir pending = listing.value().sub_dir(*d);
    winsim::move_entry(u"C:\\r\\d", u"C:\\r\\moved");
    row.put();

    Result<SubDir> to_delete = listing.value().sub_dir_to_delete(*d);
    ASSERT_FALSE(to_delete.ok());
    EXPECT_EQ(to_delete.error().code(), row.error);
    Result<DirListing> sub = list_dir(pending, context);
    ASSERT_FALSE(sub.ok());
    EXPECT_EQ(sub.error().code(), row.error);
    for (const winsim::Call& call : winsim::calls("GetFileInformationByHandleEx")) {
      EXPECT_NE(winsim::printable(call.name), "out");
    }
  }
}

TEST_F(ListDirSim, SubDirToDeleteRecordsWhatTheDirectoryIs) {
  winsim::add_dir(u"C:\\r\\target");
  winsim::add_dir(u"C:\\r\\other");
  ListingContext context;
  Result<DirListing> listing = list_dir(SubDir::root(Path(std::string("C:\\r"))), context);
  ASSERT_TRUE(listing.ok());
  std::vector<SubDir::Identity> identities;
  for (int i = 0; i < 2; ++i) {
    ListItem item = listing.value().next();
    ASSERT_TRUE(std::holds_alternative<DirEntry>(item));
    Result<SubDir> dir = listing.value().sub_dir_to_delete(std::get<DirEntry>(item));
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.value().identity().has_value());
    identities.push_back(*dir.value().identity());
  }
  EXPECT_EQ(identities[0].device, identities[1].device);
  EXPECT_NE(identities[0].file, identities[1].file);
  // Asked through a handle of its own, opened as itself with no more than it needs.
  const std::vector<winsim::Call> opens = winsim::calls("NtCreateFile");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].number, std::uint64_t{FILE_READ_ATTRIBUTES | SYNCHRONIZE});
  std::size_t id_queries = 0;
  for (const winsim::Call& call : winsim::calls("GetFileInformationByHandleEx")) {
    if (call.number == FileIdInfo) ++id_queries;
  }
  EXPECT_EQ(id_queries, 2u);
}

// A walk lists depth-first: listing a directory releases the ones held at its depth and
// deeper. A SubDir whose parent has been released fails instead of being opened relative
// to whatever directory holds its parent's place by now.
TEST_F(ListDirSim, SubDirOfAReleasedParentFails) {
  winsim::add_dir(u"C:\\r\\a\\deep");
  winsim::add_dir(u"C:\\r\\b\\deep");
  ListingContext context;
  const Listed root = list_in(SubDir::root(Path(std::string("C:\\r"))), context);
  ASSERT_EQ(root.dirs.size(), 2u);
  const Listed a = list_in(root.dirs[0], context);
  ASSERT_EQ(a.dirs.size(), 1u);
  (void)list_in(root.dirs[1], context);
  const std::size_t opens = winsim::call_count("NtCreateFile");
  Result<DirListing> stale = list_dir(a.dirs[0], context);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(winsim::call_count("NtCreateFile"), opens);
  EXPECT_EQ(remove_tree(a.dirs[0], context).error().error.code(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(winsim::exists(u"C:\\r\\a\\deep"));
  EXPECT_TRUE(winsim::exists(u"C:\\r\\b\\deep"));
}

}  // namespace
}  // namespace ts

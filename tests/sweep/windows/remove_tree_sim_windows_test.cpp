// remove_tree on the simulated Win32 layer, for what a real test system cannot be made to
// show: the POSIX pass itself, file systems that refuse it at any step, other openers
// that hold entries for a while, programs that have a file mapped as their image, a
// target made again right after its removal, links and junctions, systems without
// OBJ_DONT_REPARSE, and every failure path, after each of which no handle may be left
// open.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/remove_tree_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "winsim/core.h"
#include "winsim/delete.h"
#include "winsim/fs.h"
#include "winsim/time.h"

namespace ts {
namespace {

using winsim::Fault;

std::optional<int> error_code(const Status& status) {
  if (status.ok() || !status.error().is_os()) return std::nullopt;
  return status.error().code();
}

// On one thread: the calls checked here come in its order.
Status remove(std::u16string_view path) {
  RemovalStatus removed =
      windows_delete::remove_tree(Path(wtf8_from_units(std::u16string(path))), {});
  if (!removed.ok()) return removed.error().error;
  return {};
}

std::size_t calls_with(std::string_view function, std::uint64_t number) {
  std::size_t n = 0;
  for (const winsim::Call& call : winsim::calls(function)) {
    if (call.number == number) ++n;
  }
  return n;
}

std::size_t calls_about(std::string_view function, std::u16string_view name) {
  std::size_t n = 0;
  for (const winsim::Call& call : winsim::calls(function)) {
    if (call.name == name) ++n;
  }
  return n;
}

std::size_t passes() { return winsim::call_count("DuplicateHandle"); }
std::size_t yields() { return winsim::call_count("SwitchToThread"); }

// An open by another program, with the share mode it chose; a directory too.
HANDLE hold(std::u16string_view path, DWORD share) {
  const std::u16string units(path);
  return CreateFileW(win32_units(units), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The dispositions, as NtSetInformationFile's classes.
constexpr std::uint64_t classic_class = FileDispositionInformation;
constexpr std::uint64_t posix_class = FileDispositionInformationEx;

// The simulation, and what the process learnt of its file systems, as at the start.
void reset() {
  winsim::reset();
  windows_dir::reset_reparse_attribute_for_tests();
}

class RemoveTreeSim : public testing::Test {
 protected:
  void SetUp() override { reset(); }

  void TearDown() override {
    EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
    reset();
  }

  // C:\p\target with a sub-directory first, which the first read pushes before it reaches
  // the files, and then files with names long enough that only two fit in one read.
  static void add_wide_target() {
    winsim::add_dir(u"C:\\p\\target\\sub");
    winsim::add_file(u"C:\\p\\target\\sub\\inner");
    for (char16_t c = u'a'; c <= u'j'; ++c) {
      winsim::add_file(u"C:\\p\\target\\" + std::u16string(200, c));
    }
    winsim::add_file(u"C:\\p\\beside");
  }

  static void expect_target_gone() {
    EXPECT_FALSE(winsim::exists(u"C:\\p\\target"));
    EXPECT_EQ(winsim::children(u"C:\\p"), std::vector<std::u16string>{u"beside"});
  }

  // Removes C:\p\target as a sweep does: by its name in C:\p, as the listing of C:\p
  // found it, with that listing closed first.
  static RemovalStatus remove_found_target() {
    const Path parent(std::string_view("C:\\p"));
    ListingContext context;
    std::optional<SubDir> target;
    {
      Result<DirListing> listing = list_dir(SubDir::root(parent), context);
      if (!listing.ok()) return RemovalFailure{listing.error(), parent};
      for (ListItem item = listing.value().next(); std::holds_alternative<DirEntry>(item);
           item = listing.value().next()) {
        const DirEntry& entry = std::get<DirEntry>(item);
        if (entry.name() != "target") continue;
        Result<SubDir> found = listing.value().sub_dir_to_delete(entry);
        if (!found.ok()) return RemovalFailure{found.error(), entry.path()};
        target = std::move(found.value());
        break;
      }
    }
    if (!target) return RemovalFailure{SysError::os(ERROR_FILE_NOT_FOUND), parent};
    return remove_tree(*target, context);
  }
};

std::string entry_of(const RemovalStatus& removed) {
  return removed.ok() ? std::string() : std::string(removed.error().entry.bytes());
}

TEST_F(RemoveTreeSim, PosixPassRemovesEverythingAtOnce) {
  add_wide_target();
  winsim::add_file(u"C:\\p\\target\\read-only", FILE_ATTRIBUTE_READONLY);
  winsim::add_dir(u"C:\\p\\target\\ro-dir", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  winsim::add_file(u"C:\\p\\target\\ro-dir\\x", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
  winsim::add_file(u"C:\\p\\target\\lone \xD800 surrogate");
  const HANDLE holder = hold(u"C:\\p\\target\\sub\\inner", share_all);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  ASSERT_TRUE(remove(u"C:\\p\\target").ok());
  expect_target_gone();
  ASSERT_EQ(winsim::calls("CreateFileW").size(), 2u);  // the holder's and the target's
  EXPECT_EQ(winsim::calls("CreateFileW")[1].number, std::uint64_t{DELETE | FILE_LIST_DIRECTORY});
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(calls_with("NtSetInformationFile", classic_class), 0u);
  EXPECT_EQ(calls_with("SetFileInformationByHandle", FileBasicInfo), 0u);
  // 16 entries and the target, each deleted once: no check open ever found a name left.
  EXPECT_EQ(calls_with("NtSetInformationFile", posix_class), 17u);
  // Nothing held an entry back, so nothing was waited for.
  EXPECT_EQ(winsim::call_count("Sleep"), 0u);
  CloseHandle(holder);
}

TEST_F(RemoveTreeSim, ReadsAsManyRecordsAsFitIn64KiB) {
  // Records of 504 bytes: "." and ".." leave room for 129 in the first read, then 130 fit
  // in each; 300 files take three reads, and one more reports the end.
  for (int i = 0; i < 300; ++i) {
    const std::string digits = std::to_string(1000 + i);
    winsim::add_file(u"C:\\t\\" + std::u16string(196, u'f') +
                     std::u16string(digits.begin(), digits.end()));
  }
  ASSERT_TRUE(remove(u"C:\\t").ok());
  EXPECT_FALSE(winsim::exists(u"C:\\t"));
  EXPECT_EQ(calls_with("GetFileInformationByHandleEx", FileIdBothDirectoryRestartInfo), 1u);
  EXPECT_EQ(calls_with("GetFileInformationByHandleEx", FileIdBothDirectoryInfo), 3u);
}

TEST_F(RemoveTreeSim, FileSystemWithoutPosixDeleteGetsTheClassicPass) {
  for (NTSTATUS refusal : {STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED,
                           STATUS_INVALID_DEVICE_REQUEST}) {
    SCOPED_TRACE(refusal);
    reset();
    add_wide_target();
    winsim::add_file(u"C:\\p\\target\\sub\\read-write");
    winsim::refuse_posix_delete(u"C:", refusal);
    ASSERT_TRUE(remove(u"C:\\p\\target").ok());
    expect_target_gone();
    EXPECT_EQ(passes(), 2u);
    // The refusal came at the first delete, so nothing but that one was tried in POSIX
    // mode; and each pass began its listing from the start.
    EXPECT_EQ(calls_with("NtSetInformationFile", posix_class), 1u);
    EXPECT_EQ(calls_with("GetFileInformationByHandleEx", FileIdBothDirectoryRestartInfo), 2u);
    EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
  }
}

// A failure with code 1, 50 or 87 at any step of the POSIX pass starts the classic pass;
// another code at the same step is final.
TEST_F(RemoveTreeSim, FallbackCodesAtAnyStepStartTheClassicPass) {
  const std::u16string long_a(200, u'a');
  struct Case {
    const char* step;
    Fault fault;
    std::size_t listings = 2;  // how many times the target is listed from its start
  };
  const Case cases[] = {
      {"duplicate", {"DuplicateHandle", 1, 1, {}, ERROR_INVALID_PARAMETER, 0}, 1},
      // The target's first read has been handled: one file is gone and "sub" was pushed
      // but not listed. The classic pass must list the target from its start again.
      {"read of sub", {"GetFileInformationByHandleEx", 1, 1, u"sub", ERROR_NOT_SUPPORTED, 0}},
      {"open of a file", {"NtCreateFile", 1, 1, long_a, 0, STATUS_INVALID_DEVICE_REQUEST}},
      {"delete of a file", {"NtSetInformationFile", 1, 1, long_a, 0, STATUS_NOT_IMPLEMENTED}},
      {"delete of sub", {"NtSetInformationFile", 1, 1, u"sub", 0, STATUS_INVALID_INFO_CLASS}},
      {"delete of the target",
       {"NtSetInformationFile", 1, 1, u"target", 0, STATUS_NOT_SUPPORTED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    reset();
    add_wide_target();
    winsim::inject(c.fault);
    ASSERT_TRUE(remove(u"C:\\p\\target").ok());
    expect_target_gone();
    EXPECT_EQ(passes(), 2u);
    EXPECT_EQ(calls_with("GetFileInformationByHandleEx", FileIdBothDirectoryRestartInfo),
              c.listings);
    EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();

    reset();
    add_wide_target();
    Fault other = c.fault;
    other.error = c.fault.error != 0 ? ERROR_ACCESS_DENIED : 0;
    other.status = c.fault.status != 0 ? STATUS_ACCESS_DENIED : 0;
    winsim::inject(other);
    EXPECT_EQ(error_code(remove(u"C:\\p\\target")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(passes(), 1u);
    EXPECT_TRUE(winsim::exists(u"C:\\p\\target"));
    EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
  }
}

// A file that a running program has mapped refuses its disposition with
// STATUS_CANNOT_DELETE, which Win32 reports as a refusal of access. A program that exits
// lets go at once, so the file is waited for as a held one is; still mapped after about
// two seconds, it fails the removal with words that say so. A refusal of access, at the
// open or at the disposition, is final at once.
TEST_F(RemoveTreeSim, MappedImageIsWaitedForAndARefusalOfAccessIsNot) {
  enum class Outcome { removed, in_use, denied };
  struct Case {
    const char* name;
    bool classic;
    DWORD attributes;
    bool mapped;
    std::optional<std::uint64_t> ends_at;  // ms; nothing: the program keeps running
    std::optional<Fault> fault;
    Outcome outcome;
    std::size_t dispositions;  // of the file
    std::uint64_t took;        // ms on the clock
  };
  const Fault open_refused{"NtCreateFile", 1, 0, u"app.exe", 0, STATUS_ACCESS_DENIED};
  const Fault disposition_refused{"NtSetInformationFile", 1, 0, u"app.exe", 0,
                                  STATUS_ACCESS_DENIED};
  const Case cases[] = {
      // Refused at 0 ms and after waits until 56 ms; the program ends while the sixth
      // attempt waits (56 to 120 ms), which deletes the file and its name with it.
      {"ends while waited for", false, 0, true, 100, std::nullopt, Outcome::removed, 6, 120},
      {"keeps running", false, 0, true, std::nullopt, std::nullopt, Outcome::in_use, 10, 2040},
      // The refused POSIX delete, then ten classic ones.
      {"keeps running, classic pass", true, 0, true, std::nullopt, std::nullopt,
       Outcome::in_use, 11, 2040},
      // Each refused attempt is made twice, the second time without the attribute, which
      // comes back; the sixth deletes the file, and the name is found gone at once.
      {"read-only, ends while waited for, classic pass", true, FILE_ATTRIBUTE_READONLY, true,
       100, std::nullopt, Outcome::removed, 1 + 5 * 2 + 2, 120},
      {"read-only, keeps running, classic pass", true, FILE_ATTRIBUTE_READONLY, true,
       std::nullopt, std::nullopt, Outcome::in_use, 1 + 10 * 2, 2040},
      {"open refused", false, 0, false, std::nullopt, open_refused, Outcome::denied, 0, 0},
      {"disposition refused", false, 0, false, std::nullopt, disposition_refused,
       Outcome::denied, 1, 0},
      {"disposition refused, classic pass", true, 0, false, std::nullopt, disposition_refused,
       Outcome::denied, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.classic) winsim::refuse_posix_delete(u"C:", STATUS_NOT_SUPPORTED);
    winsim::add_file(u"C:\\t\\debug\\app.exe", c.attributes);
    winsim::add_file(u"C:\\t\\debug\\app.d");
    if (c.mapped) winsim::run_image(u"C:\\t\\debug\\app.exe");
    if (c.ends_at) winsim::at_time(*c.ends_at, [] { winsim::end_image(u"C:\\t\\debug\\app.exe"); });
    if (c.fault) winsim::inject(*c.fault);
    const Status result = remove(u"C:\\t");
    switch (c.outcome) {
      case Outcome::removed:
        EXPECT_TRUE(result.ok());
        EXPECT_FALSE(winsim::exists(u"C:\\t"));
        break;
      case Outcome::in_use:
        ASSERT_FALSE(result.ok());
        EXPECT_FALSE(result.error().is_os());
        EXPECT_NE(result.error().message().find("in use by a running program"),
                  std::string_view::npos);
        break;
      case Outcome::denied:
        EXPECT_EQ(error_code(result), ERROR_ACCESS_DENIED);
        break;
    }
    EXPECT_EQ(calls_about("NtSetInformationFile", u"app.exe"), c.dispositions);
    EXPECT_EQ(winsim::now_ms(), c.took);
    if (c.outcome != Outcome::removed) {
      EXPECT_EQ(winsim::attributes_of(u"C:\\t\\debug\\app.exe"),
                c.attributes != 0 ? c.attributes : FILE_ATTRIBUTE_ARCHIVE);
    }
  }
}

// Whether the target is gone is told by what its name opens: the very directory that was
// deleted, still there, is not done; another directory made by that name right after (a
// build started meanwhile) is someone else's, and the removal is done. One that is still
// there is waited for as a held entry is, and removed again after each wait; if it stays,
// the failure names what is left deepest inside it.
TEST_F(RemoveTreeSim, TheTargetIsGoneUnlessTheVeryDirectoryDeletedIsStillThere) {
  // Made again as the check after the removal opens the name: the removal's own open
  // and that check are the second and third opens of "target", after the listing's.
  winsim::add_file(u"C:\\p\\target\\debug\\app.exe");
  winsim::add_file(u"C:\\p\\beside");
  unsigned opens = 0;
  winsim::on_open([&](std::u16string_view name) {
    if (name == u"target" && ++opens == 3) winsim::add_file(u"C:\\p\\target\\new-build");
  });
  EXPECT_TRUE(remove_found_target().ok());
  EXPECT_EQ(winsim::children(u"C:\\p\\target"), std::vector<std::u16string>{u"new-build"});
  EXPECT_EQ(opens, 3u);
  EXPECT_EQ(winsim::now_ms(), 0u);

  // Directories only, so that each pass is quick: a file whose name stays after its
  // deletion is waited for by the pass itself.
  struct Case {
    const char* name;
    std::u16string inside;                    // a directory below the target, or nothing
    std::optional<std::uint64_t> deleted_at;  // ms; nothing: never
    std::u16string entry;                     // what a failure names
    std::uint64_t took;                       // ms on the clock
    std::size_t passes;
  };
  const Case cases[] = {
      // Still there at the checks until 248 ms; removed again after the sleep to 504 ms.
      {"goes after a while", u"sub\\held", 500, {}, 504, 8},
      {"stays", u"sub\\held", std::nullopt, u"C:\\p\\target\\sub\\held", 2040, 10},
      {"stays, nothing inside", {}, std::nullopt, u"C:\\p\\target", 2040, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    winsim::keep_deleted_names(u"C:");
    winsim::add_dir(u"C:\\p\\target");
    if (!c.inside.empty()) winsim::add_dir(u"C:\\p\\target\\" + c.inside);
    if (c.deleted_at) {
      winsim::at_time(*c.deleted_at, [] { winsim::keep_deleted_names(u"C:", false); });
    }
    const RemovalStatus removed = remove_found_target();
    EXPECT_EQ(removed.ok(), c.deleted_at.has_value());
    EXPECT_EQ(winsim::printable(units_from_wtf8(entry_of(removed))), winsim::printable(c.entry));
    EXPECT_EQ(winsim::exists(u"C:\\p\\target"), !c.deleted_at);
    EXPECT_EQ(winsim::now_ms(), c.took);
    EXPECT_EQ(passes(), c.passes);
  }
}

// Without POSIX deletion a read-only entry refuses the classic disposition; inside the
// tree it loses the attribute through a handle of its own and goes. One that still
// refuses gets the attribute back, and the tree's top keeps its attributes whatever they
// are.
TEST_F(RemoveTreeSim, ClassicPassDeletesReadOnlyEntriesInsideTheTree) {
  constexpr DWORD read_only = FILE_ATTRIBUTE_READONLY;
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::optional<int> error;
  };
  const Case cases[] = {
      {"read-only entries", std::nullopt, std::nullopt},
      // About ro: the POSIX pass's refused delete (call 1), the classic one (2) and, once
      // the attribute is cleared, the delete after it (3).
      {"still refused", Fault{"NtSetInformationFile", 3, 1, u"ro", 0, STATUS_ACCESS_DENIED},
       ERROR_ACCESS_DENIED},
      // The opens about ro: the POSIX pass's, the classic delete's, and the one that would
      // write the attribute.
      {"attribute not writable", Fault{"NtCreateFile", 3, 1, u"ro", 0, STATUS_ACCESS_DENIED},
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
    winsim::add_dir(u"C:\\t\\sub\\ro-dir", read_only | FILE_ATTRIBUTE_HIDDEN);
    winsim::add_file(u"C:\\t\\sub\\ro-dir\\x", read_only | FILE_ATTRIBUTE_SYSTEM);
    winsim::add_file(u"C:\\t\\sub\\ro", read_only | FILE_ATTRIBUTE_ARCHIVE);
    winsim::add_file(u"C:\\t\\sub\\plain");
    if (c.fault) winsim::inject(*c.fault);
    EXPECT_EQ(error_code(remove(u"C:\\t")), c.error);
    if (!c.error) {
      EXPECT_FALSE(winsim::exists(u"C:\\t"));
      continue;
    }
    EXPECT_EQ(winsim::attributes_of(u"C:\\t\\sub\\ro"), read_only | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(winsim::attributes_of(u"C:\\t\\sub\\ro-dir"),
              read_only | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  }

  // The top itself, read-only, is left so; what was inside goes.
  reset();
  winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
  winsim::add_dir(u"C:\\t", read_only);
  winsim::add_file(u"C:\\t\\ro", read_only);
  EXPECT_EQ(error_code(remove(u"C:\\t")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(winsim::attributes_of(u"C:\\t"), read_only | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(winsim::children(u"C:\\t"), std::vector<std::u16string>{});
}

// A FAT-like volume has no POSIX deletion, so the classic pass does the work, read-only
// entries included; and it lists no "." and "..", so the first read of an empty directory
// finds nothing at all, which is its end and no failure.
TEST_F(RemoveTreeSim, FatVolumeIsEmptiedByTheClassicPass) {
  winsim::add_fat_volume(u"F:");
  winsim::add_dir(u"F:\\t\\empty");
  winsim::add_dir(u"F:\\t\\sub\\empty too");
  winsim::add_file(u"F:\\t\\sub\\ro", FILE_ATTRIBUTE_READONLY);
  winsim::add_dir(u"F:\\t\\ro-dir", FILE_ATTRIBUTE_READONLY);
  winsim::add_file(u"F:\\t\\ro-dir\\f");
  winsim::add_dir(u"F:\\empty top");
  winsim::add_file(u"F:\\beside", FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(remove(u"F:\\t").ok());
  ASSERT_TRUE(remove(u"F:\\empty top").ok());
  EXPECT_EQ(winsim::children(u"F:"), std::vector<std::u16string>{u"beside"});
  EXPECT_EQ(winsim::attributes_of(u"F:\\beside"), DWORD{FILE_ATTRIBUTE_READONLY});
  // The refused POSIX pass and the classic one; the volume is known by then, so the second
  // removal goes straight to the classic pass.
  EXPECT_EQ(passes(), 3u);
}

// A FAT-like volume posts a directory query instead of answering it at once, and through
// a handle without synchronous I/O the call returns before a record is in the buffer. The
// deletion's handles are synchronous, so their reads are done when they return.
TEST_F(RemoveTreeSim, DirectoriesAreReadThroughSynchronousHandles) {
  winsim::add_fat_volume(u"F:");
  winsim::add_file(u"F:\\t\\sub\\f");
  const HANDLE top = CreateFileW(win32_units(u"F:\\t"), FILE_LIST_DIRECTORY, share_all, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(top, INVALID_HANDLE_VALUE);
  std::uint64_t records[64];
  const std::u16string sub = u"sub";
  UNICODE_STRING name{6, 6, const_cast<char16_t*>(sub.data())};
  OBJECT_ATTRIBUTES attributes{sizeof attributes, top, &name, 0, nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  HANDLE asynchronous = nullptr;
  ASSERT_EQ(NtCreateFile(&asynchronous, SYNCHRONIZE | FILE_LIST_DIRECTORY, &attributes, &io,
                         nullptr, 0, share_all, FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_FALSE(GetFileInformationByHandleEx(asynchronous, FileIdBothDirectoryRestartInfo, records,
                                            sizeof records));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
  CloseHandle(asynchronous);

  const Result<HANDLE> opened =
      windows_dir::open_child(top, u"sub", SYNCHRONIZE | FILE_LIST_DIRECTORY);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(GetFileInformationByHandleEx(opened.value(), FileIdBothDirectoryRestartInfo,
                                           records, sizeof records));
  CloseHandle(opened.value());
  CloseHandle(top);
  EXPECT_TRUE(remove(u"F:\\t").ok());
  EXPECT_FALSE(winsim::exists(u"F:\\t"));
}

// Another program holds a file, or a directory, open without delete sharing: each open is
// a sharing violation. Ten attempts are made, the second after a yield and the others
// after sleeps that double from 8 ms, 2,040 ms in all, before the removal fails with the
// holder's refusal. A directory is opened as one once it is let go, and emptied.
TEST_F(RemoveTreeSim, SharingViolationIsWaitedForAboutTwoSeconds) {
  struct Case {
    bool dir;
    std::optional<std::uint64_t> released_at;  // ms; nothing: never
    std::optional<int> error;
    std::size_t opens;
    std::uint64_t took;  // ms on the clock
  };
  const Case cases[] = {
      {false, std::nullopt, ERROR_SHARING_VIOLATION, 10, 2040},
      // Let go while the sixth attempt waits (from 56 ms to 120 ms): opened and deleted
      // then, its name with it.
      {false, 100, std::nullopt, 6, 120},
      // A delete that succeeds in the tenth attempt ends the entry without another wait.
      {false, 2000, std::nullopt, 10, 2040},
      {false, 2041, ERROR_SHARING_VIOLATION, 10, 2040},
      // A directory is opened in the sixth attempt and emptied; it is not opened again.
      {true, std::nullopt, ERROR_SHARING_VIOLATION, 10, 2040},
      {true, 100, std::nullopt, 6, 120},
      {true, 2000, std::nullopt, 10, 2040},
      {true, 2041, ERROR_SHARING_VIOLATION, 10, 2040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.released_at.value_or(0));
    SCOPED_TRACE(c.dir ? "a directory" : "a file");
    reset();
    if (c.dir) {
      winsim::add_file(u"C:\\t\\held\\inner");
    } else {
      winsim::add_file(u"C:\\t\\held");
    }
    const HANDLE holder = hold(u"C:\\t\\held", 0);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    if (c.released_at) winsim::close_at(holder, *c.released_at);
    EXPECT_EQ(error_code(remove(u"C:\\t")), c.error);
    EXPECT_EQ(calls_about("NtCreateFile", u"held"), c.opens);
    EXPECT_EQ(winsim::now_ms(), c.took);
    // The one yield of the waits: a deletion is never followed by one.
    EXPECT_EQ(yields(), 1u);
    EXPECT_EQ(passes(), 1u);
    EXPECT_EQ(winsim::exists(u"C:\\t"), c.error.has_value());
    EXPECT_EQ(winsim::exists(u"C:\\t\\held"), c.error.has_value());
    if (winsim::open_handle_count() != 0) CloseHandle(holder);
  }
}

// In the classic pass a file that another program holds with delete sharing stays, pending,
// until that program lets go; the check opens report the pending delete meanwhile.
TEST_F(RemoveTreeSim, DeletePendingFileIsWaitedForInTheClassicPass) {
  for (const std::optional<std::uint64_t> released_at :
       {std::optional<std::uint64_t>(30), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(released_at.value_or(0));
    reset();
    winsim::refuse_posix_delete(u"C:", STATUS_NOT_SUPPORTED);
    winsim::add_file(u"C:\\t\\shared");
    const HANDLE holder = hold(u"C:\\t\\shared", share_all);
    if (released_at) winsim::close_at(holder, *released_at);
    const Status result = remove(u"C:\\t");
    if (released_at) {
      EXPECT_TRUE(result.ok());
      EXPECT_FALSE(winsim::exists(u"C:\\t"));
      // The POSIX pass's one open; then deleted in the first attempt, pending in the next
      // three (0, 8 and 24 ms), gone in the fifth (56 ms).
      EXPECT_EQ(calls_about("NtCreateFile", u"shared"), 1u + 5u);
      EXPECT_EQ(winsim::now_ms(), 56u);
    } else {
      EXPECT_EQ(error_code(result), ERROR_DELETE_PENDING);
      EXPECT_EQ(calls_about("NtCreateFile", u"shared"), 1u + 10u);
      EXPECT_EQ(winsim::now_ms(), 2040u);
      EXPECT_TRUE(winsim::is_delete_pending(u"C:\\t\\shared"));
      CloseHandle(holder);
      EXPECT_FALSE(winsim::exists(u"C:\\t\\shared"));
    }
  }
}

TEST_F(RemoveTreeSim, DirectoryNotYetEmptyIsRetriedWithoutListingAgain) {
  for (unsigned refusals : {9u, 10u}) {
    SCOPED_TRACE(refusals);
    reset();
    winsim::add_file(u"C:\\t\\sub\\f");
    winsim::inject(
        Fault{"NtSetInformationFile", 1, refusals, u"sub", 0, STATUS_DIRECTORY_NOT_EMPTY});
    const Status result = remove(u"C:\\t");
    if (refusals < 10) {
      EXPECT_TRUE(result.ok());
      EXPECT_FALSE(winsim::exists(u"C:\\t"));
    } else {
      EXPECT_EQ(error_code(result), ERROR_DIR_NOT_EMPTY);
      EXPECT_TRUE(winsim::exists(u"C:\\t\\sub"));
    }
    EXPECT_EQ(calls_about("NtSetInformationFile", u"sub"), std::min(refusals + 1, 10u));
    // A yield and eight sleeps between the directory's attempts.
    EXPECT_EQ(yields(), 1u);
    EXPECT_EQ(winsim::call_count("Sleep"), 8u);
    // One read with a batch and one that reported the end, however many deletes it took.
    EXPECT_EQ(calls_about("GetFileInformationByHandleEx", u"sub"), 2u);
    EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
  }
}

// A directory entry that cannot be opened for listing is deleted like a file, which only
// an empty one survives.
TEST_F(RemoveTreeSim, DirectoryThatCannotBeOpenedForListingIsDeletedAsAnEntry) {
  std::vector<std::uint64_t> access;
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    reset();
    winsim::add_dir(u"C:\\t\\d");
    if (!empty) winsim::add_file(u"C:\\t\\d\\f");
    winsim::inject(Fault{"NtCreateFile", 1, 1, u"d", 0, STATUS_ACCESS_DENIED});
    const Status result = remove(u"C:\\t");
    access.clear();
    for (const winsim::Call& call : winsim::calls("NtCreateFile")) access.push_back(call.number);
    if (empty) {
      EXPECT_TRUE(result.ok());
      EXPECT_FALSE(winsim::exists(u"C:\\t"));
      // The directory open and the entry's delete open, whose POSIX delete took the name.
      EXPECT_EQ(access, (std::vector<std::uint64_t>{0x00110001, 0x00110000}));
    } else {
      EXPECT_EQ(error_code(result), ERROR_DIR_NOT_EMPTY);
      EXPECT_TRUE(winsim::exists(u"C:\\t\\d\\f"));
      EXPECT_EQ(access, (std::vector<std::uint64_t>{0x00110001, 0x00110000}));
    }
    EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
  }
}

TEST_F(RemoveTreeSim, LinksAreDeletedAsLinksInBothPasses) {
  for (bool posix : {true, false}) {
    for (bool dont_reparse_known : {true, false}) {
      SCOPED_TRACE(testing::Message() << "posix " << posix << ", flag known "
                                      << dont_reparse_known);
      reset();
      windows_dir::reset_reparse_attribute_for_tests();
      if (!posix) winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
      winsim::refuse_dont_reparse(!dont_reparse_known);
      winsim::add_file(u"C:\\outside\\keep");
      winsim::add_dir(u"C:\\outside\\dir");
      winsim::add_reparse_point(u"C:\\t\\junction", IO_REPARSE_TAG_MOUNT_POINT, true,
                                u"C:\\outside");
      winsim::add_reparse_point(u"C:\\t\\dir-link", IO_REPARSE_TAG_SYMLINK, true,
                                u"C:\\outside\\dir");
      winsim::add_reparse_point(u"C:\\t\\file-link", IO_REPARSE_TAG_SYMLINK, false,
                                u"C:\\outside\\keep");
      winsim::add_reparse_point(u"C:\\t\\sub\\dangling", IO_REPARSE_TAG_MOUNT_POINT, true);
      ASSERT_TRUE(remove(u"C:\\t").ok());
      EXPECT_FALSE(winsim::exists(u"C:\\t"));
      EXPECT_EQ(winsim::children(u"C:\\outside"), (std::vector<std::u16string>{u"keep", u"dir"}));
      // Nothing behind a link was opened or listed.
      EXPECT_EQ(calls_about("NtCreateFile", u"keep") + calls_about("NtCreateFile", u"dir"), 0u);
      EXPECT_EQ(calls_about("GetFileInformationByHandleEx", u"outside"), 0u);
      EXPECT_EQ(calls_about("GetFileInformationByHandleEx", u"dir"), 0u);
      EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
    }
  }
}

TEST_F(RemoveTreeSim, RefusedDontReparseFlagIsDroppedOnceForTheProcess) {
  winsim::add_file(u"C:\\t\\a");
  winsim::add_file(u"C:\\t\\b");
  winsim::refuse_dont_reparse(true);
  ASSERT_EQ(windows_dir::current_reparse_attribute(), ULONG{OBJ_DONT_REPARSE});
  ASSERT_TRUE(remove(u"C:\\t").ok());
  EXPECT_FALSE(winsim::exists(u"C:\\t"));
  EXPECT_EQ(windows_dir::current_reparse_attribute(), 0u);
  // a: refused, and again without the flag; b: the delete open alone.
  EXPECT_EQ(calls_about("NtCreateFile", u"a"), 2u);
  EXPECT_EQ(calls_about("NtCreateFile", u"b"), 1u);

  // Later removals in the same process no longer offer the flag at all.
  winsim::add_file(u"C:\\t2\\c");
  ASSERT_TRUE(remove(u"C:\\t2").ok());
  EXPECT_EQ(calls_about("NtCreateFile", u"c"), 1u);

  // An invalid parameter once the flag is gone is an ordinary failure: the classic pass
  // gets it too, and it stands.
  winsim::add_file(u"C:\\t3\\d");
  winsim::inject(Fault{"NtCreateFile", 1, 0, u"d", 0, STATUS_INVALID_PARAMETER});
  EXPECT_EQ(error_code(remove(u"C:\\t3")), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(passes(), 4u);
  EXPECT_EQ(calls_about("NtCreateFile", u"d"), 2u);
}

TEST_F(RemoveTreeSim, PathThatIsNoDirectoryIsLeftAlone) {
  winsim::add_file(u"C:\\p\\file");
  winsim::add_reparse_point(u"C:\\p\\file-link", IO_REPARSE_TAG_SYMLINK, false, u"C:\\p\\file");
  for (const char16_t* path : {u"C:\\p\\file", u"C:\\p\\file-link"}) {
    SCOPED_TRACE(winsim::printable(path));
    EXPECT_EQ(error_code(remove(path)), ERROR_DIRECTORY);
    EXPECT_EQ(passes(), 0u);
  }
  EXPECT_EQ(winsim::children(u"C:\\p"), (std::vector<std::u16string>{u"file", u"file-link"}));
}

// On NTFS a colon in the last name opens a named stream of the entry before it: a path
// naming a directory's stream opens that stream, which is no directory, and nothing is
// deleted; a stream that is not there is not found rather than an invalid name. FAT has
// no streams, and there the colon makes the name invalid.
TEST_F(RemoveTreeSim, ColonInTheLastNameNamesAStream) {
  winsim::add_file(u"C:\\t\\f");
  winsim::add_stream(u"C:\\t", u"s");
  winsim::add_fat_volume(u"F:");
  winsim::add_file(u"F:\\t\\f");
  struct Row {
    std::u16string path;
    int error;
  };
  const Row rows[] = {
      {u"C:\\t:s", ERROR_DIRECTORY},
      {u"C:\\t:s:$DATA", ERROR_DIRECTORY},
      {u"C:\\t:missing", ERROR_FILE_NOT_FOUND},
      {u"C:\\absent:s", ERROR_FILE_NOT_FOUND},
      {u"F:\\t:s", ERROR_INVALID_NAME},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_code(remove(row.path)), row.error) << winsim::printable(row.path);
  }
  EXPECT_TRUE(winsim::exists(u"C:\\t\\f"));
  EXPECT_EQ(winsim::streams(u"C:\\t"), std::vector<std::u16string>{u"s"});
  EXPECT_TRUE(winsim::exists(u"F:\\t\\f"));
}

// A failed removal names the entry that refused, by the path it has below the directory
// as the caller named it: names as listed (a trailing dot, an unpaired surrogate), and
// each directory below the one it was found in, not below a sibling opened beside it.
TEST_F(RemoveTreeSim, FailureNamesTheEntryThatRefused) {
  struct Case {
    const char* step;
    std::u16string root;
    Fault fault;
    std::u16string entry;
    int error;
  };
  const std::u16string odd = u"odd. \xD800";
  const Case cases[] = {
      {"a file",
       u"C:\\t",
       {"NtCreateFile", 1, 0, u"f2", 0, STATUS_ACCESS_DENIED},
       u"C:\\t\\a\\" + odd + u"\\f2",
       ERROR_ACCESS_DENIED},
      {"a file beside a sibling directory",
       u"C:\\t",
       {"NtCreateFile", 1, 0, u"y", 0, STATUS_ACCESS_DENIED},
       u"C:\\t\\x\\y",
       ERROR_ACCESS_DENIED},
      {"the read of a directory",
       u"C:\\t",
       {"GetFileInformationByHandleEx", 1, 1, u"c", ERROR_IO_DEVICE, 0},
       u"C:\\t\\a\\" + odd + u"\\c",
       ERROR_IO_DEVICE},
      {"the delete of a directory",
       u"C:\\t",
       {"NtSetInformationFile", 1, 1, odd, 0, STATUS_ACCESS_DENIED},
       u"C:\\t\\a\\" + odd,
       ERROR_ACCESS_DENIED},
      {"the top",
       u"C:\\t",
       {"NtSetInformationFile", 1, 1, u"t", 0, STATUS_ACCESS_DENIED},
       u"C:\\t",
       ERROR_ACCESS_DENIED},
      {"below a relative root",
       u"t\\",
       {"NtCreateFile", 1, 0, u"y", 0, STATUS_ACCESS_DENIED},
       u"t\\x\\y",
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    reset();
    winsim::add_file(u"C:\\t\\a\\" + odd + u"\\c\\f1");
    winsim::add_file(u"C:\\t\\a\\" + odd + u"\\f2");
    winsim::add_file(u"C:\\t\\x\\y");
    winsim::inject(c.fault);
    ListingContext context;
    const RemovalStatus removed =
        remove_tree(SubDir::root(Path(wtf8_from_units(c.root))), context);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().error.code(), c.error);
    EXPECT_EQ(winsim::printable(units_from_wtf8(removed.error().entry.bytes())),
              winsim::printable(c.entry));
  }
}

// Every way out of a removal closes what it opened, whichever step fails.
TEST_F(RemoveTreeSim, EveryFailureClosesEveryHandle) {
  struct Case {
    const char* step;
    Fault fault;
    int error;
  };
  const Case cases[] = {
      {"open of the path", {"CreateFileW", 1, 1, {}, ERROR_ACCESS_DENIED, 0}, ERROR_ACCESS_DENIED},
      {"basic information", {"GetFileInformationByHandleEx", 1, 1, {}, ERROR_IO_DEVICE, 0},
       ERROR_IO_DEVICE},
      {"duplicate", {"DuplicateHandle", 1, 1, {}, ERROR_NOT_ENOUGH_MEMORY, 0},
       ERROR_NOT_ENOUGH_MEMORY},
      {"deepest read", {"GetFileInformationByHandleEx", 1, 1, u"c", ERROR_IO_DEVICE, 0},
       ERROR_IO_DEVICE},
      {"open of a file", {"NtCreateFile", 1, 1, u"f2", 0, STATUS_ACCESS_DENIED},
       ERROR_ACCESS_DENIED},
      {"delete of a file", {"NtSetInformationFile", 1, 1, u"f3", 0, STATUS_IO_DEVICE_ERROR},
       ERROR_IO_DEVICE},
      {"delete of a directory", {"NtSetInformationFile", 1, 1, u"c", 0, STATUS_ACCESS_DENIED},
       ERROR_ACCESS_DENIED},
      {"delete of the target", {"NtSetInformationFile", 1, 1, u"t", 0, STATUS_ACCESS_DENIED},
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    reset();
    winsim::add_file(u"C:\\t\\a\\b\\c\\f1");
    winsim::add_file(u"C:\\t\\a\\b\\f2");
    winsim::add_file(u"C:\\t\\a\\f3");
    winsim::add_file(u"C:\\t\\x\\y");
    winsim::inject(c.fault);
    EXPECT_EQ(error_code(remove(u"C:\\t")), c.error);
    EXPECT_TRUE(winsim::exists(u"C:\\t"));
    EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
  }
}

}  // namespace
}  // namespace ts

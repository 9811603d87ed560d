// The sweep on the simulated Win32 layer while another program changes the tree under
// it: a directory renamed away and a junction or directory symbolic link put in its place
// between the listing that found a target and the target's deletion, at the target's
// parent, at an ancestor, at the target itself, and at a sub-directory still waiting to be
// listed. Whatever is swapped, nothing outside the root is opened, listed or deleted.
// A directory moved out of the root, links or none, takes what was found below it along:
// nothing there is announced or deleted.
// Also: names that Win32 path normalisation would change reach the file system as listed,
// from every form of root, and the walk holds the handles of its ancestors only, however
// deep.
//
// The swap happens while the sweep announces a target, the last moment before its
// deletion starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/read_ahead_choice.h"
#include "support/win_tree.h"
#include "sweep/fs.h"
#include "sweep/sweep.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "winsim/core.h"
#include "winsim/fs.h"

namespace ts {
namespace {

constexpr DWORD error_reparse_point_encountered = 4395;
constexpr DWORD error_not_same_object = 1656;

class HookedAnnouncer final : public Announcer {
 public:
  bool announce(const Path& dir) override {
    lines.emplace_back(dir.bytes());
    if (on_announce) on_announce(lines.back());
    return true;
  }

  std::vector<std::string> lines;
  std::function<void(const std::string&)> on_announce;
};

std::u16string units(std::string_view text) { return units_from_wtf8(text); }

// A project with build output and sources in dir.
void project(const std::u16string& dir) {
  winsim::add_file(dir + u"\\Cargo.toml");
  winsim::add_file(dir + u"\\src\\main.rs");
  winsim::add_file(dir + u"\\target\\debug\\app.exe");
}

// What lies outside the root: a project whose files are named so that any call about
// them shows that the sweep reached outside. Wherever a swapped link leads, a target is
// found through it.
void outside() {
  winsim::add_file(u"C:\\elsewhere\\Cargo.toml");
  winsim::add_file(u"C:\\elsewhere\\target\\keep-out");
  winsim::add_file(u"C:\\elsewhere\\p\\Cargo.toml");
  winsim::add_file(u"C:\\elsewhere\\p\\target\\keep-out-deep");
  winsim::add_file(u"C:\\elsewhere\\victim\\Cargo.toml");
  winsim::add_file(u"C:\\elsewhere\\victim\\target\\keep-out-victim");
}

void expect_outside_untouched() {
  EXPECT_TRUE(winsim::exists(u"C:\\elsewhere\\target\\keep-out"));
  EXPECT_TRUE(winsim::exists(u"C:\\elsewhere\\p\\target\\keep-out-deep"));
  EXPECT_TRUE(winsim::exists(u"C:\\elsewhere\\victim\\target\\keep-out-victim"));
  for (const char* function : {"NtCreateFile", "CreateFileW", "GetFileInformationByHandleEx"}) {
    for (const winsim::Call& call : winsim::calls(function)) {
      const std::string name = winsim::printable(call.name);
      EXPECT_EQ(name.find("elsewhere"), std::string::npos) << function << " " << name;
      EXPECT_EQ(name.find("victim"), std::string::npos) << function << " " << name;
      EXPECT_EQ(name.find("keep-out"), std::string::npos) << function << " " << name;
    }
  }
}

// The 64-bit file index the system gives for the entry at path, asked here with no help
// from the program's code.
std::optional<std::uint64_t> file_index(const std::u16string& path) {
  const HANDLE handle = CreateFileW(win32_units(u"\\\\?\\" + path), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = GetFileInformationByHandle(handle, &info) != FALSE;
  CloseHandle(handle);
  if (!got) return std::nullopt;
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// Renames path away (to path + "-moved") and puts a link of that kind to C:\elsewhere
// in its place.
void swap_for_link(const std::u16string& path, DWORD tag) {
  winsim::move_entry(path, path + u"-moved");
  winsim::add_reparse_point(path, tag, true, u"C:\\elsewhere");
}

struct LinkKind {
  const char* name;
  DWORD tag;
};
constexpr LinkKind link_kinds[] = {{"junction", IO_REPARSE_TAG_MOUNT_POINT},
                                   {"directory symbolic link", IO_REPARSE_TAG_SYMLINK}};

class WalkSim : public test::WindowsTest {};

// The directory swapped is the target's parent or an ancestor of it, renamed within the
// root. The deletion goes on relative to the directories the walk holds, which are the
// ones it listed, once they are found below the root under their new names: the target
// it found is deleted where that directory is now, and nothing behind the link.
TEST_F(WalkSim, DirectorySwappedForALinkBeforeTheDeletion) {
  for (const LinkKind& kind : link_kinds) {
    for (const std::u16string swapped : {u"C:\\r\\a\\p", u"C:\\r\\a"}) {
      SCOPED_TRACE(testing::Message() << kind.name << " at " << winsim::printable(swapped));
      winsim::reset();
      outside();
      project(u"C:\\r\\a\\p");
      HookedAnnouncer out;
      out.on_announce = [&](const std::string&) { swap_for_link(swapped, kind.tag); };
      const SweepResult result = sweep(Path(std::string("C:\\r")), out);
      EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
      EXPECT_EQ(out.lines, std::vector<std::string>{"C:\\r\\a\\p\\target"});
      const std::u16string moved_p =
          swapped == u"C:\\r\\a" ? u"C:\\r\\a-moved\\p" : u"C:\\r\\a\\p-moved";
      EXPECT_EQ(winsim::children(moved_p), (std::vector<std::u16string>{u"Cargo.toml", u"src"}));
      EXPECT_TRUE(winsim::exists(moved_p + u"\\src\\main.rs"));
      EXPECT_TRUE(winsim::exists(swapped));  // the link stays as it was put
      expect_outside_untouched();
    }
  }
}

// The target's name itself is given to something else after its listing: the run stops
// with the report naming the target, and neither the directory it found nor anything the
// new name leads to is touched. A name that is gone altogether is nothing to delete.
TEST_F(WalkSim, TargetReplacedAfterItsListing) {
  struct Replacement {
    const char* name;
    std::function<void()> put;
    DWORD error;  // 0: the sweep goes on
  };
  const std::u16string target = u"C:\\r\\p\\target";
  const std::u16string outside_target = u"C:\\elsewhere\\target";
  const Replacement replacements[] = {
      {"junction",
       [&] { winsim::add_reparse_point(target, IO_REPARSE_TAG_MOUNT_POINT, true, outside_target); },
       error_reparse_point_encountered},
      {"directory symbolic link",
       [&] { winsim::add_reparse_point(target, IO_REPARSE_TAG_SYMLINK, true, outside_target); },
       error_reparse_point_encountered},
      {"file", [&] { winsim::add_file(target); }, ERROR_DIRECTORY},
      {"another directory", [&] { winsim::add_file(target + u"\\debug\\other.exe"); },
       error_not_same_object},
      {"nothing", [] {}, 0},
  };
  for (const Replacement& replacement : replacements) {
    SCOPED_TRACE(replacement.name);
    winsim::reset();
    outside();
    project(u"C:\\r\\q");  // listed after p, so swept only when p's removal succeeds
    project(u"C:\\r\\p");
    HookedAnnouncer out;
    out.on_announce = [&](const std::string& line) {
      if (line != "C:\\r\\p\\target") return;
      winsim::move_entry(target, target + u"-old");
      replacement.put();
    };
    const SweepResult result = sweep(Path(std::string("C:\\r")), out);
    EXPECT_TRUE(winsim::exists(target + u"-old\\debug\\app.exe"));
    expect_outside_untouched();
    if (replacement.error == 0) {
      EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
      EXPECT_EQ(out.lines, (std::vector<std::string>{"C:\\r\\p\\target", "C:\\r\\q\\target"}));
      EXPECT_FALSE(winsim::exists(u"C:\\r\\q\\target"));
      continue;
    }
    const RemovalError* failed = std::get_if<RemovalError>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->path().bytes(), "C:\\r\\p\\target");
    EXPECT_EQ(failed->cause().entry.bytes(), "C:\\r\\p\\target");
    ASSERT_TRUE(failed->cause().error.is_os());
    EXPECT_EQ(failed->cause().error.code(), static_cast<int>(replacement.error));
    EXPECT_EQ(out.lines, std::vector<std::string>{"C:\\r\\p\\target"});
    EXPECT_TRUE(winsim::exists(target));
    EXPECT_TRUE(winsim::exists(u"C:\\r\\q\\target\\debug\\app.exe"));
  }
}

// The 64-bit file index of a directory that is gone, taken again by a new directory of
// the same name made while the target was announced: on NTFS the same file record with
// its sequence number raised, so that the two indexes differ in their top 16 bits only;
// on ReFS the very same 64-bit index, only the 128-bit IDs differing. A file system
// without 128-bit IDs, which refuses FileIdInfo or answers it with an ID of 0, is asked
// for the 64-bit index. Either way the new directory is
// someone else's: the run stops with the target named and keeps it.
TEST_F(WalkSim, TargetReplacedByADirectoryOfTheSameIndex) {
  struct Row {
    const char* name;
    std::u16string volume;
    bool refs;
    bool file_id_info;  // whether the file system serves FileIdInfo
  };
  const Row rows[] = {{"NTFS, a file record used again", u"C:", false, true},
                      {"ReFS, a 64-bit index given again", u"D:", true, true},
                      {"a file system without FileIdInfo", u"E:", false, false},
                      {"FAT, FileIdInfo with an ID of 0", u"F:", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    winsim::reset();
    if (row.refs) winsim::add_refs_volume(row.volume);
    if (row.volume == u"F:") winsim::add_fat_volume(row.volume);
    if (!row.file_id_info) {
      winsim::add_volume(row.volume);
      winsim::refuse_info_class(row.volume, FileIdInfo, STATUS_NOT_SUPPORTED);
    }
    const std::u16string target = row.volume + u"\\r\\p\\target";
    project(row.volume + u"\\r\\p");
    std::optional<std::uint64_t> index_before;
    std::optional<std::uint64_t> index_after;
    HookedAnnouncer out;
    out.on_announce = [&](const std::string&) {
      index_before = file_index(target);
      winsim::remove_entry(target);
      winsim::add_file(target + u"\\debug\\other.exe");
      index_after = file_index(target);
    };
    const SweepResult result = sweep(Path(wtf8_from_units(row.volume + u"\\r")), out);
    ASSERT_TRUE(index_before && index_after);
    if (row.refs) {
      EXPECT_EQ(*index_after, *index_before);
    } else {
      EXPECT_EQ(*index_after ^ *index_before, std::uint64_t{1} << 48);
    }
    const RemovalError* failed = std::get_if<RemovalError>(&result);
    ASSERT_NE(failed, nullptr);
    ASSERT_TRUE(failed->cause().error.is_os());
    EXPECT_EQ(failed->cause().error.code(), static_cast<int>(error_not_same_object));
    EXPECT_TRUE(winsim::exists(target + u"\\debug\\other.exe"));
  }
}

// A directory still waiting to be listed is swapped for a link to a project elsewhere:
// it is never listed. When its parent, which the walk already holds, is swapped instead,
// what is found below it is no longer where it was found: never announced, never deleted.
TEST_F(WalkSim, PendingDirectorySwappedForALinkIsNeverGoneThrough) {
  for (const LinkKind& kind : link_kinds) {
    SCOPED_TRACE(kind.name);
    winsim::reset();
    outside();
    winsim::add_file(u"C:\\r\\x\\a\\notes.txt");
    project(u"C:\\r\\x\\a\\inner");
    project(u"C:\\r\\x\\b");  // after a in x, so listed and announced first
    HookedAnnouncer out;
    out.on_announce = [&](const std::string& line) {
      if (line == "C:\\r\\x\\b\\target") swap_for_link(u"C:\\r\\x\\a", kind.tag);
    };
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("C:\\r")), out)));
    EXPECT_EQ(out.lines, std::vector<std::string>{"C:\\r\\x\\b\\target"});
    EXPECT_TRUE(winsim::exists(u"C:\\r\\x\\a-moved\\inner\\target\\debug\\app.exe"));
    expect_outside_untouched();

    winsim::reset();
    outside();
    project(u"C:\\r\\x\\a\\inner");
    project(u"C:\\r\\x\\b");
    out.lines.clear();
    out.on_announce = [&](const std::string& line) {
      if (line == "C:\\r\\x\\b\\target") swap_for_link(u"C:\\r\\x", kind.tag);
    };
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("C:\\r")), out)));
    EXPECT_EQ(out.lines, std::vector<std::string>{"C:\\r\\x\\b\\target"});
    EXPECT_TRUE(winsim::exists(u"C:\\r\\x-moved\\a\\inner\\target\\debug\\app.exe"));
    expect_outside_untouched();
  }
}

// At the first announcement below C:\r\a, a directory of the announced project's chain
// goes out of the root, and the other project beside it is replaced by one that was never
// below the root; in some runs the moved directory's old names are made again in the
// root, as far down as the projects. The one announced is not deleted where it went, what
// was found below the moved directory is never announced, and the rest of the root is
// swept.
TEST_F(WalkSim, DirectoryMovedOutOfTheRootAtAnAnnouncement) {
  const std::u16string deep = u"C:\\r\\a\\x\\y";
  struct Move {
    std::u16string moved;
    bool remade;
  };
  const Move moves[] = {{u"C:\\r\\a", false}, {u"C:\\r\\a", true}, {deep, false}, {deep, true}};
  for (const auto& [moved, remade] : moves) {
    SCOPED_TRACE(winsim::printable(moved) + (remade ? ", old names made again" : ""));
    winsim::reset();
    winsim::add_dir(u"C:\\out");
    project(deep + u"\\b");
    project(deep + u"\\c");
    project(u"C:\\r\\s");
    const std::u16string gone_to = u"C:\\out" + moved.substr(moved.rfind(u'\\'));
    const std::u16string deep_now = gone_to + deep.substr(moved.size());
    std::string first_below_a;
    HookedAnnouncer out;
    out.on_announce = [&](const std::string& line) {
      if (!first_below_a.empty() || line.rfind("C:\\r\\a\\", 0) != 0) return;
      first_below_a = line;
      winsim::move_entry(moved, gone_to);
      const bool b_first = line.find("\\b\\") != std::string::npos;
      const std::u16string other = deep_now + (b_first ? u"\\c" : u"\\b");
      winsim::move_entry(other, u"C:\\out\\old");
      winsim::add_file(other + u"\\Cargo.toml");
      winsim::add_file(other + u"\\target\\stranger");
      if (!remade) return;
      for (const char16_t* name : {u"\\b", u"\\c"}) {
        winsim::add_file(deep + name + u"\\Cargo.toml");
        winsim::add_file(deep + name + u"\\target\\remade");
      }
    };
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("C:\\r")), out)));
    std::vector<std::string> below_a;
    for (const std::string& line : out.lines) {
      if (line.rfind("C:\\r\\a\\", 0) == 0) below_a.push_back(line);
    }
    ASSERT_FALSE(first_below_a.empty());
    EXPECT_EQ(below_a, std::vector<std::string>{first_below_a});
    EXPECT_FALSE(winsim::exists(u"C:\\r\\s\\target"));
    const bool b_first = first_below_a.find("\\b\\") != std::string::npos;
    const std::u16string kept = u"\\target\\debug\\app.exe";
    const std::u16string stranger = u"\\target\\stranger";
    EXPECT_TRUE(winsim::exists(deep_now + u"\\b" + (b_first ? kept : stranger)));
    EXPECT_TRUE(winsim::exists(deep_now + u"\\c" + (b_first ? stranger : kept)));
    EXPECT_TRUE(winsim::exists(u"C:\\out\\old\\target\\debug\\app.exe"));
    if (remade) {
      EXPECT_TRUE(winsim::exists(deep + u"\\b\\target\\remade"));
      EXPECT_TRUE(winsim::exists(deep + u"\\c\\target\\remade"));
    }
  }
}

// The announced project itself goes out of the root at its announcement, the deepest
// directory the walk holds for the target: its target is not deleted where it went, nor
// one made again by the project's old name in the root, which was never announced; the
// rest of the root is swept.
TEST_F(WalkSim, ProjectMovedOutOfTheRootAtItsAnnouncement) {
  for (const bool remade : {false, true}) {
    SCOPED_TRACE(remade ? "its old name made again" : "its old name left free");
    winsim::reset();
    winsim::add_dir(u"C:\\out");
    project(u"C:\\r\\a\\p");
    project(u"C:\\r\\s");
    HookedAnnouncer out;
    out.on_announce = [&](const std::string& line) {
      if (line != "C:\\r\\a\\p\\target") return;
      winsim::move_entry(u"C:\\r\\a\\p", u"C:\\out\\p");
      if (!remade) return;
      winsim::add_file(u"C:\\r\\a\\p\\Cargo.toml");
      winsim::add_file(u"C:\\r\\a\\p\\target\\remade");
    };
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("C:\\r")), out)));
    std::vector<std::string> lines = out.lines;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"C:\\r\\a\\p\\target", "C:\\r\\s\\target"}));
    EXPECT_TRUE(winsim::exists(u"C:\\out\\p\\target\\debug\\app.exe"));
    EXPECT_EQ(winsim::exists(u"C:\\r\\a\\p\\target\\remade"), remade);
    EXPECT_FALSE(winsim::exists(u"C:\\r\\s\\target"));
  }
}

// In a folder a cloud provider syncs, a directory whose record says it is not all there
// (recall on open, or on data access) is never opened or listed, which would have the
// provider fetch it: a project only the cloud holds is not found. A build-output directory
// that is such a placeholder is deleted as the directory it is; only its own listing asks
// the provider for what it holds.
TEST_F(WalkSim, CloudPlaceholdersAreNotFetchedToLookInside) {
  for (const DWORD recall : {DWORD{FILE_ATTRIBUTE_RECALL_ON_OPEN},
                             DWORD{FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS}}) {
    SCOPED_TRACE(testing::Message() << "attribute 0x" << std::hex << recall);
    winsim::reset();
    project(u"C:\\r\\local\\p");
    project(u"C:\\r\\cloud\\q");
    project(u"C:\\r\\t");
    winsim::make_cloud_placeholder(u"C:\\r\\cloud", recall);
    winsim::make_cloud_placeholder(u"C:\\r\\t\\target", recall);
    HookedAnnouncer out;
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("C:\\r")), out)));
    std::vector<std::string> lines = out.lines;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"C:\\r\\local\\p\\target", "C:\\r\\t\\target"}));
    EXPECT_FALSE(winsim::exists(u"C:\\r\\local\\p\\target"));
    EXPECT_FALSE(winsim::exists(u"C:\\r\\t\\target"));
    EXPECT_TRUE(winsim::exists(u"C:\\r\\t\\src\\main.rs"));
    // Still a placeholder with nothing fetched, and never even opened.
    EXPECT_NE(winsim::attributes_of(u"C:\\r\\cloud") & recall, 0u);
    EXPECT_EQ(winsim::children(u"C:\\r\\cloud"), std::vector<std::u16string>{});
    for (const winsim::Call& call : winsim::calls("NtCreateFile")) {
      EXPECT_NE(winsim::printable(call.name), "cloud");
    }
    // The one fetch: the target's own listing, for its deletion.
    EXPECT_EQ(winsim::cloud_fetch_count(), 1u);
  }
}

// A chain that cannot be checked: for want of memory the run stops, with the target
// named, before anything is announced or, when its project was renamed within the root
// at its announcement, before it is deleted; a system that cannot tell a renamed
// directory's path keeps the target. Nothing is deleted in any case. The faults come
// once, so the walk is alone: with listings read ahead, what runs short is done again
// without them.
TEST_F(WalkSim, ChainThatCannotBeCheckedKeepsTheTarget) {
  const test::ReadAheadChoice walk_alone(std::nullopt);
  struct Case {
    const char* name;
    bool renamed;  // C:\r\a goes to C:\r\b at the announcement
    winsim::Fault fault;
    DWORD stops_with;  // 0: the run ends as done
  };
  const Case cases[] = {
      // The walk's own open of a is the first about that name, the check's the second.
      {"no memory to open a name again", false,
       winsim::Fault{"NtCreateFile", 2, 1, u"a", 0, STATUS_NO_MEMORY}, ERROR_NOT_ENOUGH_MEMORY},
      {"no memory for the path", true,
       winsim::Fault{"GetFinalPathNameByHandleW", 1, 0, u"", ERROR_NOT_ENOUGH_MEMORY, 0},
       ERROR_NOT_ENOUGH_MEMORY},
      {"no path on this file system", true,
       winsim::Fault{"GetFinalPathNameByHandleW", 1, 0, u"", ERROR_INVALID_PARAMETER, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::reset();
    project(u"C:\\r\\a\\p");
    winsim::inject(c.fault);
    HookedAnnouncer out;
    out.on_announce = [&](const std::string&) {
      if (c.renamed) winsim::move_entry(u"C:\\r\\a", u"C:\\r\\b");
    };
    const SweepResult result = sweep(Path(std::string("C:\\r")), out);
    EXPECT_EQ(out.lines, c.renamed ? std::vector<std::string>{"C:\\r\\a\\p\\target"}
                                   : std::vector<std::string>{});
    EXPECT_TRUE(winsim::exists(std::u16string(c.renamed ? u"C:\\r\\b" : u"C:\\r\\a") +
                               u"\\p\\target\\debug\\app.exe"));
    if (c.stops_with == 0) {
      EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
      continue;
    }
    const ShortageError* stopped = std::get_if<ShortageError>(&result);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->path().bytes(), "C:\\r\\a\\p\\target");
    EXPECT_EQ(stopped->cause().code(), static_cast<int>(c.stops_with));
  }
}

// Running short of handles or memory while a directory is listed, or while the chain of
// a target is checked before its announcement: the walk cannot tell what it did not see,
// so the run stops with the directory or the target named, and nothing is deleted. Each
// code that means a shortage is a row; the site is the first call of that kind about
// C:\r\a, as a clean run of the walk alone makes them (one that a helper reading ahead
// meets is the read-ahead's test).
TEST_F(WalkSim, RunningShortOfHandlesOrMemoryStopsTheRun) {
  const test::ReadAheadChoice walk_alone(std::nullopt);
  struct Site {
    const char* name;
    FILE_INFO_BY_HANDLE_CLASS info_class;  // of the GetFileInformationByHandleEx call
    const char* stopped_at;
  };
  const Site sites[] = {{"a listing", FileIdBothDirectoryRestartInfo, "C:\\r\\a"},
                        {"a chain check", FileIdInfo, "C:\\r\\a\\p\\target"}};
  const DWORD shortages[] = {ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY,
                             ERROR_OUTOFMEMORY, ERROR_NO_SYSTEM_RESOURCES};
  for (const Site& site : sites) {
    winsim::reset();
    project(u"C:\\r\\a\\p");
    HookedAnnouncer clean;
    ASSERT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("C:\\r")), clean)));
    unsigned nth = 0;
    unsigned about_a = 0;
    for (const winsim::Call& call : winsim::calls("GetFileInformationByHandleEx")) {
      if (call.name != u"a") continue;
      ++about_a;
      if (call.number == static_cast<std::uint64_t>(site.info_class)) {
        nth = about_a;
        break;
      }
    }
    ASSERT_NE(nth, 0u) << site.name;
    for (const DWORD code : shortages) {
      SCOPED_TRACE(testing::Message() << site.name << ", error " << code);
      winsim::reset();
      project(u"C:\\r\\a\\p");
      winsim::inject(winsim::Fault{"GetFileInformationByHandleEx", nth, 1, u"a", code, 0});
      HookedAnnouncer out;
      const SweepResult result = sweep(Path(std::string("C:\\r")), out);
      const ShortageError* stopped = std::get_if<ShortageError>(&result);
      ASSERT_NE(stopped, nullptr);
      EXPECT_EQ(stopped->path().bytes(), site.stopped_at);
      EXPECT_EQ(stopped->cause().code(), static_cast<int>(code));
      EXPECT_EQ(out.lines, std::vector<std::string>{});
      EXPECT_TRUE(winsim::exists(u"C:\\r\\a\\p\\target\\debug\\app.exe"));
    }
  }
}

// Names that Win32 normalisation would change or refuse when joined into a path: the
// walk opens each by itself, so every project is swept and each announced target is the
// one deleted, whatever form the root takes.
TEST_F(WalkSim, NamesReachTheFileSystemAsListed) {
  const std::vector<std::string> names = {"proj", "proj.", "proj ", "...", "two. .", "only."};
  struct Row {
    std::string root;
    std::string shown;  // the root as the announced paths begin with it
  };
  const Row rows[] = {
      {"C:\\w\\names", "C:\\w\\names"},
      {"names", "names"},
      {"C:names", "C:names"},
      {"\\\\?\\C:\\w\\names", "\\\\?\\C:\\w\\names"},
      // Taken literally by the platform, so joined in its clean form: the paths below the
      // root no longer begin with its text.
      {"\\\\?\\C:\\w\\\\names", "\\\\?\\C:\\w\\names"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root);
    winsim::reset();
    winsim::add_dir(u"C:\\w");
    winsim::set_current_dir(u"C:\\w");
    for (const std::string& name : names) project(u"C:\\w\\names\\" + units(name));
    // As on Windows, a path of them not in extended form names other directories.
    winsim::add_file(u"C:\\w\\names\\proj\\only-in-proj");
    EXPECT_NE(GetFileAttributesW(u"C:\\w\\names\\proj.\\only-in-proj"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"\\\\?\\C:\\w\\names\\proj.\\only-in-proj"),
              INVALID_FILE_ATTRIBUTES);
    HookedAnnouncer out;
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(row.root), out)));
    std::vector<std::string> expected;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      expected.push_back(row.shown + "\\" + *it + "\\target");
    }
    EXPECT_EQ(out.lines, expected);
    for (const std::string& name : names) {
      const std::u16string dir = u"C:\\w\\names\\" + units(name);
      std::vector<std::u16string> kept = {u"Cargo.toml", u"src"};
      if (name == "proj") kept.push_back(u"only-in-proj");
      EXPECT_EQ(winsim::children(dir), kept) << name;
    }
    // Only the root went through a path, as the directory its listing pattern names.
    ASSERT_EQ(winsim::calls("CreateFileW").size(), 1u);
    EXPECT_EQ(winsim::printable(winsim::calls("CreateFileW")[0].name),
              winsim::printable(units(row.root == "names" || row.root == "C:names"
                                          ? "\\\\?\\C:\\w\\names\\"
                                          : row.shown + "\\")));
  }
}

// A file system that does not serve the listing class with file IDs (a third-party one, a
// network redirector, a virtual machine's share) refuses it with one of the statuses a
// file system gives for a class it does not serve. The same handles are then listed in
// the full-information class, and the class is asked for once on that volume, however
// many directories, deletions and runs there are: every project is found and swept, and
// links are still told apart by the tags in the records.
TEST_F(WalkSim, VolumeThatRefusesTheListingClassWithIds) {
  for (const NTSTATUS refusal : {STATUS_INVALID_INFO_CLASS, STATUS_INVALID_PARAMETER,
                                 STATUS_NOT_SUPPORTED, STATUS_INVALID_DEVICE_REQUEST}) {
    SCOPED_TRACE(testing::Message() << "refused with 0x" << std::hex << refusal);
    winsim::reset();
    windows_dir::reset_reparse_attribute_for_tests();
    outside();
    winsim::add_volume(u"D:");
    winsim::refuse_info_class(u"D:", FileIdBothDirectoryInfo, refusal);
    project(u"D:\\r\\p");
    project(u"D:\\r\\a\\q");
    project(u"D:\\s\\p");
    winsim::add_reparse_point(u"D:\\r\\link", IO_REPARSE_TAG_MOUNT_POINT, true, u"C:\\elsewhere");
    HookedAnnouncer out;
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("D:\\r")), out)));
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("D:\\s")), out)));
    std::vector<std::string> lines = out.lines;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"D:\\r\\a\\q\\target", "D:\\r\\p\\target",
                                               "D:\\s\\p\\target"}));
    for (const char16_t* p : {u"D:\\r\\p", u"D:\\r\\a\\q", u"D:\\s\\p"}) {
      EXPECT_FALSE(winsim::exists(std::u16string(p) + u"\\target"));
      EXPECT_TRUE(winsim::exists(std::u16string(p) + u"\\src\\main.rs"));
    }
    expect_outside_untouched();
    std::size_t asked = 0;
    for (const winsim::Call& call : winsim::calls("GetFileInformationByHandleEx")) {
      if (call.number == FileIdBothDirectoryInfo || call.number == FileIdBothDirectoryRestartInfo) {
        ++asked;
      }
    }
    EXPECT_EQ(asked, 1u);
  }
}

// A target whose volume stops serving the listing classes between its listing and its
// deletion: with the full-information class still served the deletion lists in it; with
// none, the removal fails with that cause and the target stays whole.
TEST_F(WalkSim, TargetThatCannotBeListedForItsDeletion) {
  for (const bool full_served : {true, false}) {
    SCOPED_TRACE(full_served ? "the full-information class served" : "no class served");
    winsim::reset();
    windows_dir::reset_reparse_attribute_for_tests();
    winsim::add_volume(u"D:");
    project(u"D:\\r\\p");
    HookedAnnouncer out;
    out.on_announce = [&](const std::string&) {
      winsim::refuse_info_class(u"D:", FileIdBothDirectoryInfo, STATUS_INVALID_INFO_CLASS);
      if (!full_served) {
        winsim::refuse_info_class(u"D:", FileFullDirectoryInfo, STATUS_INVALID_INFO_CLASS);
      }
    };
    const SweepResult result = sweep(Path(std::string("D:\\r")), out);
    EXPECT_EQ(out.lines, std::vector<std::string>{"D:\\r\\p\\target"});
    EXPECT_EQ(winsim::exists(u"D:\\r\\p\\target\\debug\\app.exe"), !full_served);
    if (full_served) {
      EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
      continue;
    }
    const RemovalError* failed = std::get_if<RemovalError>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->cause().entry.bytes(), "D:\\r\\p\\target");
    EXPECT_EQ(failed->cause().error.message(), windows_dir::no_listing_class().message());
  }
}

// While a target is deleted, the walk holds its ancestors and nothing else: not the
// directories it has finished with, not the leaves it listed on the way. Nothing below
// the root goes through a path, so a chain deeper than any path may reach is walked too.
TEST_F(WalkSim, WalkHoldsOnlyTheAncestors) {
  constexpr std::size_t depth = 600;
  const std::u16string level(60, u'd');
  std::u16string dir = u"C:\\r";
  for (std::size_t i = 0; i < depth; ++i) {
    winsim::add_file(dir + u"\\leaf\\f");
    dir += u"\\" + level;
  }
  project(dir);
  HookedAnnouncer out;
  std::size_t open_at_announcement = 0;
  out.on_announce = [&](const std::string&) { open_at_announcement = winsim::open_handle_count(); };
  {
    // The walk's own chain: listings read ahead hold a bounded few more while they wait.
    const test::ReadAheadChoice walk_alone(std::nullopt);
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(std::string("C:\\r")), out)));
  }
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_GT(out.lines[0].size(), 32767u);
  // C:\r and every level below it, the last of them the project: one handle each.
  EXPECT_EQ(open_at_announcement, 1u + depth);
  EXPECT_FALSE(winsim::exists(dir + u"\\target"));
  EXPECT_TRUE(winsim::exists(dir + u"\\src\\main.rs"));
}

}  // namespace
}  // namespace ts

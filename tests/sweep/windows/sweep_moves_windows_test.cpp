// The sweep on Windows while another program renames a directory of the tree at an
// announcement, over real directories made with the Win32 API: renamed within the root,
// the announced target is still deleted where it is now; moved out of the root, the
// announced project's ancestor or the project itself, it is not. Either way nothing else
// found below the moved directory is announced. These run on a real system,
// under Wine and on the simulated layer alike. Where the system tells a renamed
// directory's old path (Wine does), the renamed one cannot be told from one that left,
// and its target is kept.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/win_tree.h"
#include "sweep/sweep.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"

namespace ts {
namespace {

using test::WinTree;

class HookedAnnouncer final : public Announcer {
 public:
  bool announce(const Path& dir) override {
    lines.emplace_back(dir.bytes());
    if (lines.size() == 1) on_first();
    return true;
  }

  std::vector<std::string> lines;
  std::function<void()> on_first;
};

bool exists(const std::u16string& path) {
  return GetFileAttributesW(win32_units(u"\\\\?\\" + path)) != INVALID_FILE_ATTRIBUTES;
}

// The path the system tells for an open handle, asked here without the program's code, so
// that a fault there cannot change what the test expects; nothing when it tells none.
std::optional<std::u16string> final_path(HANDLE handle) {
  std::u16string path(1024, u'\0');
  const DWORD got = GetFinalPathNameByHandleW(handle, win32_units(path.data()),
                                              static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  if (got == 0 || got >= path.size()) return std::nullopt;
  path.resize(got);
  return path;
}

// Whether the system tells an open directory's new path once it is renamed.
bool paths_follow_renames(const WinTree& tree) {
  const std::u16string before = tree.path(u"probe");
  const std::u16string after = tree.path(u"probe-renamed");
  const HANDLE dir = CreateFileW(win32_units(u"\\\\?\\" + before), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(dir, INVALID_HANDLE_VALUE);
  if (dir == INVALID_HANDLE_VALUE) return false;
  const bool renamed = test::rename_entry(before, after) == ERROR_SUCCESS;
  const std::optional<std::u16string> path = final_path(dir);
  CloseHandle(dir);
  if (renamed) {
    EXPECT_EQ(test::rename_entry(after, before), static_cast<DWORD>(ERROR_SUCCESS));
  }
  return renamed && path && path->ends_with(u"\\probe-renamed");
}

class SweepMovesWindows : public test::WindowsTest {};

TEST_F(SweepMovesWindows, DirectoryRenamedAtAnAnnouncement) {
  struct Case {
    const char16_t* from;  // what moves: r\a, or, when null, the announced project itself
    const char16_t* to;    // where it goes, in the tree
    bool below_root;
  };
  const Case cases[] = {
      {u"r\\a", u"r\\b", true}, {u"r\\a", u"out\\a", false}, {nullptr, u"out\\project", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(wtf8_from_units(c.to));
    WinTree tree;
    for (const char16_t* dir : {u"r", u"r\\a", u"r\\a\\p", u"r\\a\\p\\target", u"r\\a\\q",
                                u"r\\a\\q\\target", u"out", u"probe"}) {
      tree.dir(dir);
    }
    for (const char16_t* file : {u"r\\a\\p\\Cargo.toml", u"r\\a\\p\\target\\app.exe",
                                 u"r\\a\\q\\Cargo.toml", u"r\\a\\q\\target\\app.exe"}) {
      tree.file(file);
    }
    HookedAnnouncer out;
    DWORD moved = ERROR_INVALID_FUNCTION;
    std::u16string from;
    out.on_first = [&] {
      const bool p_first = out.lines.front().ends_with("\\p\\target");
      from = c.from != nullptr ? c.from : (p_first ? u"r\\a\\p" : u"r\\a\\q");
      moved = test::rename_entry(tree.path(from), tree.path(c.to));
    };
    const SweepResult result = sweep(Path(wtf8_from_units(tree.path(u"r"))), out);
    // A system may refuse to rename a directory while handles below it are open, and
    // then nothing can leave the root during a run.
    if (moved == ERROR_ACCESS_DENIED || moved == ERROR_SHARING_VIOLATION) {
      GTEST_SKIP() << "this system refuses to rename a directory the walk holds: " << moved;
    }
    ASSERT_EQ(moved, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(std::holds_alternative<SweepDone>(result));
    // Listed in an order of the file system's own: the first announced is p's or q's.
    ASSERT_FALSE(out.lines.empty());
    const bool p_first = out.lines.front().ends_with("\\p\\target");
    const std::u16string now = tree.path(c.to);
    const std::u16string first = c.from != nullptr ? now + (p_first ? u"\\p" : u"\\q") : now;
    const bool deleted = c.below_root && paths_follow_renames(tree);
    EXPECT_EQ(exists(first + u"\\target"), !deleted);
    EXPECT_TRUE(exists(first + u"\\Cargo.toml"));
    if (c.from != nullptr) {
      // The other is found below the renamed directory by the name it no longer has: not
      // in place, so never announced.
      EXPECT_EQ(out.lines.size(), 1u);
      EXPECT_TRUE(exists(now + (p_first ? u"\\q" : u"\\p") + u"\\target\\app.exe"));
    } else {
      // The other project never left: it is swept as ever.
      EXPECT_EQ(out.lines.size(), 2u);
      EXPECT_FALSE(exists(tree.path(p_first ? u"r\\a\\q\\target" : u"r\\a\\p\\target")));
    }
    // Back where the tree made it, to be removed with it.
    EXPECT_EQ(test::rename_entry(now, tree.path(from)), static_cast<DWORD>(ERROR_SUCCESS));
  }
}

}  // namespace
}  // namespace ts

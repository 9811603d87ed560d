// remove_tree on Windows over real trees made with the Win32 API: wide and deep trees,
// awkward names, entries that cannot be deleted, and paths that are no directory. These
// run on the real system (and under Wine, whose file systems refuse POSIX deletion, so the
// classic pass does the work) as well as on the simulated layer, where the volume offers
// POSIX deletion. Where the two kinds of system must differ, the test asks the volume which
// kind it is. The record walker's tests are at the end.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "support/win_tree.h"

namespace ts {
namespace {

// A path joined with one more name.
std::u16string operator/(std::u16string dir, std::u16string_view name) {
  dir += u'\\';
  dir += name;
  return dir;
}

std::u16string units(unsigned n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// An open of an existing file, as another program holding it would make it.
HANDLE hold(const std::u16string& path, DWORD share) {
  return CreateFileW(win32_units(path), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::optional<int> error_code(const Status& status) {
  if (status.ok() || !status.error().is_os()) return std::nullopt;
  return status.error().code();
}

Status remove(const std::u16string& path) { return remove_tree(Path(wtf8_from_units(path))); }

// Each test has a tree of its own with "target", the directory it removes, and "beside",
// a file that shows that nothing outside the target is touched. Entries are named relative
// to the tree; at() gives their extended-length path, which reaches any depth.
class RemoveTreeWindows : public test::WindowsTest {
 protected:
  void SetUp() override {
    test::WindowsTest::SetUp();
    tree_.emplace();
    tree_->dir(u"target");
    tree_->file(u"beside");
  }

  void TearDown() override {
    tree_.reset();
    test::WindowsTest::TearDown();
  }

  std::u16string at(std::u16string_view relative) const {
    const std::u16string full = tree_->path(relative);
    if (full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\') {
      return u"\\\\?\\UNC\\" + full.substr(2);
    }
    return u"\\\\?\\" + full;
  }

  bool exists(std::u16string_view relative) const {
    return GetFileAttributesW(win32_units(at(relative))) != INVALID_FILE_ATTRIBUTES;
  }

  // Whether the volume deletes with POSIX semantics: a probe file is deleted that way.
  bool volume_has_posix_delete() {
    tree_->file(u"probe");
    const HANDLE handle = CreateFileW(win32_units(at(u"probe")), DELETE, 7, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    const bool posix =
        SetFileInformationByHandle(handle, FileDispositionInfoEx, &info, sizeof info) != FALSE;
    if (!posix) {
      FILE_DISPOSITION_INFO classic{};
      classic.DeleteFile = TRUE;
      SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic);
    }
    CloseHandle(handle);
    EXPECT_FALSE(exists(u"probe"));
    return posix;
  }

  // Whether an open of a file whose classic delete waits for another handle's close is
  // refused, as the system does (Wine opens such a file as if nothing were pending).
  bool system_reports_pending_deletes() {
    tree_->file(u"pending-probe");
    const std::u16string probe = at(u"pending-probe");
    const HANDLE holder = hold(probe, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    const HANDLE deleter = CreateFileW(win32_units(probe), DELETE, 7, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    EXPECT_TRUE(SetFileInformationByHandle(deleter, FileDispositionInfo, &classic, sizeof classic));
    CloseHandle(deleter);
    const HANDLE again = CreateFileW(win32_units(probe), DELETE, 7, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    // A pending delete shows through CreateFileW as refused access.
    const bool reported = again == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    CloseHandle(holder);
    EXPECT_FALSE(exists(u"pending-probe"));
    return reported;
  }

  Status remove_target() { return remove(tree_->path(u"target")); }

  void expect_removed() const {
    EXPECT_FALSE(exists(u"target"));
    EXPECT_TRUE(exists(u"beside"));
  }

  std::optional<test::WinTree> tree_;
};

TEST_F(RemoveTreeWindows, RemovesAnEmptyDirectory) {
  ASSERT_TRUE(remove_target().ok());
  expect_removed();
}

TEST_F(RemoveTreeWindows, RemovesAWideDirectoryThatTakesManyReads) {
  // Names of 120 units make records of 344 bytes: two or three per read.
  const std::u16string long_name(110, u'n');
  for (unsigned i = 0; i < 500; ++i) {
    const std::u16string name = std::u16string(u"target") / (long_name + units(1000000000u + i));
    if (i % 50 == 7) {
      tree_->dir(name);
      tree_->file(name / u"inner");
    } else {
      tree_->file(name);
    }
  }
  ASSERT_TRUE(remove_target().ok());
  expect_removed();
}

TEST_F(RemoveTreeWindows, RemovesADeepTree) {
  std::u16string dir = u"target";
  for (int level = 0; level < 200; ++level) {
    dir = dir / u"d";
    tree_->dir(dir);
    tree_->file(dir / u"f");
  }
  ASSERT_GT(tree_->path(dir).size(), 400u);
  ASSERT_TRUE(remove_target().ok());
  expect_removed();
}

TEST_F(RemoveTreeWindows, RemovesHiddenSystemAndDottedNames) {
  tree_->file(u"target\\.hidden", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  tree_->file(u"target\\...");
  tree_->file(u"target\\..x");
  tree_->dir(u"target\\.cargo");
  tree_->file(u"target\\.cargo\\config");
  tree_->dir(u"target\\hidden dir");
  ASSERT_TRUE(test::set_attributes(at(u"target\\hidden dir"), FILE_ATTRIBUTE_HIDDEN));
  tree_->file(u"target\\hidden dir\\\u00e9t\u00e9 \u4e2d\U0001F600");
  // Names that the Win32 path rules would trim; only extended-length paths make them.
  tree_->file(u"target\\trailing dot.");
  tree_->dir(u"target\\trailing space ");
  tree_->file(u"target\\trailing space \\x");
  ASSERT_TRUE(remove_target().ok());
  expect_removed();
}

// A read-only file goes with POSIX deletion, which ignores the attribute, and with the
// classic disposition once its attribute is cleared; nothing outside the tree changes.
TEST_F(RemoveTreeWindows, ReadOnlyEntriesGoOnEveryVolume) {
  tree_->dir(u"target\\sub");
  tree_->file(u"target\\sub\\locked", FILE_ATTRIBUTE_READONLY);
  tree_->file(u"target\\sub\\hidden locked", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  tree_->dir(u"target\\ro-dir");
  tree_->file(u"target\\ro-dir\\x");
  ASSERT_TRUE(test::set_attributes(at(u"target\\ro-dir"), FILE_ATTRIBUTE_READONLY));
  tree_->file(u"kept", FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(remove_target().ok());
  expect_removed();
  EXPECT_NE(GetFileAttributesW(win32_units(at(u"kept"))) & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(test::set_attributes(at(u"kept"), FILE_ATTRIBUTE_NORMAL));
}

TEST_F(RemoveTreeWindows, FileHeldWithoutDeleteSharingFailsTheRemoval) {
  tree_->file(u"target\\held");
  const HANDLE holder = hold(at(u"target\\held"), 0);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_code(remove_target()), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(exists(u"target\\held"));
  CloseHandle(holder);
  EXPECT_TRUE(remove_target().ok());
  expect_removed();
}

TEST_F(RemoveTreeWindows, FileHeldWithDeleteSharing) {
  tree_->file(u"target\\shared");
  const bool posix = volume_has_posix_delete();
  if (!posix && !system_reports_pending_deletes()) {
    GTEST_SKIP() << "this system does not report pending deletes; the simulated layer's "
                    "tests cover the classic pass's wait for them";
  }
  const HANDLE holder =
      hold(at(u"target\\shared"), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const Status result = remove_target();
  if (posix) {
    // The name goes at once; the holder keeps an unnamed file.
    EXPECT_TRUE(result.ok());
    expect_removed();
  } else {
    // The name stays, pending, while the holder has it open.
    EXPECT_EQ(error_code(result), ERROR_DELETE_PENDING);
  }
  CloseHandle(holder);
  EXPECT_FALSE(exists(u"target\\shared"));
  if (!posix) {
    EXPECT_TRUE(remove_target().ok());
  }
  expect_removed();
}

TEST_F(RemoveTreeWindows, PathThatIsNoDirectoryIsLeftAlone) {
  tree_->file(u"target\\file");
  EXPECT_EQ(error_code(remove(tree_->path(u"target\\file"))), ERROR_DIRECTORY);
  EXPECT_TRUE(exists(u"target\\file"));
  EXPECT_EQ(error_code(remove(tree_->path(u"target\\missing"))), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(remove_target().ok());
}

TEST_F(RemoveTreeWindows, RelativePathIsResolvedAgainstTheCurrentDirectory) {
  tree_->file(u"target\\x");
  // The tree lies directly below the current directory.
  const std::u16string root = tree_->root();
  ASSERT_TRUE(remove(root.substr(root.rfind(u'\\') + 1) / u"target").ok());
  expect_removed();
}

// ---- The record walker ---------------------------------------------------------------

using windows_dir::DirRecord;
using windows_dir::RecordWalker;

constexpr std::size_t name_offset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);

// Writes one record at `offset` of `bytes`, as a file system would lay it out.
void put_record(std::vector<unsigned char>& bytes, std::size_t offset, DWORD next,
                DWORD record_attributes, std::u16string_view name) {
  const DWORD name_bytes = static_cast<DWORD>(name.size() * 2);
  if (bytes.size() < offset + name_offset + name_bytes) {
    bytes.resize(offset + name_offset + name_bytes);
  }
  auto put = [&](std::size_t field, DWORD value) {
    std::memcpy(bytes.data() + offset + field, &value, sizeof value);
  };
  put(offsetof(FILE_ID_BOTH_DIR_INFO, NextEntryOffset), next);
  put(offsetof(FILE_ID_BOTH_DIR_INFO, FileAttributes), record_attributes);
  put(offsetof(FILE_ID_BOTH_DIR_INFO, FileNameLength), name_bytes);
  std::memcpy(bytes.data() + offset + name_offset, name.data(), name_bytes);
}

std::vector<std::pair<DWORD, std::u16string>> walk(const unsigned char* batch,
                                                    std::size_t size) {
  std::vector<std::pair<DWORD, std::u16string>> seen;
  RecordWalker walker(batch, size);
  while (std::optional<DirRecord> record = walker.next()) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record->name.data()) % alignof(WCHAR), 0u);
    seen.emplace_back(record->attributes,
                      std::u16string(program_units(record->name.data()), record->name.size()));
  }
  return seen;
}

using Seen = std::vector<std::pair<DWORD, std::u16string>>;

TEST(WindowsRecordWalker, FollowsNextEntryOffsetsWhereverTheyLead) {
  // Backed by 64-bit words so that the batch starts on an 8-byte boundary; the second
  // record starts at an odd offset, which puts its name at an odd address.
  std::vector<std::uint64_t> storage(64);
  std::vector<unsigned char> bytes;
  put_record(bytes, 0, 121, FILE_ATTRIBUTE_DIRECTORY, u".");
  put_record(bytes, 121, 123, FILE_ATTRIBUTE_ARCHIVE, u"odd name");
  put_record(bytes, 244, 0, FILE_ATTRIBUTE_HIDDEN, u"");
  ASSERT_LE(bytes.size(), storage.size() * 8);
  auto* const batch = reinterpret_cast<unsigned char*>(storage.data());
  std::memcpy(batch, bytes.data(), bytes.size());
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(batch + 121 + name_offset) % 2, 1u);

  EXPECT_EQ(walk(batch, storage.size() * 8),
            (Seen{{FILE_ATTRIBUTE_DIRECTORY, u"."},
                  {FILE_ATTRIBUTE_ARCHIVE, u"odd name"},
                  {FILE_ATTRIBUTE_HIDDEN, u""}}));
}

TEST(WindowsRecordWalker, StopsAtARecordThatWouldReachPastTheBatch) {
  std::vector<std::uint64_t> storage(32);
  std::vector<unsigned char> bytes;
  put_record(bytes, 0, 120, 0x20, u"first");
  put_record(bytes, 120, 0, 0x20, u"cut short");
  auto* const batch = reinterpret_cast<unsigned char*>(storage.data());
  std::memcpy(batch, bytes.data(), bytes.size());
  // The batch ends 8 bytes into the second record's name, which takes 18.
  const std::size_t size = 120 + name_offset + 8;
  EXPECT_EQ(walk(batch, size), (Seen{{0x20, u"first"}}));
  // An offset that points past the end ends the walk as well.
  put_record(bytes, 0, 4096, 0x20, u"first");
  std::memcpy(batch, bytes.data(), bytes.size());
  EXPECT_EQ(walk(batch, storage.size() * 8), (Seen{{0x20, u"first"}}));
}

}  // namespace
}  // namespace ts

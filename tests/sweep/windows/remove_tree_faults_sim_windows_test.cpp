// A fault sweep over remove_tree on the simulated Win32 layer. A clean run over a tree
// full of awkward entries (links and junctions leading outside, a directory read in many
// batches, nested and empty directories) is logged; then every platform call it made is
// failed in turn, at its own position, with each error that call can plausibly report,
// once and from there on. Whatever fails, the removal must end cleanly:
//
// - it returns, with success or with an error code (or a message of its own);
// - no handle is left open;
// - nothing outside the target is changed, nor opened or read: links are never followed;
// - after success, the target is gone.
//
// - a read-only entry that is left keeps its attribute, when the fault came once.
//
// And where the design promises recovery, it must recover: a file system that turns
// POSIX deletion down (codes 1, 50 and 87) at any step of the POSIX pass gets the classic
// pass, which then succeeds, read-only entries and all.
//
// The same sweep runs on a FAT-like volume, where the classic pass does everything from
// the start, clearing read-only attributes on the way; and with the work shared among
// threads, where the calls come in another order and a failure meets the others' work
// half done.
//
// CloseHandle is left out: a failed close leaves nothing the caller could do. So are
// SwitchToThread and Sleep, which cannot fail.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/remove_tree_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "winsim/core.h"
#include "winsim/fs.h"

namespace ts {
namespace {

using winsim::Fault;

// What a call may fail with: a Win32 error code, or for the native call a status.
struct Failure {
  DWORD error = 0;
  NTSTATUS status = 0;
};

struct FaultedFunction {
  const char* name;
  std::vector<Failure> failures;
};

constexpr DWORD error_write_protect = 19;  // ERROR_WRITE_PROTECT: a medium made read-only

const std::vector<FaultedFunction>& faulted_functions() {
  static const std::vector<FaultedFunction> functions = {
      {"GetFullPathNameW",
       {{ERROR_NOT_ENOUGH_MEMORY}, {ERROR_INVALID_NAME}, {ERROR_FILENAME_EXCED_RANGE}}},
      {"CreateFileW",
       {{ERROR_ACCESS_DENIED}, {ERROR_SHARING_VIOLATION}, {ERROR_FILE_NOT_FOUND},
        {ERROR_PATH_NOT_FOUND}, {ERROR_INVALID_PARAMETER}, {ERROR_NOT_ENOUGH_MEMORY}}},
      {"GetFileInformationByHandleEx",
       {{ERROR_ACCESS_DENIED}, {ERROR_INVALID_PARAMETER}, {ERROR_INVALID_FUNCTION},
        {ERROR_NOT_SUPPORTED}, {ERROR_NO_MORE_FILES}, {ERROR_NETNAME_DELETED},
        {ERROR_IO_DEVICE}}},
      {"DuplicateHandle",
       {{ERROR_NOT_ENOUGH_MEMORY}, {ERROR_ACCESS_DENIED}, {ERROR_INVALID_PARAMETER}}},
      {"NtCreateFile",
       {{0, STATUS_ACCESS_DENIED}, {0, STATUS_SHARING_VIOLATION}, {0, STATUS_DELETE_PENDING},
        {0, STATUS_OBJECT_NAME_NOT_FOUND}, {0, STATUS_OBJECT_PATH_NOT_FOUND},
        {0, STATUS_INVALID_PARAMETER}, {0, STATUS_NOT_SUPPORTED},
        {0, STATUS_INVALID_DEVICE_REQUEST}, {0, STATUS_NOT_A_DIRECTORY},
        {0, STATUS_FILE_IS_A_DIRECTORY}, {0, STATUS_STOPPED_ON_SYMLINK},
        {0, STATUS_NO_MEMORY}, {0, STATUS_CANNOT_DELETE}, {0, STATUS_IO_DEVICE_ERROR}}},
      {"SetFileInformationByHandle",
       {{ERROR_ACCESS_DENIED}, {ERROR_SHARING_VIOLATION}, {ERROR_INVALID_PARAMETER},
        {ERROR_NOT_SUPPORTED}, {ERROR_INVALID_FUNCTION}, {error_write_protect},
        {ERROR_IO_DEVICE}}},
      {"NtSetInformationFile",
       {{0, STATUS_ACCESS_DENIED}, {0, STATUS_CANNOT_DELETE}, {0, STATUS_SHARING_VIOLATION},
        {0, STATUS_DIRECTORY_NOT_EMPTY}, {0, STATUS_INVALID_PARAMETER},
        {0, STATUS_NOT_SUPPORTED}, {0, STATUS_INVALID_DEVICE_REQUEST},
        {0, STATUS_DELETE_PENDING}, {0, STATUS_IO_DEVICE_ERROR}}},
  };
  return functions;
}

// The codes with which a file system turns POSIX deletion down.
bool turns_posix_delete_down(const Failure& failure) {
  const DWORD code = failure.error != 0 ? failure.error : winsim::win32_error(failure.status);
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_PARAMETER;
}

// Whether one failure of a call of the clean run must still end in success. A refusal of
// POSIX deletion (1, 50, 87) at a step of the POSIX pass whose failure counts, that is,
// anywhere but in the open of a sub-directory (whose failure is dropped, and the entry then
// deleted as a whole), brings the classic pass, which deletes the rest; an open refused
// for its reparse flag is made again without it. The calls before the pass (resolving the
// path, opening it, reading its basic information) fail the removal.
bool recovers(std::string_view function, std::uint64_t number, const Failure& failure) {
  constexpr std::uint64_t sub_directory_access = SYNCHRONIZE | DELETE | FILE_LIST_DIRECTORY;
  if (function == "NtCreateFile" && failure.status == STATUS_INVALID_PARAMETER) return true;
  if (function == "GetFullPathNameW" || function == "CreateFileW") return false;
  if (function == "GetFileInformationByHandleEx" && number == FileBasicInfo) return false;
  if (function == "NtCreateFile" && number == sub_directory_access) return false;
  return turns_posix_delete_down(failure);
}

// Names that occur only outside the target: no call may ever be about one of them.
const std::u16string_view outside_names[] = {u"outside", u"keep-out", u"out-dir", u"inner-out",
                                             u"deep-out", u"beside"};

struct Tree {
  bool read_only_entries;  // which the classic pass must clear before it deletes them
  bool fat = false;        // on a FAT-like volume F:, which has no links
};

std::u16string volume_of(const Tree& tree) { return tree.fat ? u"F:" : u"C:"; }

// The read-only entries of a tree, relative to its target.
const std::u16string_view read_only_names[] = {u"read-only", u"ro-dir", u"a\\b\\ro-deep"};

void build(const Tree& tree) {
  const std::u16string v = volume_of(tree);
  if (tree.fat) winsim::add_fat_volume(v);
  winsim::add_file(v + u"\\work\\beside");
  winsim::add_file(v + u"\\outside\\keep-out", FILE_ATTRIBUTE_READONLY);
  winsim::add_file(v + u"\\outside\\out-dir\\inner-out");
  winsim::add_file(v + u"\\outside\\out-dir\\sub\\deep-out");

  winsim::add_file(v + u"\\work\\target\\a\\b\\c\\f1");
  winsim::add_file(v + u"\\work\\target\\a\\b\\f2");
  winsim::add_file(v + u"\\work\\target\\a\\f3");
  winsim::add_dir(v + u"\\work\\target\\empty");
  // Names long enough that a read of 1 KiB holds only a few records.
  for (char16_t c = u'a'; c <= u'h'; ++c) {
    winsim::add_file(v + u"\\work\\target\\wide\\" + std::u16string(90, c));
  }
  if (!tree.fat) {
    winsim::add_reparse_point(u"C:\\work\\target\\junction", IO_REPARSE_TAG_MOUNT_POINT, true,
                              u"C:\\outside");
    winsim::add_reparse_point(u"C:\\work\\target\\a\\dir-link", IO_REPARSE_TAG_SYMLINK, true,
                              u"C:\\outside\\out-dir");
    winsim::add_reparse_point(u"C:\\work\\target\\file-link", IO_REPARSE_TAG_SYMLINK, false,
                              u"C:\\outside\\keep-out");
    winsim::add_reparse_point(u"C:\\work\\target\\a\\b\\dangling", IO_REPARSE_TAG_MOUNT_POINT,
                              true);
  }
  if (tree.read_only_entries) {
    winsim::add_file(v + u"\\work\\target\\read-only", FILE_ATTRIBUTE_READONLY);
    winsim::add_dir(v + u"\\work\\target\\ro-dir", FILE_ATTRIBUTE_READONLY);
    winsim::add_file(v + u"\\work\\target\\ro-dir\\x",
                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    winsim::add_file(v + u"\\work\\target\\a\\b\\ro-deep",
                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  }
}

// The read-only entries still in the target that have lost the attribute.
std::vector<std::string> read_only_entries_made_writable(const Tree& tree) {
  std::vector<std::string> found;
  if (!tree.read_only_entries) return found;
  for (std::u16string_view name : read_only_names) {
    const std::u16string path = volume_of(tree) + u"\\work\\target\\" + std::u16string(name);
    const DWORD attributes = winsim::attributes_of(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
      found.push_back(winsim::printable(path));
    }
  }
  return found;
}

// Every entry outside the target with its attributes, links not followed.
void list_outside(const std::u16string& dir, std::vector<std::string>& out) {
  for (const std::u16string& name : winsim::children(dir)) {
    const std::u16string path = dir + u"\\" + name;
    if (path.substr(2) == u"\\work\\target") continue;
    const DWORD attributes = winsim::attributes_of(path);
    out.push_back(winsim::printable(path) + " " + std::to_string(attributes));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      list_outside(path, out);
    }
  }
}

std::vector<std::string> outside(const Tree& tree) {
  std::vector<std::string> out;
  list_outside(volume_of(tree), out);
  return out;
}

// The calls of a run that were about a name outside the target.
std::vector<std::string> calls_outside() {
  std::vector<std::string> found;
  for (const FaultedFunction& function : faulted_functions()) {
    for (const winsim::Call& call : winsim::calls(function.name)) {
      for (std::u16string_view name : outside_names) {
        const std::u16string_view called = call.name;
        if (called == name || called.ends_with(u"\\" + std::u16string(name))) {
          found.push_back(std::string(function.name) + " " + winsim::printable(called));
        }
      }
    }
  }
  return found;
}

// One thread unless told otherwise: the calls of a clean run come in the order of the
// faulted ones then.
Status remove(std::u16string_view path, engine::DeleteOptions options = {}) {
  RemovalStatus removed =
      windows_delete::remove_tree(Path(wtf8_from_units(std::u16string(path))), options);
  if (!removed.ok()) return removed.error().error;
  return {};
}

// Every piece of work handed out at once, among more threads than the tree has sub-trees.
constexpr engine::DeleteOptions shared{4, true};

class RemoveTreeFaultSweep : public testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { start(); }

  static void start() {
    winsim::reset();
    windows_dir::reset_reparse_attribute_for_tests();
  }

  // Runs the sweep for one tree and one way of naming the target; returns how many
  // faulted runs were made.
  std::size_t sweep(const Tree& tree, std::u16string_view root,
                    engine::DeleteOptions options = {}) {
    // The clean run: what is called, and how often.
    const std::u16string target = volume_of(tree) + u"\\work\\target";
    start();
    build(tree);
    const std::vector<std::string> outside_before = outside(tree);
    const windows_delete::HelpersTook before = windows_delete::helpers_took();
    EXPECT_TRUE(remove(root, options).ok());
    EXPECT_FALSE(winsim::exists(target));
    struct Site {
      const FaultedFunction* function;
      unsigned nth;
      std::uint64_t number;  // what the call logged: an access mask, an information class
    };
    std::vector<Site> sites;
    for (const FaultedFunction& function : faulted_functions()) {
      const std::vector<winsim::Call> calls = winsim::calls(function.name);
      for (unsigned nth = 1; nth <= calls.size(); ++nth) {
        sites.push_back({&function, nth, calls[nth - 1].number});
      }
    }
    EXPECT_GT(sites.size(), 60u) << "the clean run made fewer calls than the tree should need";

    std::size_t runs = 0;
    for (const auto& [function, nth, number] : sites) {
      const std::string_view name = function->name;
      for (const Failure& failure : function->failures) {
        for (unsigned times : {1u, 0u}) {
          testing::Message what;
          what << name << " call " << nth << " fails " << (times == 1 ? "once" : "from there on");
          if (failure.error != 0) {
            what << " with error " << failure.error;
          } else {
            what << " with status 0x" << std::hex << static_cast<DWORD>(failure.status);
          }
          SCOPED_TRACE(what);
          start();
          build(tree);
          winsim::inject(Fault{function->name, nth, times, {}, failure.error, failure.status});
          const Status status = remove(root, options);
          ++runs;

          EXPECT_EQ(winsim::open_handle_count(), 0u) << winsim::open_handle_report();
          EXPECT_EQ(outside(tree), outside_before);
          EXPECT_EQ(calls_outside(), std::vector<std::string>{});
          if (status.ok()) {
            EXPECT_FALSE(winsim::exists(target));
          } else {
            // A system error, a volume that lists the directory in no class at all, or a
            // file that a running program keeps mapped.
            const SysError& error = status.error();
            const bool known =
                error.message() == windows_dir::no_listing_class().message() ||
                error.message().find("in use by a running program") != std::string_view::npos;
            EXPECT_TRUE(error.is_os() ? error.code() != 0 : known) << error.message();
          }
          if (times == 1) {
            EXPECT_EQ(read_only_entries_made_writable(tree), std::vector<std::string>{});
          }
          // On a FAT-like volume the classic pass is the only one: nothing to fall back to.
          // On several threads the nth call of the faulted run may be another than the
          // clean run's: what it was about is read from the faulted run's own log.
          const std::vector<winsim::Call> made = winsim::calls(name);
          const std::uint64_t faulted = made.size() >= nth ? made[nth - 1].number : number;
          if (times == 1 && !tree.fat && recovers(name, faulted, failure)) {
            EXPECT_TRUE(status.ok()) << "no recovery";
          }
          if (HasFailure()) return runs;
        }
      }
    }
    if (options.threads > 1) {
      const windows_delete::HelpersTook after = windows_delete::helpers_took();
      EXPECT_GT(after.dirs + after.file_shares, before.dirs + before.file_shares)
          << "no helper took part";
    }
    return runs;
  }
};

TEST_F(RemoveTreeFaultSweep, EveryCallFailingEndsCleanly) {
  const std::size_t runs = sweep(Tree{false}, u"C:\\work\\target");
  RecordProperty("faulted_runs", static_cast<int>(runs));
}

TEST_F(RemoveTreeFaultSweep, EveryCallFailingEndsCleanlyWithReadOnlyEntries) {
  sweep(Tree{true}, u"C:\\work\\target");
}

TEST_F(RemoveTreeFaultSweep, EveryCallFailingEndsCleanlyOnAFatVolume) {
  sweep(Tree{true, true}, u"F:\\work\\target");
}

TEST_F(RemoveTreeFaultSweep, EveryCallFailingEndsCleanlyOnSeveralThreads) {
  sweep(Tree{true}, u"C:\\work\\target", shared);
  sweep(Tree{true, true}, u"F:\\work\\target", shared);
}

// A relative root is resolved first (against C:\, the simulation's current directory),
// so its resolution is failed too.
TEST_F(RemoveTreeFaultSweep, EveryCallFailingEndsCleanlyForARelativeRoot) {
  sweep(Tree{false}, u"work\\target");
}

}  // namespace
}  // namespace ts

// What sharing a deletion among threads costs in calls to the system, on the simulated
// layer, which logs every call with its thread: nothing. A helper opens and deletes each
// entry it was handed by name, relative to the handle its parent's walk holds open, so
// the calls per entry are those of one thread, function by function, in both passes. And
// an entry another program holds is waited for by the thread that met it alone.

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "support/win_tree.h"
#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/remove_tree_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "winsim/core.h"
#include "winsim/fs.h"
#include "winsim/time.h"

namespace ts {
namespace {

constexpr std::string_view file_calls[] = {
    "CreateFileW",  "NtCreateFile",   "CloseHandle",     "DuplicateHandle",
    "GetFileInformationByHandleEx",   "NtSetInformationFile", "SwitchToThread", "Sleep",
};

enum class Volume { posix, classic };

std::u16string number(int n) { return units_from_wtf8(std::to_string(n)); }

// The calls, by function, of removing a tree of `dirs` directories of `files` files each,
// some nested, beside a wide directory of its own.
std::map<std::string, std::size_t> calls_of(Volume volume, engine::DeleteOptions options) {
  winsim::reset();
  windows_dir::reset_reparse_attribute_for_tests();
  if (volume == Volume::classic) {
    // Learnt on a tree before, as every target but a run's first finds it: otherwise
    // threads may each try a POSIX disposition before the first refusal stops them.
    winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
    winsim::add_file(u"C:\\first\\x");
    EXPECT_TRUE(windows_delete::remove_tree(Path(std::string_view("C:\\first")), {}).ok());
  }
  for (int d = 0; d < 60; ++d) {
    const std::u16string dir = u"C:\\t\\d" + number(d) +
                               (d % 3 == 0 ? u"\\nested" : u"");
    for (int f = 0; f < 5; ++f) winsim::add_file(dir + u"\\f" + number(f));
  }
  for (int f = 0; f < 600; ++f) winsim::add_file(u"C:\\t\\wide\\f" + number(f));
  std::map<std::string, std::size_t> before;
  for (std::string_view function : file_calls) {
    before[std::string(function)] = winsim::call_count(function);
  }
  EXPECT_TRUE(windows_delete::remove_tree(Path(std::string_view("C:\\t")), options).ok());
  EXPECT_FALSE(winsim::exists(u"C:\\t"));
  std::map<std::string, std::size_t> made;
  for (std::string_view function : file_calls) {
    made[std::string(function)] = winsim::call_count(function) - before[std::string(function)];
  }
  return made;
}

class RemoveTreeThreadsSim : public test::WindowsTest {};

TEST_F(RemoveTreeThreadsSim, CallsAreThoseOfOneThread) {
  for (Volume volume : {Volume::posix, Volume::classic}) {
    SCOPED_TRACE(volume == Volume::posix ? "POSIX pass" : "classic pass");
    const std::map<std::string, std::size_t> alone = calls_of(volume, {});
    // Helpers that a busy machine did not run in time leave the caller all the work, so
    // runs are made until some was shared both ways; each must make the same calls.
    windows_delete::HelpersTook before;
    windows_delete::HelpersTook after;
    std::map<std::string, std::size_t> shared;
    for (int run = 0; run < 50; ++run) {
      before = windows_delete::helpers_took();
      shared = calls_of(volume, {8, true});
      after = windows_delete::helpers_took();
      EXPECT_EQ(shared, alone);
      if (after.dirs > before.dirs && after.file_shares > before.file_shares) break;
    }
    // Else the work was not shared at all.
    EXPECT_GT(after.dirs, before.dirs);
    EXPECT_GT(after.file_shares, before.file_shares);
    std::size_t total = 0;
    for (const auto& [function, count] : shared) total += count;
    std::cout << "[ figures  ] " << (volume == Volume::posix ? "POSIX" : "classic")
              << " pass on 8 threads: " << total << " calls, as on one; helpers took "
              << after.dirs - before.dirs << " directories, "
              << after.file_shares - before.file_shares << " shares of files\n";
  }
}

// Files held in three sub-trees, each let go after a while: every thread that yields or
// sleeps is one that opened a held file, and the others go on with their own work.
TEST_F(RemoveTreeThreadsSim, HoldersAreWaitedForByTheThreadThatMeetsThem) {
  const std::u16string held[] = {u"held-a", u"held-b", u"held-c"};
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 8; ++f) {
      winsim::add_file(u"C:\\t\\d" + number(d) + u"\\f" + number(f));
    }
  }
  std::vector<HANDLE> holders;
  for (int h = 0; h < 3; ++h) {
    const std::u16string path = u"C:\\t\\d" + number(10 * h + 5) + u"\\" + held[h];
    winsim::add_file(path);
    const HANDLE holder =
        CreateFileW(win32_units(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    winsim::close_at(holder, 200 + 100 * static_cast<unsigned>(h));
    holders.push_back(holder);
  }
  const windows_delete::HelpersTook before = windows_delete::helpers_took();
  EXPECT_TRUE(windows_delete::remove_tree(Path(std::string_view("C:\\t")), {4, true}).ok());
  EXPECT_FALSE(winsim::exists(u"C:\\t"));
  EXPECT_GT(windows_delete::helpers_took().dirs, before.dirs);

  std::set<unsigned> met_a_holder;
  for (const winsim::Call& call : winsim::calls("NtCreateFile")) {
    for (const std::u16string& name : held) {
      if (call.name == name) met_a_holder.insert(call.thread);
    }
  }
  std::set<unsigned> waited;
  for (std::string_view function : {"SwitchToThread", "Sleep"}) {
    for (const winsim::Call& call : winsim::calls(function)) waited.insert(call.thread);
  }
  EXPECT_FALSE(waited.empty());
  for (unsigned thread : waited) EXPECT_TRUE(met_a_holder.contains(thread)) << thread;
  // Each holder let go within the waits of the thread that met it.
  for (std::uint64_t clock : winsim::clocks_ms()) EXPECT_LT(clock, 2 * 2040u);
}

}  // namespace
}  // namespace ts

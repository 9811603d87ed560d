// The deletion shared among threads against the deletion on one thread, over seeded
// random trees: each tree is made afresh for each run, and a run on 2, 4 or 8 threads
// must end exactly as the run on one did: success, or the same cause and the same entry
// that refused; after success nothing of the tree is left, and after a failure the entry
// that refused still is; nothing beside the tree is touched. The trees hold files, wide,
// nested and deep directories, read-only and hidden entries; some trees hold a file that
// another program never lets go.
//
// On the simulated layer the runs also meet other programs that let go after a while (on
// the clock of whichever thread waits), a volume that refuses POSIX deletion, and limits
// on the handles the process may open: none, one that leaves the one-thread walk just
// enough, and one that it runs into itself. Under Wine, which has none of these, the trees
// are smaller and only one holds a file that is never let go, since each wait for it
// takes its two seconds.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/random_win_tree.h"
#include "support/win_tree.h"
#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/remove_tree_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
#include "winsim/core.h"
#include "winsim/fs.h"
#include "winsim/time.h"
#endif

namespace ts {
namespace {

#ifdef TARGETSWEEP_SIMULATED_WINDOWS
constexpr bool simulated = true;
constexpr std::uint32_t seeds = 40;
constexpr std::size_t entries = 400;
#else
constexpr bool simulated = false;
constexpr std::uint32_t seeds = 6;
constexpr std::size_t entries = 250;
#endif

enum class Limit { none, tight, very_tight };

const char* limit_name(Limit limit) {
  switch (limit) {
    case Limit::none:
      return "no limit of handles";
    case Limit::tight:
      return "handles just enough for one thread";
    case Limit::very_tight:
      return "handles too few for one thread";
  }
  return "";
}

// What other programs do to one seed's tree, the same in each of its runs.
struct Setting {
  struct Holder {
    std::size_t file;                      // index into the tree's files
    DWORD share;                           // the holder's share mode
    std::optional<std::uint64_t> release;  // when it lets go, on the simulated clock
  };
  std::vector<Holder> holders;
  bool refuse_posix = false;
};

Setting setting_of(std::uint32_t seed, std::size_t files, Limit limit) {
  std::uint32_t state = seed * 40503u + 7;
  const auto next = [&](std::uint32_t below) {
    state = state * 1103515245u + 12345u;
    return (state >> 10) % below;
  };
  Setting setting;
  if (files == 0) return setting;
  constexpr DWORD no_delete = FILE_SHARE_READ | FILE_SHARE_WRITE;
  constexpr DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (simulated) {
    setting.refuse_posix = next(3) == 0;
    for (std::uint32_t h = 0, n = next(4); h < n; ++h) {
      // Let go well within the waits of whichever thread meets it first.
      setting.holders.push_back(
          {next(static_cast<std::uint32_t>(files)), next(2) == 0 ? no_delete : all,
           std::uint64_t{20} + next(900)});
    }
  }
  // Two entries that never let go would make the refusal depend on which is met first, and
  // so would one beside a walk that runs out of handles.
  const bool never = simulated ? next(4) == 0 : seed == 0;
  if (never && limit != Limit::very_tight) {
    setting.holders.push_back({next(static_cast<std::uint32_t>(files)), no_delete, {}});
  }
  return setting;
}

struct Outcome {
  bool ok = true;
  std::string error;  // the code, or the message of a failure of the program's own
  std::string entry;  // the path of the entry that refused
  std::string below;  // that path below the tree's top, with '\\' between names
  std::vector<std::u16string> left;
  bool beside_kept = true;
};

std::string describe(const SysError& error) {
  return error.is_os() ? std::to_string(error.code()) : std::string(error.message());
}

bool is_shortage(const std::string& error) {
  return error == std::to_string(ERROR_NO_SYSTEM_RESOURCES);
}

Outcome run(std::uint32_t seed, Limit limit, engine::DeleteOptions options) {
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
  // Every run starts with every thread's clock at 0.
  winsim::reset();
#endif
  windows_dir::reset_reparse_attribute_for_tests();
  Outcome outcome;
  test::WinTree root;
  root.file(u"beside");
  {
    test::RandomWinTree tree(root.path(u"target"), seed, entries);
    const Setting setting = setting_of(seed, tree.files().size(), limit);
    std::vector<HANDLE> held;
    for (const Setting::Holder& holder : setting.holders) {
      const std::u16string path = tree.top() + u"\\" + tree.files()[holder.file];
      const HANDLE handle = CreateFileW(win32_units(path), GENERIC_READ, holder.share, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle == INVALID_HANDLE_VALUE) continue;  // held twice without sharing
      held.push_back(handle);
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
      if (holder.release) winsim::close_at(handle, *holder.release);
#endif
    }
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
    if (setting.refuse_posix) winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
    const std::size_t base = winsim::open_handle_count();
    if (limit == Limit::tight) {
      winsim::limit_handles(base + tree.depth() + 3, STATUS_INSUFFICIENT_RESOURCES);
    } else if (limit == Limit::very_tight) {
      winsim::limit_handles(base + 3, STATUS_INSUFFICIENT_RESOURCES);
    }
#endif
    const RemovalStatus removed =
        windows_delete::remove_tree(Path(wtf8_from_units(tree.top())), options);
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
    winsim::limit_handles(0, STATUS_SUCCESS);
#endif
    // A holder that has let go already is closed again to no effect.
    for (HANDLE handle : held) CloseHandle(handle);
    if (!removed.ok()) {
      outcome.ok = false;
      outcome.error = describe(removed.error().error);
      const std::string top = wtf8_from_units(tree.top());
      outcome.entry = std::string(removed.error().entry.bytes());
      outcome.below = outcome.entry.substr(std::min(outcome.entry.size(), top.size() + 1));
    }
    outcome.left = tree.left();
  }
  outcome.beside_kept =
      GetFileAttributesW(win32_units(root.path(u"beside"))) != INVALID_FILE_ATTRIBUTES;
  return outcome;
}

class RemoveTreeThreads : public test::WindowsTest {};

TEST_F(RemoveTreeThreads, EndsAsOneThreadDoes) {
  std::vector<Limit> limits{Limit::none};
  if (simulated) limits = {Limit::none, Limit::tight, Limit::very_tight};
  const windows_delete::HelpersTook before = windows_delete::helpers_took();
  std::uint32_t short_of_handles = 0;
  for (std::uint32_t seed = 0; seed < seeds; ++seed) {
    for (Limit limit : limits) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << limit_name(limit));
      const Outcome alone = run(seed, limit, engine::DeleteOptions{1});
      if (alone.ok) {
        EXPECT_EQ(alone.left, std::vector<std::u16string>{});
      }
      if (limit == Limit::very_tight && is_shortage(alone.error)) ++short_of_handles;
      for (unsigned threads : {2u, 4u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const bool eager = (seed + threads) % 2 == 0;
        const Outcome shared = run(seed, limit, engine::DeleteOptions{threads, eager});
        EXPECT_EQ(shared.ok, alone.ok);
        EXPECT_EQ(shared.error, alone.error);
        EXPECT_EQ(shared.entry, alone.entry);
        EXPECT_TRUE(shared.beside_kept);
        if (shared.ok) {
          EXPECT_EQ(shared.left, std::vector<std::u16string>{});
        } else {
          // The entry that refused is still there, and so is the tree's top.
          ASSERT_FALSE(shared.left.empty());
          EXPECT_EQ(shared.left.front(), u"");
          bool found = false;
          for (const std::u16string& entry : shared.left) {
            found = found || wtf8_from_units(entry) == shared.below;
          }
          EXPECT_TRUE(found) << shared.below;
        }
        if (HasFailure()) return;
      }
    }
  }
  // Else the tight limit does not show what it is there for: a tree too shallow to need
  // more handles than it leaves gets through.
  if (simulated) {
    EXPECT_GT(short_of_handles, seeds / 2);
  }
  const windows_delete::HelpersTook after = windows_delete::helpers_took();
  EXPECT_GT(after.dirs, before.dirs);
  EXPECT_GT(after.file_shares, before.file_shares);
}

}  // namespace
}  // namespace ts

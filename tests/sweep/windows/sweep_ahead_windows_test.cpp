// The sweep with listings read ahead on helper threads, against the walk alone, over
// seeded random trees: projects with targets, projects nested in targets and beside them,
// targets without a manifest, a directory named as the manifest, names beyond ASCII and
// wide directories. Every setting of listers and window must give the walk alone's lines
// in its order, its end and what remains, byte for byte. On the simulated layer also
// while directories are moved in and out of the tree as targets are announced, and with
// handles so few that a helper cannot open what it would read ahead.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <thread>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/read_ahead_choice.h"
#include "support/win_tree.h"
#include "sweep/engine/read_ahead.h"
#include "sweep/fs.h"
#include "sweep/sweep.h"
#include "sweep/windows/listing_ahead_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
#include "winsim/core.h"
#include "winsim/fs.h"
#endif

namespace ts {
namespace {

using engine::ReadAheadSettings;

struct Entry {
  std::u16string path;  // relative to the tree's root
  bool dir;
};

// Names the walk must carry intact: accents, CJK, a character beyond the BMP (a surrogate
// pair), and forms of the rule's names that are not them.
const std::u16string plain_names[] = {
    u"src", u"lib", u"caf\u00e9", u"\u65e5\u672c\u8a9e", u"\xD83D\xDE00-emoji",
    u"Target", u"TARGET", u"cargo.toml", u"with space", u"...", u".cargo", u"deps"};

class TreeMaker {
 public:
  explicit TreeMaker(std::uint32_t seed) : random_(seed) {}

  std::vector<Entry> make() {
    level(u"", 0);
    return std::move(entries_);
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::u16string name(std::size_t i) {
    return plain_names[pick(std::size(plain_names))] + u"-" +
           units_from_wtf8(std::to_string(i));
  }

  void dir(const std::u16string& path) { entries_.push_back({path, true}); }
  void file(const std::u16string& path) { entries_.push_back({path, false}); }

  static std::u16string join(const std::u16string& parent, const std::u16string& name) {
    return parent.empty() ? name : parent + u"\\" + name;
  }

  // A project's build output: files, a sub-directory, and sometimes a project inside it,
  // which goes with it unannounced.
  void target(const std::u16string& at, std::size_t depth) {
    dir(at);
    file(join(at, u"out.bin"));
    dir(join(at, u"debug"));
    file(join(at, u"debug\\app.exe"));
    if (pick(3) == 0 && depth < 5) {
      const std::u16string inner = join(at, u"debug\\inner");
      dir(inner);
      file(join(inner, u"Cargo.toml"));
      target(join(inner, u"target"), depth + 2);
    }
  }

  void level(const std::u16string& at, std::size_t depth) {
    if (entries_.size() > 600) return;
    const bool wide = depth == 1 && pick(6) == 0;
    const std::size_t count = wide ? 40 + pick(40) : pick(depth < 2 ? 7 : 5);
    for (std::size_t i = 0; i < count; ++i) {
      const std::u16string child = join(at, name(i));
      if (wide) {
        dir(child);
        if (pick(4) == 0) file(join(child, u"Cargo.toml"));
        continue;
      }
      switch (depth >= 4 ? pick(2) : pick(10)) {
        case 0:
          file(child);
          break;
        case 1:
          dir(child);
          break;
        case 2:
        case 3:
          // A project: its manifest, its target, and more below, nested projects too.
          // The manifest listed before its target, or after.
          dir(child);
          if (const bool first = pick(2) == 0; first) {
            file(join(child, u"Cargo.toml"));
            target(join(child, u"target"), depth + 1);
          } else {
            target(join(child, u"target"), depth + 1);
            file(join(child, u"Cargo.toml"));
          }
          level(child, depth + 1);
          break;
        case 4:
          // A target with no manifest beside it: walked into like any directory.
          dir(child);
          dir(join(child, u"target"));
          level(join(child, u"target"), depth + 2);
          break;
        case 5:
          // A directory named as the manifest makes a project and is never walked.
          dir(child);
          dir(join(child, u"Cargo.toml"));
          target(join(child, u"target"), depth + 1);
          break;
        default:
          dir(child);
          level(child, depth + 1);
          break;
      }
    }
  }

  std::mt19937 random_;
  std::vector<Entry> entries_;
};

std::string wtf8(const std::u16string& units) { return wtf8_from_units(units); }

// What a sweep of a tree did: its lines, its end, what remained.
struct Outcome {
  std::vector<std::string> lines;  // relative to the root
  std::string end;
  std::vector<std::string> remains;
};

// Everything below dir, relative to root, sorted.
void list_tree(const std::u16string& dir, const std::u16string& relative,
               std::vector<std::string>& out) {
#ifdef TARGETSWEEP_SIMULATED_WINDOWS
  for (const std::u16string& name : winsim::children(dir)) {
    const std::u16string child = dir + u"\\" + name;
    const std::u16string child_relative = relative + u"\\" + name;
    const bool is_dir = (winsim::attributes_of(child) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.push_back(wtf8(child_relative) + (is_dir ? "\\" : ""));
    if (is_dir) list_tree(child, child_relative, out);
  }
#else
  WIN32_FIND_DATAW found{};
  const std::u16string pattern = u"\\\\?\\" + dir + u"\\*";
  const HANDLE find = FindFirstFileW(win32_units(pattern), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::u16string name(program_units(found.cFileName));
    if (name == u"." || name == u"..") continue;
    const std::u16string child_relative = relative + u"\\" + name;
    const bool is_dir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.push_back(wtf8(child_relative) + (is_dir ? "\\" : ""));
    if (is_dir) list_tree(dir + u"\\" + name, child_relative, out);
  } while (FindNextFileW(find, &found));
  FindClose(find);
#endif
}

class RecordingAnnouncer final : public Announcer {
 public:
  explicit RecordingAnnouncer(std::string root) : root_(std::move(root)) {}
  bool announce(const Path& dir) override {
    std::string line(dir.bytes());
    if (line.starts_with(root_)) line = line.substr(root_.size());
    lines.push_back(line);
    if (on_announce) on_announce(lines.size());
    return true;
  }
  std::vector<std::string> lines;
  std::function<void(std::size_t)> on_announce;

 private:
  std::string root_;
};

std::string end_of(const SweepResult& result) {
  return std::visit(
      [](const auto& end) -> std::string {
        using End = std::decay_t<decltype(end)>;
        if constexpr (std::is_same_v<End, SweepDone>) {
          return "done";
        } else if constexpr (std::is_same_v<End, AnnouncementFailed>) {
          return "announcement failed";
        } else if constexpr (std::is_same_v<End, RemovalError>) {
          return "removal failed";
        } else {
          return "shortage";
        }
      },
      result);
}

// One sweep of a fresh copy of the tree at root, read ahead so or not at all.
Outcome sweep_once(const std::u16string& root, const std::optional<ReadAheadSettings>& settings,
                   const std::function<void(std::size_t)>& on_announce = {}) {
  Outcome outcome;
  {
    const test::ReadAheadChoice choice(settings);
    RecordingAnnouncer out(wtf8(root));
    out.on_announce = on_announce;
    outcome.end = end_of(sweep(Path(wtf8(root)), out));
    outcome.lines = std::move(out.lines);
  }
  list_tree(root, u"", outcome.remains);
  std::sort(outcome.remains.begin(), outcome.remains.end());
  return outcome;
}

// What one sorted list holds that the other does not, for a failure's message.
std::string only_in(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> left;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(left));
  std::string text;
  for (const std::string& line : left) text += "\n  " + line;
  return text;
}

void expect_same(const Outcome& alone, const Outcome& ahead) {
  EXPECT_EQ(ahead.end, alone.end);
  EXPECT_EQ(ahead.lines, alone.lines);
  EXPECT_EQ(ahead.remains, alone.remains)
      << "only read ahead:" << only_in(ahead.remains, alone.remains)
      << "\nonly alone:" << only_in(alone.remains, ahead.remains);
}

// Settings that read ahead from the first listing on, whatever the load; or, every
// other stretch of busy_period listings, let the walk list alone, as on a busy machine;
// or that start helpers and pause them by what the listings hold, as the process does.
ReadAheadSettings reading(unsigned listers, std::size_t window, bool takes_over = false,
                          std::size_t busy_period = 0, bool contents_counted = false) {
  ReadAheadSettings settings{listers, window};
  settings.takes_over = takes_over;
  settings.busy_period = busy_period;
  settings.contents_counted = contents_counted;
  return settings;
}

const ReadAheadSettings every_setting[] = {
    reading(1, 1),         reading(1, 8),        reading(2, 2),
    reading(2, 16),        reading(4, 4),        reading(4, 64),
    reading(4, 16, true),  reading(2, 8, false, 5), reading(4, 128, false, 0, true)};

class SweepAheadWindows : public test::WindowsTest {};

#ifdef TARGETSWEEP_SIMULATED_WINDOWS

// A copy of the tree at a root of its own on the simulated disk.
std::u16string place(const std::vector<Entry>& tree, const std::u16string& root) {
  winsim::add_dir(root);
  for (const Entry& entry : tree) {
    if (entry.dir) {
      winsim::add_dir(root + u"\\" + entry.path);
    } else {
      winsim::add_file(root + u"\\" + entry.path);
    }
  }
  return root;
}

constexpr std::uint32_t seeds = 12;

TEST_F(SweepAheadWindows, SameLinesOrderEndAndTreeAsTheWalkAlone) {
  std::uint64_t helper_listings = 0;
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    const std::vector<Entry> tree = TreeMaker(seed).make();
    const std::u16string tag = units_from_wtf8(std::to_string(seed));
    const Outcome alone = sweep_once(place(tree, u"C:\\alone" + tag), std::nullopt);
    ASSERT_EQ(alone.end, "done");
    for (std::size_t s = 0; s < std::size(every_setting); ++s) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", setting " << s);
      const std::u16string root = u"C:\\ahead" + tag + u"-" + units_from_wtf8(std::to_string(s));
      const std::uint64_t before = WindowsReadAhead::listed_by_helpers();
      expect_same(alone, sweep_once(place(tree, root), every_setting[s]));
      helper_listings += WindowsReadAhead::listed_by_helpers() - before;
    }
  }
  // Not the walk alone under another name: helpers listed a good share of the trees.
  EXPECT_GT(helper_listings, seeds * std::size(every_setting) * 10);
}

// As targets are announced, directories of the tree are moved to other names in it or
// out of it, the same ones at the same announcements in every run: what a helper read
// before a move must not lead the walk anywhere the walk alone would not go. A directory
// named as the manifest or the output is never moved: its parent's decision would then
// hang on whether its listing came before the move, with or without reading ahead.
TEST_F(SweepAheadWindows, SameWhileDirectoriesMoveAsTargetsAreAnnounced) {
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    const std::vector<Entry> tree = TreeMaker(seed).make();
    std::vector<std::u16string> dirs;
    for (const Entry& entry : tree) {
      const std::u16string_view name =
          std::u16string_view(entry.path).substr(entry.path.rfind(u'\\') + 1);
      if (entry.dir && name != u"Cargo.toml" && name != u"target") dirs.push_back(entry.path);
    }
    const std::u16string tag = units_from_wtf8(std::to_string(seed));
    const auto mover = [&](const std::u16string& root) {
      return [&dirs, root, seed](std::size_t announced) {
        std::mt19937 random(seed * 7919 + static_cast<std::uint32_t>(announced));
        for (int i = 0; i < 2; ++i) {
          const std::u16string& from = dirs[random() % dirs.size()];
          const std::u16string to_name =
              u"moved-" + units_from_wtf8(std::to_string(announced * 2 + i));
          const std::u16string source = root + u"\\" + from;
          if (!winsim::exists(source)) continue;
          // Within the tree, near its root where the walk may yet come, or out of it.
          const std::u16string dest =
              random() % 2 == 0 ? root + u"\\" + to_name : root + u"-away-" + to_name;
          if (dest.starts_with(source + u"\\")) continue;
          winsim::move_entry(source, dest);
        }
      };
    };
    const std::u16string alone_root = place(tree, u"C:\\alone" + tag);
    const Outcome alone = sweep_once(alone_root, std::nullopt, mover(alone_root));
    for (std::size_t s = 0; s < std::size(every_setting); ++s) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", setting " << s);
      const std::u16string root = u"C:\\ahead" + tag + u"-" + units_from_wtf8(std::to_string(s));
      expect_same(alone, sweep_once(place(tree, root), every_setting[s], mover(root)));
    }
  }
}

// Handles so few that the walk alone just finishes, and beyond that only the most that
// reading ahead may hold (two for each listing of the window and for each lister, and
// the parent each lister lists below): helpers are refused opens as the walk meets its
// peaks, and what they could not open the walk lists itself. Whatever they hold beyond
// that bound, or a shortage a helper met and handed on, ends the run otherwise.
TEST_F(SweepAheadWindows, SameWithHandlesTight) {
  const auto run = [](const std::vector<Entry>& tree, std::size_t most,
                      const std::optional<ReadAheadSettings>& settings) {
    const std::u16string root = place(tree, u"C:\\tight");
    winsim::limit_handles(winsim::open_handle_count() + most, STATUS_INSUFFICIENT_RESOURCES);
    Outcome outcome = sweep_once(root, settings);
    winsim::limit_handles(0, 0);
    winsim::remove_entry(root);
    return outcome;
  };
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    const std::vector<Entry> tree = TreeMaker(seed).make();
    std::size_t need = 1;
    Outcome alone = run(tree, need, std::nullopt);
    while (alone.end != "done" && need < 64) alone = run(tree, ++need, std::nullopt);
    ASSERT_EQ(alone.end, "done") << "seed " << seed;
    for (std::size_t s = 0; s < std::size(every_setting); ++s) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", setting " << s);
      const ReadAheadSettings& settings = every_setting[s];
      const std::size_t bound = 2 * (settings.window + settings.listers) + settings.listers;
      expect_same(alone, run(tree, need + bound, settings));
    }
  }
}

// A wide root of projects, some of them cloud placeholders that only their provider
// holds. The first open of one project's name meets a shortage of handles: where a helper
// met it, the walk opens the name again itself and the run ends as the walk alone's
// does; where the walk came first, the run stops for it. A placeholder is never opened
// ahead: nothing is fetched from the cloud.
TEST_F(SweepAheadWindows, AShortageAHelperMetIsTheWalksToMeetAgain) {
  std::vector<Entry> tree;
  for (int i = 0; i < 40; ++i) {
    const std::u16string project = u"p-" + units_from_wtf8(std::to_string(i));
    tree.push_back({project, true});
    tree.push_back({project + u"\\Cargo.toml", false});
    tree.push_back({project + u"\\target", true});
    tree.push_back({project + u"\\target\\out.bin", false});
    tree.push_back({project + u"\\src", true});
    tree.push_back({project + u"\\src\\deep", true});
    tree.push_back({project + u"\\src\\deep\\main.rs", false});
  }
  const auto run = [&](const std::optional<ReadAheadSettings>& settings, bool fault) {
    const std::u16string root = place(tree, u"C:\\wide");
    for (const int i : {5, 17, 33}) {
      winsim::make_cloud_placeholder(root + u"\\p-" + units_from_wtf8(std::to_string(i)) +
                                         u"\\src",
                                     FILE_ATTRIBUTE_RECALL_ON_OPEN);
    }
    if (fault) {
      winsim::inject(winsim::Fault{"NtCreateFile", 1, 1, u"p-20", 0,
                                   STATUS_INSUFFICIENT_RESOURCES});
    }
    const std::size_t fetched = winsim::cloud_fetch_count();
    // Each announcement waits a little, as on a slow terminal: helpers get ahead.
    Outcome outcome = sweep_once(root, settings, [](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(winsim::cloud_fetch_count(), fetched);
    winsim::remove_entry(root);
    return outcome;
  };
  const Outcome alone = run(std::nullopt, false);
  ASSERT_EQ(alone.end, "done");
  EXPECT_EQ(alone.lines.size(), 40u);
  std::size_t retried = 0;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t s = 0; s < std::size(every_setting); ++s) {
      SCOPED_TRACE(testing::Message() << "setting " << s);
      const Outcome ahead = run(every_setting[s], true);
      if (ahead.end == "shortage") continue;
      ++retried;
      expect_same(alone, ahead);
    }
  }
  // Helpers reach the name first often enough that a run where none ever did shows them
  // not reading ahead, or a shortage of theirs ending the run.
  EXPECT_GT(retried, std::size(every_setting));
}

#else

// Under Wine: the same trees made through Win32, fewer of them, nothing moved.
TEST_F(SweepAheadWindows, SameLinesOrderEndAndTreeAsTheWalkAlone) {
  std::uint64_t helper_listings = 0;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const std::vector<Entry> tree = TreeMaker(seed).make();
    const auto run = [&](const std::optional<ReadAheadSettings>& settings) {
      test::WinTree made;
      for (const Entry& entry : tree) {
        if (entry.dir) {
          made.dir(entry.path);
        } else {
          made.file(entry.path);
        }
      }
      return sweep_once(made.root(), settings);
    };
    const Outcome alone = run(std::nullopt);
    ASSERT_EQ(alone.end, "done");
    for (const std::size_t s : {std::size_t{0}, std::size_t{3}, std::size_t{5}, std::size_t{6}}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", setting " << s);
      const std::uint64_t before = WindowsReadAhead::listed_by_helpers();
      expect_same(alone, run(every_setting[s]));
      helper_listings += WindowsReadAhead::listed_by_helpers() - before;
    }
  }
  EXPECT_GT(helper_listings, 4u * 4 * 10);
}

#endif

}  // namespace
}  // namespace ts

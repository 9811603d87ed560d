// What the Windows code costs in calls to the system, per entry, on the simulated layer,
// which logs every call: per file and per directory a deletion removes, in the POSIX pass
// and in the classic one, and per directory a walk lists. Each figure is the difference
// between two trees that differ only in the number of such entries, so the fixed cost of
// a removal or a walk drops out; the trees are big enough that a call more per entry
// shows as a whole one. The bounds are the fewest calls that keep every guarantee, and an
// extra call per entry fails them.

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/read_ahead_choice.h"
#include "support/win_tree.h"
#include "sweep/engine/read_ahead.h"
#include "sweep/fs.h"
#include "sweep/sweep.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"
#include "winsim/core.h"
#include "winsim/fs.h"

namespace ts {
namespace {

// Every call of the layer that reaches the system (a kernel call, or a request to
// Wine's server); what runs in the caller's process alone, such as the mapping of a
// status to an error code, is left out.
constexpr std::string_view system_calls[] = {
    "CreateFileW",
    "NtCreateFile",
    "CloseHandle",
    "DuplicateHandle",
    "GetFileInformationByHandle",
    "GetFileInformationByHandleEx",
    "GetFinalPathNameByHandleW",
    "SetFileInformationByHandle",
    "NtSetInformationFile",
    "SwitchToThread",
    "Sleep",
    "CreateDirectoryW",
    "RemoveDirectoryW",
    "DeleteFileW",
    "GetFileAttributesW",
};

std::size_t system_call_count() {
  std::size_t n = 0;
  for (std::string_view function : system_calls) n += winsim::call_count(function);
  return n;
}

// A tree below top: `dirs` directories side by side, each holding `files` files, with
// names as long as a build's outputs tend to have.
void add_tree(const std::u16string& top, std::size_t dirs, std::size_t files) {
  winsim::add_dir(top);
  for (std::size_t d = 0; d < dirs; ++d) {
    const std::u16string dir = top + u"\\dir-" + units_from_wtf8(std::to_string(d));
    winsim::add_dir(dir);
    for (std::size_t f = 0; f < files; ++f) {
      winsim::add_file(dir + u"\\lib-0123456789abcdef-" + units_from_wtf8(std::to_string(f)) +
                       u".rlib");
    }
  }
}

class Silent final : public Announcer {
 public:
  bool announce(const Path&) override { return true; }
};

SweepResult sweep_silently(std::string_view root) {
  Silent out;
  return sweep(Path(root), out);
}

enum class Volume { posix, classic };

// The system calls of a sweep whose one target holds the tree of that shape. On a volume
// that refuses POSIX deletion, a target swept before has taught the process so, as all
// but the first target of a run find it.
std::size_t removal_calls(Volume volume, std::size_t dirs, std::size_t files) {
  winsim::reset();
  windows_dir::reset_reparse_attribute_for_tests();
  if (volume == Volume::classic) {
    winsim::refuse_posix_delete(u"C:", STATUS_INVALID_PARAMETER);
    winsim::add_file(u"C:\\first\\Cargo.toml");
    winsim::add_file(u"C:\\first\\target\\x");
    EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep_silently("C:\\first")));
  }
  winsim::add_file(u"C:\\p\\Cargo.toml");
  add_tree(u"C:\\p\\target", dirs, files);
  const std::size_t before = system_call_count();
  const std::size_t passes_before = winsim::call_count("DuplicateHandle");
  EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep_silently("C:\\p")));
  EXPECT_FALSE(winsim::exists(u"C:\\p\\target"));
  // One pass over the tree, in the mode the volume serves.
  EXPECT_EQ(winsim::call_count("DuplicateHandle") - passes_before, 1u);
  return system_call_count() - before;
}

// The system calls of sweeping a root that holds the tree of that shape and no project.
// The walk's own calls: a listing read ahead that the walk takes over from a helper is
// made twice, which is what threads cost, not what an entry does.
std::size_t walk_calls(std::size_t dirs, std::size_t files) {
  winsim::reset();
  add_tree(u"C:\\r", dirs, files);
  const test::ReadAheadChoice walk_alone(std::nullopt);
  const std::size_t before = system_call_count();
  EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep_silently("C:\\r")));
  return system_call_count() - before;
}

double per_entry(std::size_t more, std::size_t fewer, std::size_t entries) {
  return (static_cast<double>(more) - static_cast<double>(fewer)) / static_cast<double>(entries);
}

class CallCounts : public test::WindowsTest {};

// Per file: the open relative to the directory's handle, the disposition and the close,
// and a share of the directory's reads. The classic pass keeps the name until its last
// handle closes, so it opens the name once more to see it gone.
TEST_F(CallCounts, PerDeletedFile) {
  struct Shape {
    Volume volume;
    std::size_t files;
    double floor;
  };
  const Shape shapes[] = {
      {Volume::posix, 400, 3},   {Volume::posix, 2000, 3},
      {Volume::classic, 400, 4}, {Volume::classic, 2000, 4},
  };
  for (const Shape& shape : shapes) {
    const char* name = shape.volume == Volume::posix ? "POSIX" : "classic";
    SCOPED_TRACE(testing::Message() << name << " pass, " << shape.files << " files");
    const double calls = per_entry(removal_calls(shape.volume, 1, 2 * shape.files),
                                   removal_calls(shape.volume, 1, shape.files), shape.files);
    std::cout << "[ figures  ] " << name << " pass: " << calls << " calls per deleted file\n";
    EXPECT_GE(calls, shape.floor);
    EXPECT_LE(calls, shape.floor + 0.05);
  }
}

// Per directory: its open, its listing (a read that finds its entries, one that finds
// their end), its disposition and its close; and what its files cost, as above.
TEST_F(CallCounts, PerDeletedDirectory) {
  struct Shape {
    Volume volume;
    std::size_t dirs;
    std::size_t files;
    double floor;
  };
  const Shape shapes[] = {
      {Volume::posix, 300, 0, 5},   {Volume::posix, 300, 3, 5 + 3 * 3},
      {Volume::classic, 300, 0, 5}, {Volume::classic, 300, 3, 5 + 3 * 4},
  };
  for (const Shape& shape : shapes) {
    const char* name = shape.volume == Volume::posix ? "POSIX" : "classic";
    SCOPED_TRACE(testing::Message() << name << " pass, " << shape.dirs << " directories of "
                                    << shape.files << " files");
    const double calls = per_entry(removal_calls(shape.volume, 2 * shape.dirs, shape.files),
                                   removal_calls(shape.volume, shape.dirs, shape.files),
                                   shape.dirs);
    std::cout << "[ figures  ] " << name << " pass: " << calls
              << " calls per deleted directory of " << shape.files << " files\n";
    EXPECT_GE(calls, shape.floor);
    EXPECT_LE(calls, shape.floor + 0.05);
  }
}

// Per directory the walk lists: its open relative to its parent, the check that it is
// still a real directory, a read per 64 KiB of records and the one that finds their end,
// and its close. Files cost the walk nothing but their share of a read.
TEST_F(CallCounts, PerWalkedDirectory) {
  struct Shape {
    std::size_t dirs;
    std::size_t files;
    double floor;
  };
  const Shape shapes[] = {{500, 0, 5}, {500, 4, 5}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.dirs << " directories of " << shape.files
                                    << " files");
    const double calls =
        per_entry(walk_calls(2 * shape.dirs, shape.files), walk_calls(shape.dirs, shape.files),
                  shape.dirs);
    std::cout << "[ figures  ] walk: " << calls << " calls per listed directory of "
              << shape.files << " files\n";
    EXPECT_GE(calls, shape.floor);
    EXPECT_LE(calls, shape.floor + 0.05);
  }
  // A big directory is read in 64 KiB batches: about 500 records of these names each.
  const double per_file = per_entry(walk_calls(1, 4000), walk_calls(1, 2000), 2000);
  std::cout << "[ figures  ] walk: " << per_file << " calls per listed file\n";
  EXPECT_LE(per_file, 0.005);
}

}  // namespace
}  // namespace ts

// The sweep's deletion while something else in the system holds part of a target for a
// while, on real directories made with the Win32 API: a directory inside the target held
// open with every kind of sharing, and a file mapped as a program's image. The hold is a
// handle or a mapping of this process, let go by a thread of its own at a chosen time;
// to the system it is what another process's would be. Real threads and real time, so
// these run on a real system and under Wine only; the simulated layer's tests cover the
// same waits on its own clock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "support/win_tree.h"
#include "sweep/sweep.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"

namespace ts {
namespace {

using test::WinTree;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Announced final : public Announcer {
 public:
  bool announce(const Path& dir) override {
    lines.emplace_back(dir.bytes());
    return true;
  }
  std::vector<std::string> lines;
};

std::u16string extended(const std::u16string& path) { return u"\\\\?\\" + path; }

bool exists(const std::u16string& path) {
  return GetFileAttributesW(win32_units(extended(path))) != INVALID_FILE_ATTRIBUTES;
}

// Runs `let_go` on a thread of its own after `ms` milliseconds; joined at the end of the
// scope.
class LetGoLater {
 public:
  LetGoLater(int ms, std::function<void()> let_go)
      : thread_([ms, let_go = std::move(let_go)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          let_go();
        }) {}
  LetGoLater(const LetGoLater&) = delete;
  LetGoLater& operator=(const LetGoLater&) = delete;
  ~LetGoLater() { thread_.join(); }

 private:
  std::thread thread_;
};

struct Timed {
  SweepResult result;
  double seconds;
};

Timed sweep_tree(const std::u16string& root) {
  Announced out;
  const auto start = std::chrono::steady_clock::now();
  SweepResult result = sweep(Path(wtf8_from_units(root)), out);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return Timed{std::move(result), took.count()};
}

// The entry a failed removal named, or nothing.
std::string refused_entry(const SweepResult& result) {
  const auto* failed = std::get_if<RemovalError>(&result);
  return failed != nullptr ? std::string(failed->cause().entry.bytes()) : std::string();
}

std::string cause_text(const SweepResult& result) {
  const auto* failed = std::get_if<RemovalError>(&result);
  if (failed == nullptr) return {};
  const SysError& error = failed->cause().error;
  return error.is_os() ? "os error " + std::to_string(error.code()) : std::string(error.message());
}

class RemoveTreeHolders : public test::WindowsTest {};

// Another opener holds a directory inside the target with full sharing, so its deletion
// is accepted and its name (with the target's, which it keeps from being empty) stays
// while it is held, on systems that keep a name until every handle is closed (Wine). A
// hold of half a second is waited for and the target goes; one longer than the waits
// stops the sweep, naming the held directory. Where POSIX deletion takes names at once,
// both holds are no obstacle; where the classic disposition waits for the hold as a
// pending delete, the longer one stops the sweep at the directory it keeps from being
// empty.
TEST_F(RemoveTreeHolders, DirectoryHeldWithFullSharingIsWaitedFor) {
  for (const int hold_ms : {500, 3000}) {
    SCOPED_TRACE(hold_ms);
    WinTree tree;
    for (const char16_t* dir : {u"p", u"p\\target", u"p\\target\\deps", u"p\\target\\deps\\held"}) {
      tree.dir(dir);
    }
    for (const char16_t* file : {u"p\\Cargo.toml", u"p\\target\\deps\\lib.rlib"}) {
      tree.file(file);
    }
    const std::u16string held = tree.path(u"p\\target\\deps\\held");
    const HANDLE holder =
        CreateFileW(win32_units(extended(held)), FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    Timed run{SweepDone{}, 0};
    bool held_still_there = false;
    {
      const LetGoLater let_go(hold_ms, [holder] { CloseHandle(holder); });
      run = sweep_tree(tree.path(u""));
      held_still_there = exists(held);
    }
    const bool done = std::holds_alternative<SweepDone>(run.result);
    if (hold_ms < 1000) {
      EXPECT_TRUE(done) << cause_text(run.result) << " at " << refused_entry(run.result);
      EXPECT_FALSE(exists(tree.path(u"p\\target")));
    } else if (!done) {
      const std::string entry = refused_entry(run.result);
      const bool names_held = entry == wtf8_from_units(held);
      const bool names_a_parent = entry == wtf8_from_units(tree.path(u"p\\target\\deps")) ||
                                  entry == wtf8_from_units(tree.path(u"p\\target"));
      const std::string cause = cause_text(run.result);
      const bool not_empty = cause == "os error " + std::to_string(ERROR_DIR_NOT_EMPTY);
      EXPECT_TRUE(names_held ? !not_empty : names_a_parent && not_empty)
          << cause << " at " << entry;
      // Only after the waits for a holder, about two seconds.
      EXPECT_GT(run.seconds, 1.5);
      EXPECT_TRUE(held_still_there);
    }
    EXPECT_TRUE(exists(tree.path(u"p\\Cargo.toml")));
    // Whatever the hold kept goes now, with the tree.
    if (!done) {
      EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep_tree(tree.path(u"")).result));
    }
  }
}

// The image of this test program, copied into a target and mapped as an image, stands
// for a program running from the target (a test still exiting, a library a language
// server loaded). Mapped half a second, it is waited for and the target goes; mapped
// longer than the waits, the sweep stops and says that a running program holds the file.
TEST_F(RemoveTreeHolders, FileMappedAsAnImageIsWaitedFor) {
  std::u16string self(32768, u'\0');
  const DWORD self_size = GetModuleFileNameW(nullptr, win32_units(self.data()),
                                             static_cast<DWORD>(self.size()));
  ASSERT_GT(self_size, 0u);
  self.resize(self_size);
  for (const int mapped_ms : {500, 3000}) {
    SCOPED_TRACE(mapped_ms);
    WinTree tree;
    for (const char16_t* dir : {u"p", u"p\\target", u"p\\target\\debug"}) tree.dir(dir);
    tree.file(u"p\\Cargo.toml");
    const std::u16string exe = tree.path(u"p\\target\\debug\\app.exe");
    ASSERT_TRUE(CopyFileW(win32_units(self), win32_units(extended(exe)), TRUE)) << GetLastError();
    const HANDLE file = CreateFileW(win32_units(extended(exe)), GENERIC_READ | GENERIC_EXECUTE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    const HANDLE section =
        CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    CloseHandle(file);
    ASSERT_NE(section, nullptr) << GetLastError();
    void* const view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr) << GetLastError();
    Timed run{SweepDone{}, 0};
    {
      const LetGoLater let_go(mapped_ms, [view, section] {
        UnmapViewOfFile(view);
        CloseHandle(section);
      });
      run = sweep_tree(tree.path(u""));
    }
    const bool done = std::holds_alternative<SweepDone>(run.result);
    if (mapped_ms > 1000 && done) {
      GTEST_SKIP() << "this system deletes a file that is mapped as an image";
    }
    if (mapped_ms < 1000) {
      EXPECT_TRUE(done) << cause_text(run.result) << " at " << refused_entry(run.result);
      EXPECT_FALSE(exists(tree.path(u"p\\target")));
    } else {
      EXPECT_EQ(refused_entry(run.result), wtf8_from_units(exe));
      EXPECT_NE(cause_text(run.result).find("in use by a running program"), std::string::npos)
          << cause_text(run.result);
      EXPECT_GT(run.seconds, 1.5);
      EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep_tree(tree.path(u"")).result));
    }
    EXPECT_TRUE(exists(tree.path(u"p\\Cargo.toml")));
  }
}

}  // namespace
}  // namespace ts

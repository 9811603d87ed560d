// The simulated Win32 layer called from several threads at once, as the parallel Windows
// code calls it: each call takes effect as a whole, one after another, the call log and
// the faults count the calls in that order, no handle is lost or closed twice, and each
// thread's clock moves only with its own sleeps. Under ThreadSanitizer these tests also
// show that the layer's state is only ever touched under its lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/win_tree.h"
#include "sweep/windows/win32.h"
#include "winsim/core.h"
#include "winsim/fs.h"
#include "winsim/time.h"

namespace ts {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr unsigned thread_count = 8;

std::u16string units(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Starts one thread per body, all released at once, and waits for them.
void run_together(const std::vector<std::function<void()>>& bodies) {
  std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
  std::vector<std::thread> threads;
  for (const std::function<void()>& body : bodies) {
    threads.emplace_back([&start, &body] {
      start.arrive_and_wait();
      body();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The calls one thread made, by function, and the handles it was given.
struct Tally {
  unsigned thread = 0;
  std::map<std::string, std::size_t> calls;
  std::vector<HANDLE> handles;
  std::vector<std::string> failures;

  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what + " (error " + std::to_string(GetLastError()) + ")");
  }
  HANDLE create(std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = 0) {
    ++calls["CreateFileW"];
    const HANDLE h = CreateFileW(std::u16string(path).c_str(), access, share, nullptr,
                                 disposition, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
    return h;
  }
  HANDLE open_dir(std::u16string_view path) {
    return create(path, FILE_LIST_DIRECTORY, share_all, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS);
  }
  void close(HANDLE h) {
    ++calls["CloseHandle"];
    check(CloseHandle(h) != FALSE, "a close");
  }
  BOOL query(HANDLE dir, FILE_INFO_BY_HANDLE_CLASS info_class, void* buffer, DWORD size) {
    ++calls["GetFileInformationByHandleEx"];
    return GetFileInformationByHandleEx(dir, info_class, buffer, size);
  }
};

// The names of a directory's records in one buffer of either layout.
template <class Record>
std::vector<std::u16string> names_in(const unsigned char* buffer) {
  std::vector<std::u16string> names;
  for (std::size_t at = 0;;) {
    Record record;
    std::memcpy(&record, buffer + at, offsetof(Record, FileName));
    std::u16string name(record.FileNameLength / sizeof(char16_t), u'\0');
    std::memcpy(name.data(), buffer + at + offsetof(Record, FileName), record.FileNameLength);
    names.push_back(std::move(name));
    if (record.NextEntryOffset == 0) return names;
    at += record.NextEntryOffset;
  }
}

// A whole listing through a directory handle, a record buffer at a time.
std::vector<std::u16string> list(Tally& tally, HANDLE dir, FILE_INFO_BY_HANDLE_CLASS first,
                                 FILE_INFO_BY_HANDLE_CLASS next, DWORD size = 256) {
  const bool full = first == FileFullDirectoryRestartInfo;
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t));
  auto* const bytes = reinterpret_cast<unsigned char*>(buffer.data());
  std::vector<std::u16string> names;
  for (FILE_INFO_BY_HANDLE_CLASS info_class = first;; info_class = next) {
    if (!tally.query(dir, info_class, bytes, size)) {
      tally.check(GetLastError() == ERROR_NO_MORE_FILES, "the end of a listing");
      return names;
    }
    const std::vector<std::u16string> got =
        full ? names_in<FILE_FULL_DIR_INFO>(bytes) : names_in<FILE_ID_BOTH_DIR_INFO>(bytes);
    names.insert(names.end(), got.begin(), got.end());
  }
}

// Runs body(tally, t) for t from 0 on thread_count threads at once, each with a tally of
// its own, and returns the tallies.
std::vector<Tally> run_counted(const std::function<void(Tally&, unsigned)>& body) {
  std::vector<Tally> tallies(thread_count);
  std::vector<std::function<void()>> bodies;
  for (unsigned t = 0; t < thread_count; ++t) {
    bodies.push_back([&, t] {
      tallies[t].thread = winsim::thread_number();
      body(tallies[t], t);
    });
  }
  run_together(bodies);
  return tallies;
}

// Each thread's tally agrees with the log: the calls it counted are the log's calls with
// its number, and every logged call of these functions is one some thread counted.
void expect_log_matches(const std::vector<Tally>& tallies) {
  std::map<std::string, std::size_t> total;
  for (const Tally& tally : tallies) {
    SCOPED_TRACE(tally.thread);
    EXPECT_EQ(tally.failures, std::vector<std::string>{});
    for (const auto& [function, count] : tally.calls) {
      total[function] += count;
      const std::vector<winsim::Call> logged = winsim::calls(function);
      EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                              [&](const winsim::Call& c) { return c.thread == tally.thread; }),
                static_cast<std::ptrdiff_t>(count))
          << function;
    }
  }
  for (const auto& [function, count] : total) {
    EXPECT_EQ(winsim::call_count(function), count) << function;
  }
  // Handle values are never given out twice, so a handle two threads both got would be
  // one the table lost track of.
  std::set<HANDLE> distinct;
  std::size_t given = 0;
  for (const Tally& tally : tallies) {
    distinct.insert(tally.handles.begin(), tally.handles.end());
    given += tally.handles.size();
  }
  EXPECT_EQ(distinct.size(), given);
  std::set<unsigned> numbers;
  for (const Tally& tally : tallies) numbers.insert(tally.thread);
  EXPECT_EQ(numbers.size(), tallies.size());
}

class WinsimThreads : public test::WindowsTest {};

// A call added to the layer without taking its lock fails at its first use, as does a
// test control that reaches an area's state without it.
TEST_F(WinsimThreads, ACallWithoutTheLockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(winsim::enter("Unlocked"), "winsim::enter reached without the layer's lock");
  EXPECT_DEATH(winsim::require_lock("the file system"),
               "the file system reached without the layer's lock");
  const winsim::LayerLock lock;
  EXPECT_EQ(winsim::enter("Locked"), nullptr);
  EXPECT_EQ(winsim::call_count("Locked"), 1u);
}

// Threads each make, list and delete a directory of their own, by path and by handle, and
// files of their own in a directory they share, listing it while the others change it.
TEST_F(WinsimThreads, ThreadsWorkInTheirOwnAndASharedDirectory) {
  constexpr unsigned files = 12;
  winsim::add_dir(u"C:\\w\\shared");
  const std::vector<Tally> tallies = run_counted([&](Tally& tally, unsigned i) {
    const std::u16string own = u"C:\\w\\d" + units(std::to_string(i));
    ++tally.calls["CreateDirectoryW"];
    tally.check(CreateDirectoryW(own.c_str(), nullptr) != FALSE, "a directory made");
    std::vector<std::u16string> expected = {u".", u".."};
    std::set<std::u16string> shared_names;
    for (unsigned k = 0; k < files; ++k) {
      const std::u16string name = u"f" + units(std::to_string(k));
      expected.push_back(name);
      const HANDLE h = tally.create(own + u"\\" + name, GENERIC_WRITE, 0, CREATE_NEW);
      tally.check(h != INVALID_HANDLE_VALUE, "a file made");
      if (h != INVALID_HANDLE_VALUE) tally.close(h);
      const std::u16string shared = u"t" + units(std::to_string(i) + "_" + std::to_string(k));
      shared_names.insert(shared);
      const HANDLE s = tally.create(u"C:\\w\\shared\\" + shared, GENERIC_WRITE, 0, CREATE_NEW);
      tally.check(s != INVALID_HANDLE_VALUE, "a shared file made");
      if (s != INVALID_HANDLE_VALUE) tally.close(s);
    }

    const HANDLE shared_dir = tally.open_dir(u"C:\\w\\shared");
    tally.check(shared_dir != INVALID_HANDLE_VALUE, "the shared directory opened");
    if (shared_dir != INVALID_HANDLE_VALUE) {
      // Others add and delete meanwhile: no name twice, and all of this thread's there.
      const std::vector<std::u16string> seen =
          list(tally, shared_dir, FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInfo);
      const std::set<std::u16string> distinct(seen.begin(), seen.end());
      tally.check(distinct.size() == seen.size(), "a shared listing without repeats");
      tally.check(std::includes(distinct.begin(), distinct.end(), shared_names.begin(),
                                shared_names.end()),
                  "a shared listing with this thread's files");
      tally.close(shared_dir);
    }

    const HANDLE dir = tally.open_dir(own);
    tally.check(dir != INVALID_HANDLE_VALUE, "its directory opened");
    if (dir == INVALID_HANDLE_VALUE) return;
    tally.check(list(tally, dir, FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInfo) ==
                    expected,
                "its own listing");
    for (unsigned k = 0; k < files; ++k) {
      std::u16string name = u"f" + units(std::to_string(k));
      if (k % 2 == 0) {
        ++tally.calls["DeleteFileW"];
        tally.check(DeleteFileW((own + u"\\" + name).c_str()) != FALSE, "a delete by path");
        continue;
      }
      // The POSIX deletion through a handle opened relative to the directory's.
      UNICODE_STRING relative{static_cast<USHORT>(name.size() * 2),
                              static_cast<USHORT>(name.size() * 2), name.data()};
      OBJECT_ATTRIBUTES attributes{sizeof attributes, dir, &relative, 0, nullptr, nullptr};
      IO_STATUS_BLOCK io{};
      HANDLE file = nullptr;
      ++tally.calls["NtCreateFile"];
      const NTSTATUS opened =
          NtCreateFile(&file, DELETE | SYNCHRONIZE, &attributes, &io, nullptr, 0, share_all,
                       FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, 0);
      tally.check(opened == STATUS_SUCCESS, "a relative open");
      if (opened != STATUS_SUCCESS) continue;
      tally.handles.push_back(file);
      FILE_DISPOSITION_INFO_EX info{FILE_DISPOSITION_FLAG_DELETE |
                                    FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
      ++tally.calls["SetFileInformationByHandle"];
      tally.check(SetFileInformationByHandle(file, FileDispositionInfoEx, &info, sizeof info) !=
                      FALSE,
                  "a POSIX disposition");
      tally.close(file);
    }
    tally.check(list(tally, dir, FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInfo) ==
                    std::vector<std::u16string>{u".", u".."},
                "its emptied listing");
    tally.close(dir);
    ++tally.calls["RemoveDirectoryW"];
    tally.check(RemoveDirectoryW(own.c_str()) != FALSE, "its directory removed");
    for (const std::u16string& shared : shared_names) {
      ++tally.calls["DeleteFileW"];
      tally.check(DeleteFileW((u"C:\\w\\shared\\" + shared).c_str()) != FALSE,
                  "a shared file deleted");
    }
  });
  expect_log_matches(tallies);
  EXPECT_EQ(winsim::children(u"C:\\w"), std::vector<std::u16string>{u"shared"});
  EXPECT_EQ(winsim::children(u"C:\\w\\shared"), std::vector<std::u16string>{});
  EXPECT_EQ(winsim::open_handle_count(), 0u);
}

// Every thread makes the same new name at once, deletes it at once, and opens an existing
// file without sharing at once: in each round exactly one wins, and each loser's own last
// error says why, although the winner's call set its last error meanwhile.
TEST_F(WinsimThreads, OneOfManyThreadsWinsEachName) {
  constexpr unsigned rounds = 40;
  winsim::add_dir(u"C:\\race");
  winsim::add_file(u"C:\\race\\kept");
  struct Outcome {
    bool won = false;
    DWORD error = 0;
  };
  enum Phase { make, remove, hold, phases };
  // outcome[round][phase][thread]
  std::vector<Outcome> outcome(rounds * phases * thread_count);
  const auto at = [&](unsigned round, Phase phase, unsigned thread) -> Outcome& {
    return outcome[(round * phases + phase) * thread_count + thread];
  };
  std::barrier step(thread_count);
  const std::vector<Tally> tallies = run_counted([&](Tally& tally, unsigned t) {
    for (unsigned round = 0; round < rounds; ++round) {
      const HANDLE made = tally.create(u"C:\\race\\x", GENERIC_WRITE, 0, CREATE_NEW);
      at(round, make, t) = {made != INVALID_HANDLE_VALUE, GetLastError()};
      if (made != INVALID_HANDLE_VALUE) tally.close(made);
      step.arrive_and_wait();
      ++tally.calls["DeleteFileW"];
      const bool deleted = DeleteFileW(u"C:\\race\\x") != FALSE;
      at(round, remove, t) = {deleted, GetLastError()};
      step.arrive_and_wait();
      const HANDLE held = tally.create(u"C:\\race\\kept", GENERIC_READ, 0, OPEN_EXISTING);
      at(round, hold, t) = {held != INVALID_HANDLE_VALUE, GetLastError()};
      // All try while the winner still holds it.
      step.arrive_and_wait();
      if (held != INVALID_HANDLE_VALUE) tally.close(held);
      step.arrive_and_wait();
    }
  });
  const DWORD losing_error[phases] = {ERROR_FILE_EXISTS, ERROR_FILE_NOT_FOUND,
                                      ERROR_SHARING_VIOLATION};
  for (unsigned round = 0; round < rounds; ++round) {
    for (const Phase phase : {make, remove, hold}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", phase " << phase);
      unsigned winners = 0;
      for (unsigned t = 0; t < thread_count; ++t) {
        const Outcome& o = at(round, phase, t);
        if (o.won) {
          ++winners;
        } else {
          EXPECT_EQ(o.error, losing_error[phase]);
        }
      }
      EXPECT_EQ(winners, 1u);
    }
  }
  expect_log_matches(tallies);
  EXPECT_EQ(winsim::children(u"C:\\race"), std::vector<std::u16string>{u"kept"});
}

// Faults count the calls they match in the order the calls took the lock: whichever
// threads made them, exactly the 7th to 11th opens fail for running short of handles, and
// every open about one thread's own name fails from its second on.
TEST_F(WinsimThreads, FaultsCountCallsInTheOrderTheyTookEffect) {
  constexpr unsigned opens = 30;
  for (unsigned t = 0; t < thread_count; ++t) {
    winsim::add_file(u"C:\\f\\n" + units(std::to_string(t)));
  }
  winsim::inject(winsim::Fault{"NtCreateFile", 7, 5, {}, 0, STATUS_TOO_MANY_OPENED_FILES});
  winsim::inject(winsim::Fault{"NtCreateFile", 2, 0, u"n3", 0, STATUS_INSUFFICIENT_RESOURCES});
  std::vector<std::vector<NTSTATUS>> results(thread_count);
  const std::vector<Tally> tallies = run_counted([&](Tally& tally, unsigned t) {
    std::u16string path = u"\\??\\C:\\f\\n" + units(std::to_string(t));
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2),
                        static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes{sizeof attributes, nullptr, &name, 0, nullptr, nullptr};
    for (unsigned k = 0; k < opens; ++k) {
      IO_STATUS_BLOCK io{};
      HANDLE h = nullptr;
      ++tally.calls["NtCreateFile"];
      const NTSTATUS status = NtCreateFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes,
                                           &io, nullptr, 0, share_all, FILE_OPEN, 0, nullptr, 0);
      results[t].push_back(status);
      if (status != STATUS_SUCCESS) continue;
      tally.handles.push_back(h);
      tally.close(h);
    }
  });
  expect_log_matches(tallies);

  std::map<unsigned, unsigned> thread_index;  // thread number to the body's index
  for (unsigned t = 0; t < thread_count; ++t) thread_index[tallies[t].thread] = t;
  std::vector<std::size_t> next(thread_count, 0);
  unsigned about_n3 = 0;
  std::size_t position = 0;
  for (const winsim::Call& call : winsim::calls("NtCreateFile")) {
    ++position;
    ASSERT_EQ(thread_index.count(call.thread), 1u);
    const unsigned t = thread_index[call.thread];
    const bool own_name = call.name == u"\\??\\C:\\f\\n" + units(std::to_string(t));
    EXPECT_TRUE(own_name) << "call " << position;
    NTSTATUS expected = STATUS_SUCCESS;
    if (t == 3 && ++about_n3 >= 2) expected = STATUS_INSUFFICIENT_RESOURCES;
    // The fault injected first wins where both are due.
    if (position >= 7 && position <= 11) expected = STATUS_TOO_MANY_OPENED_FILES;
    ASSERT_LT(next[t], results[t].size());
    EXPECT_EQ(results[t][next[t]++], expected) << "call " << position << ", thread " << t;
  }
  EXPECT_EQ(position, std::size_t{thread_count} * opens);
}

// A limit of open handles holds whichever threads open at once: in each round exactly as
// many opens succeed as there is room for, and the refused ones made nothing. At the
// limit, a handle's duplicate and a deletion by path, which opens the entry for a moment,
// are refused too.
TEST_F(WinsimThreads, AHandleLimitHoldsAcrossThreads) {
  constexpr unsigned rounds = 20;
  constexpr std::size_t room = 3;
  winsim::add_dir(u"C:\\l");
  winsim::add_file(u"C:\\kept");
  winsim::limit_handles(room, STATUS_INSUFFICIENT_RESOURCES);
  std::vector<unsigned> opened(rounds * thread_count, 0);
  std::barrier step(thread_count);
  const std::vector<Tally> tallies = run_counted([&](Tally& tally, unsigned t) {
    for (unsigned round = 0; round < rounds; ++round) {
      const std::u16string path =
          u"C:\\l\\" + units(std::to_string(round) + "_" + std::to_string(t));
      const HANDLE h = tally.create(path, GENERIC_WRITE, 0, CREATE_NEW);
      if (h == INVALID_HANDLE_VALUE) {
        tally.check(GetLastError() == ERROR_NO_SYSTEM_RESOURCES, "a refusal for the limit");
        tally.check(!winsim::exists(path), "nothing made by a refused open");
      } else {
        opened[round * thread_count + t] = 1;
      }
      // All have tried while the winners hold their handles.
      step.arrive_and_wait();
      if (h != INVALID_HANDLE_VALUE) tally.close(h);
      step.arrive_and_wait();
    }
  });
  expect_log_matches(tallies);
  for (unsigned round = 0; round < rounds; ++round) {
    EXPECT_EQ(std::count(opened.begin() + round * thread_count,
                         opened.begin() + (round + 1) * thread_count, 1u),
              static_cast<std::ptrdiff_t>(room))
        << "round " << round;
  }

  winsim::limit_handles(1, STATUS_INSUFFICIENT_RESOURCES);
  const HANDLE only = CreateFileW(u"C:\\l", FILE_LIST_DIRECTORY, share_all, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(only, INVALID_HANDLE_VALUE);
  HANDLE copy = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), only, GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_SYSTEM_RESOURCES});
  EXPECT_FALSE(DeleteFileW(u"C:\\kept"));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_SYSTEM_RESOURCES});
  EXPECT_TRUE(winsim::exists(u"C:\\kept"));
  CloseHandle(only);
  EXPECT_NE(DeleteFileW(u"C:\\kept"), FALSE);
}

// A thread that waits for a holder sleeps on its own clock, which the holder's let-go time
// is measured on, while the other threads' clocks show only their own sleeps; the let-go
// runs once, in the sleep that reaches its time, and every thread sees it from then on.
TEST_F(WinsimThreads, EachThreadSleepsOnItsOwnClock) {
  winsim::add_file(u"C:\\h\\held");
  winsim::add_file(u"C:\\h\\free");
  const HANDLE holder = CreateFileW(u"C:\\h\\held", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  unsigned let_go_thread = 0;
  std::uint64_t let_go_clock = 0;
  unsigned let_gos = 0;
  winsim::at_time(300, [&] {
    ++let_gos;
    let_go_thread = winsim::thread_number();
    let_go_clock = winsim::now_ms();
    CloseHandle(holder);
  });
  struct Seen {
    unsigned thread = 0;
    std::uint64_t clock = 0;
    ULONGLONG ticks = 0;
    unsigned attempts = 0;
  };
  Seen waiter, sleeper, busy;
  const auto finish = [](Seen& seen) {
    seen.clock = winsim::now_ms();
    seen.ticks = GetTickCount64();
  };
  run_together({
      [&] {
        waiter.thread = winsim::thread_number();
        while (++waiter.attempts < 100 && !DeleteFileW(u"C:\\h\\held")) {
          if (GetLastError() != ERROR_SHARING_VIOLATION) break;
          Sleep(50);
        }
        finish(waiter);
      },
      [&] {
        sleeper.thread = winsim::thread_number();
        for (int i = 0; i < 10; ++i) Sleep(20);
        finish(sleeper);
      },
      [&] {
        busy.thread = winsim::thread_number();
        for (int i = 0; i < 50; ++i) SwitchToThread();
        EXPECT_NE(DeleteFileW(u"C:\\h\\free"), FALSE);
        finish(busy);
      },
  });
  // Held at 0, 50, ..., 250; deleted at 300, after the sleep that let the holder go.
  EXPECT_EQ(waiter.attempts, 7u);
  EXPECT_EQ(waiter.clock, 300u);
  EXPECT_EQ(sleeper.clock, 200u);
  EXPECT_EQ(busy.clock, 0u);
  EXPECT_EQ(waiter.ticks - busy.ticks, 300u);
  EXPECT_EQ(sleeper.ticks - busy.ticks, 200u);
  EXPECT_EQ(let_gos, 1u);
  EXPECT_EQ(let_go_thread, waiter.thread);
  EXPECT_EQ(let_go_clock, 300u);
  EXPECT_FALSE(winsim::exists(u"C:\\h\\held"));
  // The test's own thread slept not at all.
  std::vector<std::uint64_t> expected(4, 0);
  expected[waiter.thread - 1] = 300;
  expected[sleeper.thread - 1] = 200;
  EXPECT_EQ(winsim::clocks_ms(), expected);
  EXPECT_EQ(winsim::now_ms(), 0u);

  // A let-go that a sleeper reached is there for a thread whose clock never got so far.
  winsim::add_file(u"C:\\h\\later");
  const HANDLE second = CreateFileW(u"C:\\h\\later", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  winsim::close_at(second, 100);
  std::thread([] { Sleep(500); }).join();
  bool deleted = false;
  std::uint64_t clock = 1;
  std::thread([&] {
    deleted = DeleteFileW(u"C:\\h\\later") != FALSE;
    clock = winsim::now_ms();
  }).join();
  EXPECT_TRUE(deleted);
  EXPECT_EQ(clock, 0u);
}

// Listings are taken whole while another program moves a directory back and forth, and a
// volume that refuses one listing class refuses it to every thread while the other
// volume's listers use it.
TEST_F(WinsimThreads, ListingsStayWholeWhileEntriesMoveAndClassesAreRefused) {
  constexpr unsigned rounds = 200;
  winsim::add_file(u"C:\\m\\a\\f");
  winsim::add_volume(u"D:");
  const std::vector<std::u16string> on_d = {u".", u"..", u"1", u"2", u"3", u"4", u"5"};
  for (std::size_t i = 2; i < on_d.size(); ++i) winsim::add_file(u"D:\\l\\" + on_d[i]);
  winsim::refuse_info_class(u"D:", FileIdBothDirectoryInfo, STATUS_INVALID_INFO_CLASS);
  // Listers 0 to 2 on C:, 3 and 4 on D:; the test's own thread last.
  std::vector<Tally> tallies(6);
  Tally& own = tallies[5];
  own.thread = winsim::thread_number();
  const HANDLE moving = own.open_dir(u"C:\\m\\a");
  ASSERT_NE(moving, INVALID_HANDLE_VALUE);
  std::vector<std::function<void()>> bodies;
  // The mover goes on while any lister lists.
  std::atomic<unsigned> listing{5};
  unsigned moved = 0;
  bodies.push_back([&] {
    for (; listing > 0; ++moved) {
      winsim::move_entry(moved % 2 == 0 ? u"C:\\m\\a" : u"C:\\m\\b",
                         moved % 2 == 0 ? u"C:\\m\\b" : u"C:\\m\\a");
    }
  });
  // A lister opens the directory at path afresh in each round and looks at it.
  const auto lister = [&](unsigned t, std::u16string path,
                          std::function<void(Tally&, HANDLE)> look) {
    return [&, t, path, look] {
      Tally& tally = tallies[t];
      tally.thread = winsim::thread_number();
      for (unsigned round = 0; round < rounds; ++round) {
        const HANDLE dir = tally.open_dir(path);
        tally.check(dir != INVALID_HANDLE_VALUE, "a listed directory opened");
        if (dir == INVALID_HANDLE_VALUE) break;
        look(tally, dir);
        tally.close(dir);
      }
      --listing;
    };
  };
  for (unsigned t = 0; t < 3; ++t) {
    bodies.push_back(lister(t, u"C:\\m", [moving](Tally& tally, HANDLE dir) {
      const std::vector<std::u16string> seen =
          list(tally, dir, FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInfo, 4096);
      tally.check(seen == std::vector<std::u16string>{u".", u"..", u"a"} ||
                      seen == std::vector<std::u16string>{u".", u"..", u"b"},
                  "a listing with the moving directory once");
      char16_t path[64];
      ++tally.calls["GetFinalPathNameByHandleW"];
      const DWORD length = GetFinalPathNameByHandleW(moving, path, 64, VOLUME_NAME_NONE);
      const std::u16string final_path(path, length);
      tally.check(final_path == u"\\m\\a" || final_path == u"\\m\\b",
                  "the moving directory's path");
    }));
  }
  for (unsigned t = 3; t < 5; ++t) {
    bodies.push_back(lister(t, u"D:\\l", [&on_d](Tally& tally, HANDLE dir) {
      std::uint64_t records[64];
      tally.check(!tally.query(dir, FileIdBothDirectoryRestartInfo, records, sizeof records) &&
                      GetLastError() == ERROR_INVALID_PARAMETER,
                  "the refused class");
      tally.check(list(tally, dir, FileFullDirectoryRestartInfo, FileFullDirectoryInfo) == on_d,
                  "the served class");
    }));
  }
  run_together(bodies);
  own.close(moving);
  expect_log_matches(tallies);
  EXPECT_GT(moved, 0u);
  EXPECT_TRUE(winsim::exists(moved % 2 == 0 ? u"C:\\m\\a\\f" : u"C:\\m\\b\\f"));
}

}  // namespace
}  // namespace ts

// The simulated clocks: Sleep, GetTickCount64, and the actions due at given times.
//
// Each thread has a clock of its own, the milliseconds it slept since the last reset:
// Sleep suspends only the calling thread, so threads that sleep side by side do not add
// up their waits. The actions due form one list for the whole process; the Sleep of
// whichever thread first brings its clock to an action's time runs it, and every thread
// sees its effect from then on.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <windows.h>

#include "winsim/core.h"
#include "winsim/time.h"

namespace winsim {

namespace {

// What GetTickCount64 reads at the clock's 0: a system that has been up for a day.
constexpr ULONGLONG boot_offset_ms = 24ull * 60 * 60 * 1000;

struct DueAction {
  std::uint64_t at;
  std::uint64_t order;  // actions due at one time run in the order they were added
  std::function<void()> action;
};

struct TimeState {
  // By thread number less one; a thread's clock starts at 0 when it first calls.
  std::vector<std::uint64_t> clocks;
  std::uint64_t added = 0;
  std::vector<DueAction> due;
};

TimeState& state() {
  require_lock("the clocks");
  static TimeState instance;
  return instance;
}

void reset_time() { state() = TimeState{}; }

const ResetHook reset_hook(&reset_time);

// The calling thread's clock.
std::uint64_t& own_clock() {
  const unsigned number = thread_number();
  std::vector<std::uint64_t>& clocks = state().clocks;
  if (clocks.size() < number) clocks.resize(number, 0);
  return clocks[number - 1];
}

// Takes the earliest action due by `until` off the list, if there is one.
bool take_next(std::uint64_t until, DueAction& next) {
  std::vector<DueAction>& due = state().due;
  const auto earliest =
      std::min_element(due.begin(), due.end(), [](const DueAction& a, const DueAction& b) {
        return a.at != b.at ? a.at < b.at : a.order < b.order;
      });
  if (earliest == due.end() || earliest->at > until) return false;
  next = std::move(*earliest);
  due.erase(earliest);
  return true;
}

}  // namespace

std::uint64_t now_ms() {
  const LayerLock lock;
  return own_clock();
}

std::vector<std::uint64_t> clocks_ms() {
  const LayerLock lock;
  own_clock();  // the asking thread has a number, and a clock, too
  return state().clocks;
}

void at_time(std::uint64_t ms, std::function<void()> action) {
  const LayerLock lock;
  TimeState& s = state();
  s.due.push_back(DueAction{ms, s.added++, std::move(action)});
}

void close_at(HANDLE handle, std::uint64_t ms) {
  at_time(ms, [handle] { CloseHandle(handle); });
}

}  // namespace winsim

extern "C" {

void WINAPI Sleep(DWORD dwMilliseconds) {
  const winsim::LayerLock lock;
  winsim::enter("Sleep", {}, dwMilliseconds);
  const std::uint64_t until = winsim::own_clock() + dwMilliseconds;
  winsim::DueAction next;
  // An action may add others; each runs with the clock at its own time. The clock is
  // looked up afresh after each action, which may call the layer.
  while (winsim::take_next(until, next)) {
    std::uint64_t& now = winsim::own_clock();
    now = std::max(now, next.at);
    next.action();
  }
  winsim::own_clock() = until;
}

ULONGLONG WINAPI GetTickCount64(void) {
  const winsim::LayerLock lock;
  winsim::enter("GetTickCount64");
  return winsim::boot_offset_ms + winsim::own_clock();
}

}  // extern "C"

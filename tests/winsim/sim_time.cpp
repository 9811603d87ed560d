// The simulated clock: Sleep, GetTickCount64, and the actions due at given times.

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
  std::uint64_t now = 0;
  std::uint64_t added = 0;
  std::vector<DueAction> due;
};

TimeState& state() {
  static TimeState instance;
  return instance;
}

void reset_time() { state() = TimeState{}; }

const ResetHook reset_hook(&reset_time);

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

std::uint64_t now_ms() { return state().now; }

void at_time(std::uint64_t ms, std::function<void()> action) {
  TimeState& s = state();
  s.due.push_back(DueAction{ms, s.added++, std::move(action)});
}

void close_at(HANDLE handle, std::uint64_t ms) {
  at_time(ms, [handle] { CloseHandle(handle); });
}

}  // namespace winsim

extern "C" {

void WINAPI Sleep(DWORD dwMilliseconds) {
  winsim::enter("Sleep", {}, dwMilliseconds);
  winsim::TimeState& s = winsim::state();
  const std::uint64_t until = s.now + dwMilliseconds;
  winsim::DueAction next;
  // An action may add others; each runs with the clock at its own time.
  while (winsim::take_next(until, next)) {
    s.now = std::max(s.now, next.at);
    next.action();
  }
  s.now = until;
}

ULONGLONG WINAPI GetTickCount64(void) {
  winsim::enter("GetTickCount64");
  return winsim::boot_offset_ms + winsim::state().now;
}

}  // extern "C"

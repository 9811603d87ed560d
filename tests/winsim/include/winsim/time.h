#pragma once
// The simulated clock as tests read and drive it (sim_time): a time in milliseconds that
// only Sleep moves on (a yield of the processor takes none), and actions due at given
// times, which run inside the Sleep that reaches them, earliest first. Another process
// that holds an entry and lets go of it after a while is a handle of the test closed by
// such an action.
//
// GetTickCount64 reads the same clock. After winsim::reset() the clock is back at 0 and
// nothing is due.

#include <cstdint>
#include <functional>

#include <windows.h>

namespace winsim {

// Milliseconds slept since the last reset.
std::uint64_t now_ms();

// Runs action once the clock reaches ms (counted from the last reset); an action due now
// or earlier runs at the next Sleep.
void at_time(std::uint64_t ms, std::function<void()> action);

// A holder that lets go: closes the handle once the clock reaches ms.
void close_at(HANDLE handle, std::uint64_t ms);

}  // namespace winsim

#pragma once
// The simulated clocks as tests read and drive them (sim_time). Each thread has its own:
// the milliseconds it slept since the last reset, which only its own Sleep moves on (a
// yield of the processor takes none), so that threads sleeping side by side each see
// only their own waits; a thread's clock starts at 0 when it first calls the layer.
// Actions due at given times form one list for the process: the Sleep of whichever thread
// first brings its clock to an action's time runs it, on that thread, earliest first, and
// all threads see its effect from then on. Another process that holds an entry and lets
// go of it after a while is a handle of the test closed by such an action.
//
// GetTickCount64 reads the calling thread's clock. After winsim::reset() every clock is
// back at 0 and nothing is due.

#include <cstdint>
#include <functional>
#include <vector>

#include <windows.h>

namespace winsim {

// Milliseconds the calling thread slept since the last reset.
std::uint64_t now_ms();

// Every thread's clock, by thread number (winsim::thread_number, the first thread to call
// since the last reset first), the calling thread's included.
std::vector<std::uint64_t> clocks_ms();

// Runs action in the first Sleep, of any thread, that ends with that thread's clock at ms
// (counted from the last reset) or later; for one thread alone, an action due now or
// earlier runs at its next Sleep.
void at_time(std::uint64_t ms, std::function<void()> action);

// A holder that lets go: closes the handle once the clock reaches ms.
void close_at(HANDLE handle, std::uint64_t ms);

}  // namespace winsim

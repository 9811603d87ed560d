// How the pool's threads sleep and count their processors on Windows; see pool.h.

#include <algorithm>
#include <bit>
#include <thread>

#include "sweep/engine/pool.h"
#include "sweep/windows/win32.h"

namespace ts::engine {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// WaitOnAddress compares the word with the value at an address of the caller's; it may
// also return without a wake, which callers allow for.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  WaitOnAddress(reinterpret_cast<volatile void*>(&word), &seen, sizeof seen, INFINITE);
}

void wake(std::atomic<std::uint32_t>& word, int threads) {
  if (threads == 1) {
    WakeByAddressSingle(reinterpret_cast<void*>(&word));
  } else {
    WakeByAddressAll(reinterpret_cast<void*>(&word));
  }
}

// The processors of the process's affinity mask: those of its processor group, which is
// all a thread it starts may run on unless it asks for another group.
unsigned processors(unsigned cap) {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  unsigned n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    n = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, cap);
}

}  // namespace ts::engine

// How the pool's threads sleep and count their processors on Linux; see pool.h.

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "sweep/engine/pool.h"

namespace ts::engine {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// The word's address is all the kernel looks at; private, as no other process shares it.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
            nullptr, nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& word, int threads) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, threads,
            nullptr, nullptr, 0);
}

unsigned processors(unsigned cap) {
  unsigned n = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, cap);
}

}  // namespace ts::engine

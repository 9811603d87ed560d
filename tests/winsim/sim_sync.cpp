// The simulated waits on an address and the process's affinity mask.
//
// Modelled from the documentation of WaitOnAddress, WakeByAddressSingle and
// WakeByAddressAll (synchapi.h): WaitOnAddress returns at once when the value at the
// address differs from the compare value, else when a wake is made for the address, and it
// may also return without one; it returns FALSE with ERROR_TIMEOUT only when a finite time
// runs out, which the program never asks for. A wake that finds nobody waiting is lost.
// Here every wake wakes all waiters of any address, which the documentation allows, as a
// waiter must take any return for a possibly spurious one.
// GetProcessAffinityMask (winbase.h) gives the processors the process may run on as a bit
// mask within its processor group, and the system's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <windows.h>

#include "winsim/core.h"
#include "winsim/sync.h"

namespace winsim {

namespace {

struct SyncState {
  std::mutex lock;
  std::condition_variable woken;
  std::uint64_t wakes = 0;  // guarded by lock
};

// Made before main, while the process has one thread, and never destroyed: helper threads
// may still wait on it as the process ends.
SyncState* const sync_state = new SyncState;

SyncState& sync() { return *sync_state; }

unsigned machine_processors() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
}

std::atomic<unsigned> processors{machine_processors()};

void wake_all() {
  SyncState& s = sync();
  {
    const std::lock_guard<std::mutex> guard(s.lock);
    ++s.wakes;
  }
  s.woken.notify_all();
}

const ResetHook reset_processors([] { processors.store(machine_processors()); });

}  // namespace

// Whether the value at address is still the compare value. The value is read as a whole,
// atomically, as the system reads it: other threads change it with atomic writes the
// while, and a read byte by byte could see half a change.
bool holds(volatile void* address, const void* compare, std::size_t size) {
  switch (size) {
    case 1:
      return __atomic_load_n(static_cast<volatile std::uint8_t*>(address), __ATOMIC_SEQ_CST) ==
             *static_cast<const std::uint8_t*>(compare);
    case 2:
      return __atomic_load_n(static_cast<volatile std::uint16_t*>(address), __ATOMIC_SEQ_CST) ==
             *static_cast<const std::uint16_t*>(compare);
    case 4:
      return __atomic_load_n(static_cast<volatile std::uint32_t*>(address), __ATOMIC_SEQ_CST) ==
             *static_cast<const std::uint32_t*>(compare);
    case 8:
      return __atomic_load_n(static_cast<volatile std::uint64_t*>(address), __ATOMIC_SEQ_CST) ==
             *static_cast<const std::uint64_t*>(compare);
    default:
      // Only 1, 2, 4 and 8 bytes may be waited on.
      std::abort();
  }
}

void set_processors(unsigned count) { processors.store(std::clamp(count, 1u, 64u)); }

}  // namespace winsim

extern "C" {

BOOL WINAPI WaitOnAddress(volatile VOID* Address, PVOID CompareAddress, SIZE_T AddressSize,
                          DWORD dwMilliseconds) {
  winsim::SyncState& s = winsim::sync();
  std::unique_lock<std::mutex> guard(s.lock);
  // Read under the lock that every wake takes: a value changed before a wake is seen here,
  // or the wake comes after this thread waits.
  if (!winsim::holds(Address, CompareAddress, AddressSize)) return TRUE;
  const std::uint64_t seen = s.wakes;
  if (dwMilliseconds == INFINITE) {
    s.woken.wait(guard, [&] { return s.wakes != seen; });
    return TRUE;
  }
  if (!s.woken.wait_for(guard, std::chrono::milliseconds(dwMilliseconds),
                        [&] { return s.wakes != seen; })) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

VOID WINAPI WakeByAddressSingle(PVOID) { winsim::wake_all(); }

VOID WINAPI WakeByAddressAll(PVOID) { winsim::wake_all(); }

BOOL WINAPI GetProcessAffinityMask(HANDLE, PDWORD_PTR lpProcessAffinityMask,
                                   PDWORD_PTR lpSystemAffinityMask) {
  const unsigned n = winsim::processors.load();
  const DWORD_PTR mask = n >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << n) - 1;
  *lpProcessAffinityMask = mask;
  const unsigned machine = winsim::machine_processors();
  *lpSystemAffinityMask = machine >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << machine) - 1;
  return TRUE;
}

}  // extern "C"

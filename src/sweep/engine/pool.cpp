// The helper threads of the process on Linux; see engine/pool.h.

#include "sweep/engine/pool.h"

#include <algorithm>
#include <system_error>

namespace ts::engine {

void SpinLock::lock() {
  const bool got = spin_until([&] {
    if (state_.load(std::memory_order_relaxed) != free) return false;
    std::uint32_t expected = free;
    return state_.compare_exchange_weak(expected, taken, std::memory_order_acquire);
  });
  if (got) return;
  // Marked as slept on, so that the holder wakes a sleeper when it lets go.
  while (state_.exchange(slept_on, std::memory_order_acquire) != free) {
    sleep_while(state_, slept_on);
  }
}

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

void Pool::remove(User& user) { std::erase(users_, &user); }

void Pool::work_queued(std::size_t pieces) {
  told_.fetch_add(pieces, std::memory_order_relaxed);
  const std::uint64_t claims = claims_.fetch_add(pieces) + pieces;
  // Spinning helpers take what they can; only what is left over wakes sleepers.
  const std::uint64_t claimable = claims & claimable_mask;
  const std::uint64_t spinners = claims >> spinner_shift;
  const std::uint64_t to_wake =
      claimable > spinners ? std::min<std::uint64_t>(claimable - spinners, pieces) : 0;
  for (std::uint64_t i = 0; i < to_wake; ++i) queued_signal_.notify_one();
}

bool Pool::claim_as_spinner() {
  std::uint64_t claims = claims_.load(std::memory_order_relaxed);
  while ((claims & claimable_mask) > 0) {
    if (claims_.compare_exchange_weak(claims, claims - 1 - one_spinner)) return true;
  }
  return false;
}

void Pool::claim_as_woken() {
  std::uint64_t claims = claims_.load(std::memory_order_relaxed);
  while ((claims & claimable_mask) > 0 && !claims_.compare_exchange_weak(claims, claims - 1)) {
  }
}

void Pool::grow_to(std::size_t helpers) {
  std::lock_guard<SpinLock> guard(lock);
  while (threads_ < helpers && !cannot_grow_) {
    try {
      std::thread(&Pool::serve, this).detach();
      ++threads_;
    } catch (const std::system_error&) {
      cannot_grow_ = true;  // the work goes on with the threads there are
    }
  }
}

std::size_t Pool::size() {
  std::lock_guard<SpinLock> guard(lock);
  return threads_;
}

// A helper's life: join any user that has work for it, and run that work.
void Pool::serve() {
  std::unique_lock<SpinLock> guard(lock);
  bool spun = false;
  for (;;) {
    // Read before looking, so that work queued after the look wakes this helper.
    const std::uint32_t seen = queued_signal_.current();
    User* user = nullptr;
    for (User* u : users_) {
      if (u->wants_helper()) {
        user = u;
        break;
      }
    }
    if (user == nullptr) {
      waiting.fetch_add(1, std::memory_order_relaxed);
      // Spinning pays only with a processor to spare: a pool grown past the processors
      // for listings that wait on the file system has threads awake in the kernel, and a
      // spinner would take the processor of one whose answer came.
      const bool spare = threads_ - sleeping_.load(std::memory_order_relaxed) < machine_threads();
      if (!spun && spare &&
          (claims_.load(std::memory_order_relaxed) >> spinner_shift) < max_spinning) {
        claims_.fetch_add(one_spinner);
        guard.unlock();
        // A claimed piece may have been taken by a thread that does not claim; then
        // this one goes on looking rather than sleeping.
        spun = !spin_until([&] { return claim_as_spinner(); });
        if (spun) claims_.fetch_sub(one_spinner);
        guard.lock();
      } else {
        sleeping_.fetch_add(1, std::memory_order_relaxed);
        guard.unlock();
        queued_signal_.wait(seen);
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
        claim_as_woken();
        guard.lock();
        spun = false;
      }
      waiting.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    spun = false;
    user->help(guard);
  }
}

namespace {
// 0 until read.
std::atomic<unsigned> counted_threads{0};
}  // namespace

unsigned machine_threads() {
  unsigned threads = counted_threads.load(std::memory_order_relaxed);
  if (threads == 0) {
    threads = processors(thread_cap);
    counted_threads.store(threads, std::memory_order_relaxed);
  }
  return threads;
}

void recount_machine_threads() { counted_threads.store(0, std::memory_order_relaxed); }

}  // namespace ts::engine

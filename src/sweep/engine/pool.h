#pragma once
// The helper threads of the process, and the spinning and sleeping they wait with; the
// same on every system but for how a thread sleeps on a word and counts its processors
// (pool_posix.cpp, pool_windows.cpp).
//
// Helpers are started on demand and then stay, idle, for the calls that follow: starting
// a thread costs more than deleting a typical target or listing a few directories does.
// The pool is never destroyed, so that no helper outlives the state it waits on.
//
// Work reaches helpers through users: a user is registered while it may hand out work,
// tells holding the pool's lock whether a helper could join it now, and then runs
// helpers that join it until it has nothing more for them. A user queues work under its
// own bookkeeping and calls work_queued() once it let go of the pool's lock.
//
// An idle helper spins for a while before it sleeps, but only a few spin at once, and only
// while fewer helpers are awake than there are processors: on the virtual machines
// measured, spinning processors slowed down those that worked. Queued
// work wakes sleepers only for what the spinning helpers cannot take.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ts::engine {

// How long a thread without work keeps looking for some before it sleeps: about what a
// sleep and a wake-up cost on the machines measured (5 to 14 microseconds for a thread
// woken by another), so that a thread never spins for longer than sleeping would cost.
constexpr auto spin_time = std::chrono::microseconds(20);

// Idle helpers that spin at once; the others sleep until work is queued for them.
constexpr unsigned max_spinning = 3;

// One turn of a wait that spins.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// True once ready, false when the time is up.
template <class Ready>
bool spin_until(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + spin_time;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    cpu_relax();
  }
}

// Sleeps while word still holds seen, until woken (or for no reason: callers look again),
// and wakes up to threads sleeping on word. The system's own wait on an address (a futex
// on Linux), without the spinning and yielding that std::atomic's wait adds before it
// sleeps.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t seen);
void wake(std::atomic<std::uint32_t>& word, int threads);
constexpr int all_threads = INT_MAX;

// The pool's lock. Its holders do a few words of work, so a thread that finds it taken
// spins briefly before it sleeps.
class SpinLock {
 public:
  void lock();
  void unlock() {
    if (state_.exchange(free, std::memory_order_release) == slept_on) wake(state_, 1);
  }

 private:
  static constexpr std::uint32_t free = 0;
  static constexpr std::uint32_t taken = 1;
  static constexpr std::uint32_t slept_on = 2;
  std::atomic<std::uint32_t> state_{free};
};

// Wakes threads that sleep until something changes. A sleeper reads the count, checks
// what it waits for, and sleeps only while the count is still what it read; whoever
// changes something bumps the count afterwards. No lock is held for either, and waking
// costs a system call only when somebody sleeps.
class Signal {
 public:
  std::uint32_t current() const { return count_.load(); }
  void wait(std::uint32_t seen) {
    sleepers_.fetch_add(1);
    sleep_while(count_, seen);
    sleepers_.fetch_sub(1);
  }
  void notify_one() {
    count_.fetch_add(1);
    if (sleepers_.load() > 0) wake(count_, 1);
  }
  void notify_all() {
    count_.fetch_add(1);
    if (sleepers_.load() > 0) wake(count_, all_threads);
  }

 private:
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

class User {
 public:
  // Holding the pool's lock: whether a helper could join this user now.
  virtual bool wants_helper() const = 0;
  // Entered holding the pool's lock, when wants_helper() said so; runs work, letting go of
  // the lock around each piece, and returns holding it. The user may be gone as soon as
  // the lock is let go after that.
  virtual void help(std::unique_lock<SpinLock>& guard) = 0;

 protected:
  ~User() = default;
};

class Pool {
 public:
  SpinLock lock;
  // Threads looking for work: helpers, and callers waiting on their own work.
  std::atomic<unsigned> waiting{0};

  // Starts helpers until there are this many, or no more can be started.
  void grow_to(std::size_t helpers);
  std::size_t size();

  // Holding the lock: users helpers look at, earlier ones first.
  void add(User& user) { users_.push_back(&user); }
  void remove(User& user);

  // Pieces of work were queued by a user; called without holding the lock.
  void work_queued(std::size_t pieces = 1);
  // For tests: the pieces ever told of by work_queued(), each a helper woken unless one
  // spins for it.
  std::uint64_t pieces_told() const { return told_.load(std::memory_order_relaxed); }

 private:
  // Pieces queued that no helper has claimed yet (at least as many as there are), and
  // the helpers spinning for them, in one word: a spinner claims a piece and stops
  // spinning at once, so whoever queues work sees exactly who is left to take it.
  static constexpr unsigned spinner_shift = 48;
  static constexpr std::uint64_t one_spinner = std::uint64_t{1} << spinner_shift;
  static constexpr std::uint64_t claimable_mask = one_spinner - 1;

  // A spinning helper claims a piece and stops spinning; false if none is claimable.
  bool claim_as_spinner();
  // A woken helper claims the piece it was woken for, if it is still there.
  void claim_as_woken();
  void serve();

  std::vector<User*> users_;  // guarded by the lock
  std::size_t threads_ = 0;   // guarded by the lock
  bool cannot_grow_ = false;  // a thread could not be started: stay at this size
  Signal queued_signal_;      // for idle helpers
  std::atomic<std::size_t> sleeping_{0};  // helpers asleep on it
  std::atomic<std::uint64_t> claims_{0};  // spinners above spinner_shift, pieces below
  std::atomic<std::uint64_t> told_{0};
};

Pool& pool();

// Past this many threads deletion stopped getting faster on the machines measured.
constexpr unsigned thread_cap = 16;

// The processors this process may run on, at most cap.
unsigned processors(unsigned cap);

// The processors this process may run on, at most thread_cap; read once.
unsigned machine_threads();
// For tests: the next machine_threads() reads the processors again, as a process started
// with another number would.
void recount_machine_threads();

}  // namespace ts::engine

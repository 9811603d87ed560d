/*
 * One thread swaps the names of each pair in turn; since exchanges_ is a plain int, read the count
 * only after stop() has joined the thread.
 */
#include "support/name_exchanger_posix.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>

#include <cerrno>
#include <utility>

namespace ts::test {

// The thread may run at once, which is sound because thread_ is declared last and the flags are
// already initialised.
NameExchanger::NameExchanger(std::vector<NamePair> pairs)
    : pairs_(std::move(pairs)), thread_([this] { run(); }) {}

NameExchanger::~NameExchanger() { stop(); }

bool NameExchanger::wait_until_running() {
  while (!passed_.load()) ::sched_yield();
  return !unsupported_.load();
}

void NameExchanger::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void NameExchanger::run() {
  bool first = true;
  while (!stop_.load(std::memory_order_relaxed)) {
    for (const NamePair& pair : pairs_) {
      if (::renameat2(AT_FDCWD, pair.a.c_str(), AT_FDCWD, pair.b.c_str(), RENAME_EXCHANGE) == 0) {
        ++exchanges_;
      } else if (first && (errno == EINVAL || errno == ENOSYS)) {
        unsupported_.store(true);
      }
    }
    // Set after unsupported_, so whoever sees passed_ also sees the verdict of the whole first
    // pass.
    if (first) passed_.store(true);
    first = false;
  }
}

}  // namespace ts::test

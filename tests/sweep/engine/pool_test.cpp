// The process's helper threads, driven by a user of the test's own: work queued while
// helpers spin or sleep reaches as many of them as it has pieces for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "sweep/engine/pool.h"

namespace ts {
namespace {

using engine::pool;
using engine::SpinLock;

// Pieces of work that each wait until all of them run at once, which they do only if the
// pool gave them to as many helpers side by side. A piece gives up after a while, so that
// a helper never woken fails the test instead of holding it.
class Gathering final : public engine::User {
 public:
  explicit Gathering(unsigned pieces) : pieces_(pieces) {
    std::lock_guard<SpinLock> guard(pool().lock);
    pool().add(*this);
  }

  ~Gathering() {
    {
      std::lock_guard<SpinLock> guard(pool().lock);
      pool().remove(*this);
    }
    // A helper lets go of a user only holding the pool's lock.
    for (;;) {
      {
        std::lock_guard<SpinLock> guard(pool().lock);
        if (inside_ == 0) return;
      }
      std::this_thread::yield();
    }
  }

  void queue(bool at_once) {
    if (at_once) {
      {
        std::lock_guard<SpinLock> guard(pool().lock);
        queued_ += pieces_;
      }
      pool().work_queued(pieces_);
      return;
    }
    for (unsigned i = 0; i < pieces_; ++i) {
      {
        std::lock_guard<SpinLock> guard(pool().lock);
        ++queued_;
      }
      pool().work_queued();
    }
  }

  // How many pieces ran beside all the others, once every piece is done or gave up.
  unsigned met() const {
    while (done_.load() < pieces_) std::this_thread::yield();
    return met_.load();
  }

  bool wants_helper() const override { return queued_ > 0; }

  void help(std::unique_lock<SpinLock>& guard) override {
    --queued_;
    ++inside_;
    guard.unlock();
    arrived_.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived_.load() < pieces_ && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    if (arrived_.load() >= pieces_) met_.fetch_add(1);
    done_.fetch_add(1);
    guard.lock();
    --inside_;
  }

 private:
  const unsigned pieces_;
  unsigned queued_ = 0;  // guarded by the pool's lock
  unsigned inside_ = 0;  // guarded by the pool's lock
  std::atomic<unsigned> arrived_{0};
  std::atomic<unsigned> met_{0};
  std::atomic<unsigned> done_{0};
};

// More pieces than helpers may spin, so that most of them must be woken.
constexpr unsigned pieces = 3 * engine::max_spinning;

TEST(Pool, QueuedWorkReachesAHelperForEveryPieceWhetherHelpersSpinOrSleep) {
  pool().grow_to(pieces);
  ASSERT_GE(pool().size(), pieces) << "cannot start enough threads here";
  struct Case {
    const char* name;
    bool asleep;   // every helper has slept for a while, or some have just finished work
    bool at_once;  // the pieces are queued together, or one at a time
  };
  for (const Case& c : {Case{"asleep, at once", true, true},
                        Case{"asleep, one at a time", true, false},
                        Case{"just back, one at a time", false, false},
                        Case{"just back, at once", false, true}}) {
    SCOPED_TRACE(c.name);
    if (c.asleep) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      // Helpers coming back from a piece each: the spinning ones among them take the
      // first pieces of the next round while it is still being queued.
      Gathering warm_up(pieces);
      warm_up.queue(true);
      ASSERT_EQ(warm_up.met(), pieces);
    }
    Gathering gathering(pieces);
    gathering.queue(c.at_once);
    EXPECT_EQ(gathering.met(), pieces);
  }
}

}  // namespace
}  // namespace ts

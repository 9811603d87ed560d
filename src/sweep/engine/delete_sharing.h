#pragma once
// How the threads of one remove_tree call share the work, on any system; included only by
// each system's remove_tree, which walks and deletes the directories (see there).
//
// A walk hands out whole sub-directories, or shares of a wide directory's other entries,
// as tasks queued on the call's session, which the process's helpers (engine/pool.h) take.
// A directory handed out from becomes an anchor: it stays open and counts the units it is
// owed, and whoever finishes its last unit removes it, which is a unit of its parent in
// turn. The first failure wins: queued work is dropped and none is handed out after it.
// Descriptors (handles, on Windows) beyond each thread's own few come from one budget for
// the whole call.
//
// The session calls back into the walk for the two things that delete: running a task,
// and removing a left anchor's directory. Each system's remove_tree defines them.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sweep/engine/pool.h"
#include "sweep/engine/delete_options.h"
#include "sweep/engine/native_dir.h"
#include "sweep/result.h"

namespace ts::engine {

// Descriptors each thread's walk may keep open without drawing on the shared budget; a
// handed-out sub-directory of a cargo target is rarely deeper than this.
constexpr std::size_t free_per_thread = 8;

// What a walk that runs while its thread's own walk waits may hold. Such a walk hands
// nothing out, so it never waits itself and can always close all but its two innermost
// directories; a thread holds at most two of them at once (one removing a left anchor).
constexpr std::size_t nested_free = 3;

// Descriptors a thread may hold without drawing on the shared budget.
constexpr std::size_t fixed_per_thread = free_per_thread + 2 * nested_free;

class Session;

// A directory some of whose sub-directories were handed out. It is owed units: handed-
// out sub-directories, and left directories below it, that are not gone yet. Once its
// walk has left the directory to it, the anchor owns dir, and the directory is the unit
// name of parent. After a failure, every anchor still held also learns where it lies, as
// a parent (none for the target) and a path from there, so that the place of the entry
// that refused can be told.
struct Anchor {
  explicit Anchor(NativeDir open) : dir(open) {}

  long owed() const { return state.load() >> 1; }
  void owe(long units) { state.fetch_add(2 * units); }

  const NativeDir dir;
  // Twice the units owed, plus one once the directory was left to the anchor: whoever
  // brings it to exactly one removes the directory.
  std::atomic<long> state{0};
  // Set before the directory is left, or once a failure ended the call.
  Anchor* parent = nullptr;
  std::string name;
  // The call's list of left anchors; guarded by the pool's lock.
  Anchor* prev_left = nullptr;
  Anchor* next_left = nullptr;
};

// Entries of one anchor's directory, handed out together: their names, each ending in a
// NUL. Either sub-directories, each a unit of the anchor, or other entries to unlink,
// one unit together.
struct Task {
  Session* session;
  Anchor* parent;
  std::string names;
  std::size_t count;
  bool files = false;
};

// Where a failure met the entry that refused: a path below an anchor's directory, or
// below the target when there is no anchor; an empty path for the directory itself.
struct Place {
  const Anchor* anchor = nullptr;
  std::string below;
};

// The walk's side: runs a task (nested: on a thread whose own walk waits below), and
// removes a left anchor's directory, which is owed nothing any more.
void run_task(Task& task, bool nested);
Status remove_left(Session& session, Anchor& anchor);

// What the threads working on one remove_tree call share. A system's remove_tree may
// keep its own state of the call in a class derived from it, which the two callbacks
// reach through their session.
class Session : public User {
 public:
  Session(const DeleteOptions& options, std::size_t descriptor_budget, NativeDir base)
      : threads_(options.threads), eager_(options.split_eagerly), root_(base) {
    root_.owe(1);  // the target
    const std::size_t fixed = threads_ * fixed_per_thread;
    spare_descriptors_.store(
        static_cast<long>(descriptor_budget > fixed ? descriptor_budget - fixed : 0),
        std::memory_order_relaxed);
  }

  // The target is the one unit of the root, whose descriptor is the target's parent.
  Anchor& root() { return root_; }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Records the first failure; queued work is dropped and no more is handed out.
  void fail(const SysError& error, Place where);

  const std::optional<SysError>& error() const { return error_; }
  // Where the entry that refused lies, relative to the target; known once the call ended.
  const std::string& refused() const { return refused_; }

  // How many pieces of work handing out now could put to use: one for each thread that
  // could join this call, looks for work, and has none queued for it yet.
  std::size_t work_wanted() const {
    if (threads_ <= 1 || failed()) return 0;
    if (eager_) return threads_ - 1;
    const std::size_t waiting = pool().waiting.load(std::memory_order_relaxed);
    const std::size_t queued = queued_.load(std::memory_order_relaxed);
    if (waiting <= queued) return 0;
    if (busy_.load(std::memory_order_relaxed) >= threads_ &&
        waiters_.load(std::memory_order_relaxed) == 0) {
      return 0;
    }
    return waiting - queued;
  }
  bool wants_work() const { return work_wanted() > 0; }

  // Takes one descriptor from the shared budget; false when it is spent.
  bool reserve_descriptor() {
    if (spare_descriptors_.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
    spare_descriptors_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void release_descriptor() { spare_descriptors_.fetch_add(1, std::memory_order_relaxed); }

  // Queues sub-directories of an anchor, count of them in all, one task for each entry of
  // names; as new units of it unless they are units already.
  void hand_out(Anchor& from, std::vector<std::string> names, std::size_t count, bool new_units);

  // Queues entries of an anchor's directory to unlink, count of them in each entry of
  // names, each entry a new unit of the anchor.
  void hand_out_files(Anchor& from, std::vector<std::string> names, std::size_t count);

  // Queues tasks, all of one anchor, which is owed new_units more for them.
  void push_tasks(std::vector<Task>& tasks, long new_units);

  // Leaves a directory whose walk is done with it to its anchor while units are out;
  // false if none is out any more. The directory is the unit name of parent, a new one
  // unless it is one already.
  bool leave(Anchor& anchor, Anchor& parent, std::string name, bool new_unit);

  // Leaves an anchor's directory to it while units are out: its walk will not remove it.
  // Also used after a failure, to keep an anchor that others may still be using until
  // the call ends. False if nothing is owed; then its walk carries on with it.
  bool keep(Anchor& anchor);

  // After a failure: keeps an anchor, owed something or not, until the call ends, since
  // the place of the entry that refused may be told through it. Nobody removes it then.
  void retain(Anchor& anchor);

  // One unit of the anchor is gone; removes what that leaves owed nothing.
  void finished(Anchor* anchor);
  // Runs this call's queued work, or waits, until nothing is owed to the anchor.
  void wait_for(Anchor& anchor);
  // The caller's end of the call: helps until the target is gone or the call failed.
  void finish_call();

  // The pool's side: a helper may join while tasks are queued and the call has room for
  // one more thread. It stays with the call while it has queued work.
  bool wants_helper() const override {
    return !queue_.empty() && busy_.load(std::memory_order_relaxed) < threads_;
  }
  void help(std::unique_lock<SpinLock>& guard) override;

 private:
  Task pop() {
    // The oldest first: it lies nearest the top and holds the most work.
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size());
    return task;
  }

  std::string path_below_target(const Place& place) const;

  // The list of left anchors, holding the pool's lock.
  void list(Anchor& anchor) {
    anchor.prev_left = nullptr;
    anchor.next_left = left_;
    if (left_ != nullptr) left_->prev_left = &anchor;
    left_ = &anchor;
  }
  void unlist(Anchor& anchor) {
    (anchor.prev_left != nullptr ? anchor.prev_left->next_left : left_) = anchor.next_left;
    if (anchor.next_left != nullptr) anchor.next_left->prev_left = anchor.prev_left;
  }

  const std::size_t threads_;
  const bool eager_;
  Anchor root_;
  std::atomic<bool> failed_{false};
  std::optional<SysError> error_;  // guarded by the pool's lock
  Place failed_at_;                // guarded by the pool's lock
  std::string refused_;
  std::deque<Task> queue_;         // guarded by the pool's lock
  Anchor* left_ = nullptr;         // left anchors not yet removed; guarded by the pool's lock
  std::atomic<std::size_t> queued_{0};  // read without the lock as hints
  std::atomic<std::size_t> busy_{1};    // threads working on this call, the caller's included
  std::atomic<unsigned> waiters_{0};  // seq_cst against the anchors' state
  std::atomic<long> spare_descriptors_{0};
  // For threads of this call waiting for an anchor: work was queued, an anchor is owed
  // nothing more, a helper left, or the call failed.
  Signal changed_;
};


}  // namespace ts::engine

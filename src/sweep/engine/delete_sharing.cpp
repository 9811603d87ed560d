// The work sharing of a tree deletion; see delete_sharing.h.

#include "sweep/engine/delete_sharing.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ts::engine {

namespace {

std::atomic<std::uint64_t> dirs_taken{0};
std::atomic<std::uint64_t> file_shares_taken{0};

}  // namespace

HelpersTook helpers_took() {
  return HelpersTook{dirs_taken.load(std::memory_order_relaxed),
                     file_shares_taken.load(std::memory_order_relaxed)};
}

void Session::fail(const SysError& error, Place where) {
  Pool& p = pool();
  {
    std::lock_guard<SpinLock> guard(p.lock);
    if (!error_) {
      error_ = error;
      failed_at_ = std::move(where);
    }
    failed_.store(true);
    queue_.clear();
    queued_.store(0);
  }
  changed_.notify_all();
}

void Session::hand_out(Anchor& from, std::vector<std::string> names, size_t count,
                       bool new_units) {
  std::vector<Task> tasks;
  tasks.reserve(names.size());
  for (std::string& part : names) {
    const size_t in_part = static_cast<size_t>(std::count(part.begin(), part.end(), '\0'));
    tasks.push_back(Task{this, &from, std::move(part), in_part});
  }
  push_tasks(tasks, new_units ? static_cast<long>(count) : 0);
}

void Session::hand_out_files(Anchor& from, std::vector<std::string> names, size_t count) {
  std::vector<Task> tasks;
  tasks.reserve(names.size());
  for (std::string& part : names) {
    tasks.push_back(Task{this, &from, std::move(part), count, true});
  }
  push_tasks(tasks, static_cast<long>(tasks.size()));
}

void Session::push_tasks(std::vector<Task>& tasks, long new_units) {
  if (tasks.empty()) return;
  Pool& p = pool();
  {
    std::lock_guard<SpinLock> guard(p.lock);
    if (failed()) return;
    Anchor& from = *tasks.front().parent;
    for (Task& task : tasks) queue_.push_back(std::move(task));
    from.owe(new_units);
    queued_.store(queue_.size());
  }
  // The call cannot end while this thread works for it, so waking may wait until
  // the lock is let go.
  if (waiters_.load() > 0) changed_.notify_all();
  p.work_queued(tasks.size());
}

bool Session::leave(Anchor& anchor, Anchor& parent, std::string name, bool new_unit) {
  if (failed()) return false;
  anchor.parent = &parent;
  anchor.name = std::move(name);
  if (new_unit) parent.owe(1);
  if (keep(anchor)) return true;
  // The parent is this walk's own, not left: taking the unit back ends nothing.
  if (new_unit) parent.state.fetch_sub(2);
  return false;
}

bool Session::keep(Anchor& anchor) {
  Pool& p = pool();
  {
    // Listed first, so that whoever removes it finds it.
    std::lock_guard<SpinLock> guard(p.lock);
    list(anchor);
  }
  if ((anchor.state.fetch_add(1) >> 1) > 0) return true;
  anchor.state.fetch_sub(1);
  std::lock_guard<SpinLock> guard(p.lock);
  unlist(anchor);
  return false;
}

void Session::retain(Anchor& anchor) {
  std::lock_guard<SpinLock> guard(pool().lock);
  list(anchor);
}

void Session::help(std::unique_lock<SpinLock>& guard) {
  busy_.fetch_add(1, std::memory_order_relaxed);
  std::optional<Task> task = pop();
  std::uint64_t dirs = 0;
  std::uint64_t file_shares = 0;
  while (task) {
    guard.unlock();
    ++(task->files ? file_shares : dirs);
    run_task(*task, false);
    guard.lock();
    task.reset();
    if (!queue_.empty() && !failed()) task = pop();
  }
  dirs_taken.fetch_add(dirs, std::memory_order_relaxed);
  file_shares_taken.fetch_add(file_shares, std::memory_order_relaxed);
  // The call may end as soon as the lock is let go; nothing of it is touched after.
  busy_.fetch_sub(1);
  if (waiters_.load() > 0) changed_.notify_all();
}

// One unit of the anchor is gone. If that was the last one owed to a left anchor, its
// directory is removed here, which is a unit of its parent in turn.
void Session::finished(Anchor* anchor) {
  Pool& p = pool();
  for (;;) {
    const long state = anchor->state.fetch_sub(2) - 2;
    if (state > 1) return;
    if (state == 0) {
      // Its own walk, or the caller for the root, takes it from here. The anchor may be
      // gone as soon as it was brought to zero.
      if (waiters_.load() > 0) changed_.notify_all();
      return;
    }
    if (failed()) return;  // closed when the call ends
    {
      std::lock_guard<SpinLock> guard(p.lock);
      unlist(*anchor);
    }
    const Status removed = remove_left(*this, *anchor);
    if (!removed.ok() || failed()) {
      // It refused, or something in it did: its parent is never told it went.
      if (!removed.ok()) fail(removed.error(), Place{anchor, {}});
      retain(*anchor);
      return;
    }
    Anchor* const parent = anchor->parent;
    close_native_dir(anchor->dir);
    delete anchor;
    release_descriptor();
    anchor = parent;
  }
}

// The path of a failure's place relative to the target, from the names of the anchors
// it lies below.
std::string Session::path_below_target(const Place& place) const {
  std::vector<const std::string*> names;
  for (const Anchor* a = place.anchor; a != nullptr && a->parent != &root_; a = a->parent) {
    names.push_back(&a->name);
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!path.empty()) path.push_back('/');
    path.append(**name);
  }
  if (!place.below.empty()) {
    if (!path.empty()) path.push_back('/');
    path.append(place.below);
  }
  return path;
}

// Until nothing is owed to the anchor: runs what this call has queued, or waits. After a
// failure it returns at once; what is still out is kept until the call ends.
void Session::wait_for(Anchor& anchor) {
  Pool& p = pool();
  std::unique_lock<SpinLock> guard(p.lock);
  while (anchor.owed() > 0 && !failed()) {
    if (!queue_.empty()) {
      Task task = pop();
      guard.unlock();
      run_task(task, true);
      guard.lock();
      continue;
    }
    guard.unlock();
    waiters_.fetch_add(1);
    const uint32_t seen = changed_.current();
    if (anchor.owed() > 0 && !failed() && queued_.load() == 0) changed_.wait(seen);
    waiters_.fetch_sub(1);
    guard.lock();
  }
}

// The caller's end of a call: helps with what is queued until the target is gone, or
// the call failed, and every helper has handed back its work; then closes what the
// failure left open.
void Session::finish_call() {
  Pool& p = pool();
  std::unique_lock<SpinLock> guard(p.lock);
  // Checked holding the lock before the call ends: a helper lets go of the call only
  // when it lets go of the lock.
  const auto ended = [&] { return (root_.owed() == 0 || failed()) && busy_.load() == 1; };
  while (!ended()) {
    if (!failed() && !queue_.empty()) {
      Task task = pop();
      guard.unlock();
      run_task(task, false);
      guard.lock();
      continue;
    }
    waiters_.fetch_add(1);
    p.waiting.fetch_add(1, std::memory_order_relaxed);
    guard.unlock();
    const uint32_t seen = changed_.current();
    spin_until([&] { return ended() || (!failed() && queued_.load() > 0); });
    if (!ended() && (failed() || queued_.load() == 0)) changed_.wait(seen);
    p.waiting.fetch_sub(1, std::memory_order_relaxed);
    waiters_.fetch_sub(1);
    guard.lock();
  }
  // Every anchor the place may be told through is still there.
  if (error_) refused_ = path_below_target(failed_at_);
  while (left_ != nullptr) {
    Anchor* const anchor = left_;
    left_ = anchor->next_left;
    close_native_dir(anchor->dir);
    delete anchor;
  }
}

}  // namespace ts::engine

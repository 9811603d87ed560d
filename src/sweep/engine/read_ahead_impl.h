#pragma once
// The definitions of ReadAhead (read_ahead.h), for the one source of each system that
// instantiates it with its own calls.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sweep/dir_listing_state.h"
#include "sweep/engine/pool.h"
#include "sweep/engine/read_ahead.h"

namespace ts::engine {

// Complete listings at the front of the order that the walk takes out of it in one turn of
// the order's lock, so that it seldom waits for helpers handing in theirs.
constexpr std::size_t take_at_once = 16;

// At most so many of a listing's sub-directories get their nodes in the order at once;
// the others wait, as names, in a tail that stands where they come and gives them nodes
// as the walk comes near. A node costs several times what the walk's own stack keeps of a
// directory.
constexpr std::size_t nodes_at_once = 64;

constexpr int slow_step = 4;
constexpr int slow_cap = 64;
constexpr int slow_from = 12;
// How many listings the walk takes between two looks at how busy the machine is, and at
// whether what was read ahead had anything in it.
constexpr unsigned load_check_every = 256;

// Listings that held nothing, out of eight, that make reading ahead not pay; and the most
// stretches of load_check_every listings the walk then lists alone before it tries again.
constexpr std::size_t empty_eighths = 7;
constexpr unsigned max_alone_stretches = 64;
// Listings after which helpers start where fewer than so many of them held nothing.
constexpr std::size_t first_look = 32;

// While slow, one listing in probe_every is probed for its sleeps; once probes_at_once
// probed in a row did not sleep, listings are taken to be quick again.
constexpr unsigned probe_every = 16;
constexpr unsigned probes_at_once = 16;


namespace read_ahead_detail {

inline std::atomic<std::uint64_t> helper_listings{0};

// Whether this thread looks at its sleeps around its next listing: set after a slow one.
inline thread_local bool probe_next = false;

}  // namespace read_ahead_detail

// Names pushed in one order and taken back in the other, as the walk's own stack takes
// the sub-directories of a listing: each name followed by its length (one byte, or two
// and the byte 255 from 255 bytes on and for an unlisted directory, whose top bit it
// is), in blocks given back once emptied. Blocks start small and double.
class NameStack {
 public:
  struct Name {
    std::string_view name;
    bool unlisted;
  };

  void push(std::string_view name, bool unlisted) {
    const bool wide = name.size() >= 255 || unlisted;
    const std::size_t needed = name.size() + (wide ? 3 : 1);
    if (blocks_.empty() || blocks_.back().used + needed > blocks_.back().size) {
      blocks_.emplace_back(
          std::max(std::size_t{512} << std::min<std::size_t>(blocks_.size(), 7), needed));
    }
    Block& block = blocks_.back();
    char* to = block.data.get() + block.used;
    std::memcpy(to, name.data(), name.size());
    to += name.size();
    if (wide) {
      *to++ = static_cast<char>(name.size() >> 8 | (unlisted ? 0x80 : 0));
      *to++ = static_cast<char>(name.size());
      *to = static_cast<char>(255);
    } else {
      *to = static_cast<char>(name.size());
    }
    block.used += needed;
  }
  bool empty() const { return blocks_.empty(); }
  // The name pushed last, taken off; valid until the next call. Not for an empty stack.
  Name pop() {
    Block& block = blocks_.back();
    const char* end = block.data.get() + block.used;
    std::size_t length = static_cast<unsigned char>(end[-1]);
    std::size_t stored = length + 1;
    bool unlisted = false;
    if (length == 255) {
      const auto high = static_cast<unsigned char>(end[-3]);
      unlisted = (high & 0x80) != 0;
      length = static_cast<std::size_t>(high & 0x7f) << 8 | static_cast<unsigned char>(end[-2]);
      stored = length + 3;
    }
    block.used -= stored;
    const std::string_view name(block.data.get() + block.used, length);
    if (block.used == 0) {
      last_ = std::move(block.data);  // the name stays valid
      blocks_.pop_back();
    }
    return Name{name, unlisted};
  }

 private:
  struct Block {
    explicit Block(std::size_t size) : data(std::make_unique<char[]>(size)), size(size) {}
    std::unique_ptr<char[]> data;
    std::size_t size;
    std::size_t used = 0;
  };
  std::vector<Block> blocks_;
  std::unique_ptr<char[]> last_;
};

// Hands the walk a listing that is complete already. A directory that may be deleted is
// looked up when the walk takes it, below the listed directory, as the walk's own listing
// does: what a deletion checks against is what the name is then, not when it was read.
template <class System>
class RecordedListing final : public DirListing::State {
 public:
  using Listed = Recorded<typename System::Dir>;

  RecordedListing(Path dir, Listed listed, typename System::Context& context,
                  SubDir::Parent slot)
      : dir_(std::move(dir)), listed_(std::move(listed)), context_(context), slot_(slot) {}

  // What has been delivered is let go of as the walk goes on, so that a wide directory's
  // listing shrinks while the walk's stack grows with its sub-directories.
  ListItem next() override {
    EntryStore::Item entry;
    if (listed_.entries.take(entry)) {
      unlisted_ = entry.unlisted;
      return DirEntry(dir_, entry.name, entry.is_dir);
    }
    if (listed_.read_error != 0) return SysError::os(std::exchange(listed_.read_error, 0));
    return ListingEnd{};
  }

  SubDir sub_dir(const DirEntry& entry) override {
    if (unlisted_) System::leave_unlisted(context_, slot_, entry.name());
    return SubDir(entry.name(), slot_);
  }

  // The entry's name is a C string in the listing.
  Result<SubDir> sub_dir_to_delete(const DirEntry& entry) override {
    Result<SubDir> found = System::sub_dir_to_delete(listed_.dir.get(), entry, slot_);
    if (found.ok() && unlisted_) System::leave_unlisted(context_, slot_, entry.name());
    return found;
  }

 private:
  Path dir_;
  Listed listed_;
  typename System::Context& context_;
  const SubDir::Parent slot_;
  bool unlisted_ = false;  // the entry delivered last
};

template <class System>
struct ReadAhead<System>::Node {
  enum class Stage { waiting, queued, running, by_walk, done };

  std::string name;
  SubDir::Parent slot;              // its own, for what its listing hands out
  std::uint64_t parent_serial = 0;  // its parent's slot
  NodePtr parent;                   // none for the first directory of the order
  std::atomic<Stage> stage{Stage::waiting};  // changed holding the lock
  bool dropped = false;   // out of the order; what it holds goes when its listing ends
  bool ahead = false;     // listed by a helper
  bool nearest_first = false;  // queued in nearest_, counted ahead only once taken
  bool unlisted = false;  // never read ahead; see Recorded
  std::uint32_t index = 0;  // among its parent's sub-directories, in the walk's order
  // Its place in the walk's order, as a number, and the end of those of what is below it:
  // a sub-directory gets a share of its parent's range. Where a range is used up, what is
  // below gets its parent's place, and the order between those is worked out from the
  // tree.
  std::uint64_t place = 0;
  std::uint64_t places_end = UINT64_MAX;
  std::optional<SysError> open_error;
  Listed listed;
  // Its open directory once listed, whoever holds it then: its own listing until the walk
  // takes that, then the walk's chain, which may close it for its budget.
  std::weak_ptr<const Dir> own_fd;
  typename std::list<NodePtr>::iterator at;
  // Only in a tail: the sub-directories of its parent that have no node yet, the one the
  // walk takes first on top, and what the next of them gets.
  struct Rest {
    NameStack names;
    std::uint32_t next_index = 0;
    std::uint64_t width = 0;
  };
  std::unique_ptr<Rest> rest;
};

namespace read_ahead_detail {

// Whether a comes before b in the walk's order, both in the same order: a directory before
// what is below it, and below a common ancestor, the branch the walk takes first.
template <class Node>
bool before(const Node* a, const Node* b) {
  if (a->place != b->place) return a->place < b->place;
  while (a->slot.depth > b->slot.depth) {
    if (a->parent.get() == b) return false;
    a = a->parent.get();
  }
  while (b->slot.depth > a->slot.depth) {
    if (b->parent.get() == a) return true;
    b = b->parent.get();
  }
  if (a == b) return false;
  while (a->parent != b->parent) {
    a = a->parent.get();
    b = b->parent.get();
  }
  return a->index < b->index;
}

// For the heap functions, which keep the greatest first.
template <class NodePtr>
bool later(const NodePtr& a, const NodePtr& b) {
  return before(b.get(), a.get());
}

}  // namespace read_ahead_detail

template <class System>
std::uint64_t ReadAhead<System>::listed_by_helpers() {
  return read_ahead_detail::helper_listings.load(std::memory_order_relaxed);
}

template <class System>
ReadAhead<System>::ReadAhead(Context& held, WalkRule rule, ReadAheadSettings settings)
    : held_(held),
      rule_(rule),
      settings_(settings),
      free_listers_(settings.listers),
      load_(settings.load_counted) {
  // The walk's thread sets the pace; helpers close what it lets go of.
  held_.defer_closes();
  Pool& pool = engine::pool();
  if (!settings_.contents_counted) start_helpers();
  std::lock_guard<SpinLock> guard(pool.lock);
  pool.add(*this);
}

// The walk's thread. Where the contents are counted, helpers start only once the walk has
// met a listing that slept in the kernel, or a few dozen listings that held something: a
// process with threads pays for every descriptor it uses (the kernel then counts each
// use), and a walk of directories that hold nothing has nothing for helpers to read.
template <class System>
void ReadAhead<System>::start_helpers() {
  if (helpers_started_) return;
  helpers_started_ = true;
  pool().grow_to(settings_.listers);
}

template <class System>
ReadAhead<System>::~ReadAhead() {
  Pool& pool = engine::pool();
  {
    std::lock_guard<SpinLock> guard(pool.lock);
    pool.remove(*this);
  }
  // A helper still listing for this walk lets go of it only holding the pool's lock.
  for (;;) {
    const std::uint32_t seen = helper_left_.current();
    {
      std::lock_guard<SpinLock> guard(pool.lock);
      if (listing_.load() == 0) break;
    }
    helper_left_.wait(seen);
  }
  std::lock_guard<SpinLock> guard(lock_);
  drop_taken_ahead();
  drop(order_.begin(), order_.end());
}

template <class System>
bool ReadAhead<System>::let_go_of_all() {
  bool held = false;
  {
    std::lock_guard<SpinLock> guard(lock_);
    held = ahead_ > 0 || !taken_ahead_.empty();
    drop_taken_ahead();
    drop(order_.begin(), order_.end());
  }
  // Nothing is queued any more: a helper still listing hands its listing in and leaves.
  Pool& pool = engine::pool();
  for (;;) {
    const std::uint32_t seen = helper_left_.current();
    {
      std::lock_guard<SpinLock> guard(pool.lock);
      if (listing_.load() == 0) break;
      held = true;
    }
    helper_left_.wait(seen);
  }
  held_.close_released();
  return held;
}

template <class System>
bool ReadAhead<System>::wants_helper() const {
  if (listing_.load(std::memory_order_relaxed) >= listers()) return false;
  const std::size_t nearest = queued_nearest_.load();
  return queued_.load() > nearest || (nearest > 0 && room());
}

template <class System>
void ReadAhead<System>::help(std::unique_lock<SpinLock>& guard) {
  listing_.fetch_add(1);
  guard.unlock();
  // One turn of the order's lock per listing: the one that hands in a listing also takes
  // the next, so that the walk, which takes that lock for every directory, seldom waits.
  NodePtr node;
  SharedDir parent;
  {
    std::lock_guard<SpinLock> order_guard(lock_);
    node = take_queued(parent);
  }
  std::uint64_t listed = 0;
  while (node) {
    const std::optional<long> sleeps_before =
        std::exchange(read_ahead_detail::probe_next, false) ? System::own_sleeps() : std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    Result<Dir> opened = System::open_below(*parent, node->name);
    ++listed;
    if (!opened.ok()) {
      node->open_error = opened.error();
    } else {
      node->listed = System::record(std::move(opened.value()), rule_);
      // Short of handles or memory, perhaps only for what is read ahead: the walk reads it
      // again itself, as a name that could not be opened.
      if (const int failed = node->listed.read_error;
          failed != 0 && is_resource_shortage(SysError::os(failed))) {
        node->open_error = SysError::os(failed);
        node->listed = Listed();
      }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    std::optional<bool> slept;
    if (sleeps_before) {
      if (const std::optional<long> sleeps = System::own_sleeps()) {
        slept = *sleeps > *sleeps_before;
      }
    }
    note_listing(took, slept);
    parent.reset();
    node->ahead = true;
    std::list<NodePtr> children = children_of(node);
    std::size_t queued = 0;
    NodePtr next;
    {
      std::lock_guard<SpinLock> order_guard(lock_);
      queued = finished(node, children);
      if (!node->dropped) queued += schedule();
      if (regroup_.exchange(false)) queued += regroup();
      next = take_queued(parent);
    }
    wake_for(queued);
    held_.close_released();
    node = std::move(next);
  }
  read_ahead_detail::helper_listings.fetch_add(listed, std::memory_order_relaxed);
  guard.lock();
  listing_.fetch_sub(1);
  helper_left_.notify_all();
}

// Holding the lock: takes the directories from..to out of the order.
template <class System>
void ReadAhead<System>::drop(typename std::list<NodePtr>::iterator from,
                             typename std::list<NodePtr>::iterator to) {
  for (auto it = from; it != to; ++it) let_go(**it);
  order_.erase(from, to);
  // Nothing left is compared with what comes into the order next.
  if (order_.empty()) {
    queue_.clear();
    nearest_.clear();
  }
}

// Holding the lock: a directory leaves the order; what it holds goes now, or, while a
// helper lists it, when that listing is handed in.
template <class System>
void ReadAhead<System>::let_go(Node& node) {
  node.dropped = true;
  if (node.stage == Node::Stage::queued) withdraw(node);
  if (node.stage == Node::Stage::running || (node.stage == Node::Stage::done && node.ahead)) {
    --ahead_;
  }
  if (node.stage != Node::Stage::running) {
    // Not to be taken from the queue any more.
    node.stage = Node::Stage::waiting;
    node.listed = Listed();
  }
}

// Holding the lock: the first directory of the order, if it is dir; otherwise everything
// read ahead goes, and dir starts the order again. Tells how many listings were queued
// meanwhile.
template <class System>
std::pair<typename ReadAhead<System>::NodePtr, std::size_t> ReadAhead<System>::node_for(const SubDir& dir) {
  const std::size_t depth = dir.parent() ? dir.parent()->depth + 1 : 0;
  if (dir.parent() && !order_.empty()) {
    std::size_t queued = 0;
    if (order_.front()->rest) {
      queued = expand(order_.begin(), listers() + window() / 4).second;
    }
    if (is_for(*order_.front(), dir)) return {order_.front(), queued};
  }
  drop(order_.begin(), order_.end());
  auto node = std::make_shared<Node>();
  node->name = dir.name();
  node->slot = Context::next_slot(depth);
  node->parent_serial = dir.parent() ? dir.parent()->serial : 0;
  order_.push_front(node);
  node->at = order_.begin();
  return {node, 0};
}

template <class System>
void ReadAhead<System>::read_by_walk(Node& node, const SubDir& dir) {
  // Before helpers start, a listing that waited on the file system starts them: it slept
  // in the kernel (a long listing of a wide directory that did not is no reason).
  const std::optional<long> sleeps_before = helpers_started_ ? std::nullopt : System::own_sleeps();
  Result<Dir> opened = System::open_listed(dir, held_);
  if (!opened.ok()) {
    node.open_error = opened.error();
    return;
  }
  node.listed = System::record(std::move(opened.value()), rule_);
  if (sleeps_before) {
    const std::optional<long> sleeps = System::own_sleeps();
    if (sleeps && *sleeps > *sleeps_before) start_helpers();
  }
}

template <class System>
bool ReadAhead<System>::takes() {
  if (settings_.busy_period > 0) {
    busy_ = (taken_ / settings_.busy_period) % 2 == 1;
  } else if (taken_ % load_check_every == 0) {
    look_at_load();
    look_at_contents();
  }
  ++taken_;
  if (slow() || (!busy_ && !nothing_to_read_)) return true;
  // What was read ahead goes; helpers still listing let go of theirs when they are done.
  {
    std::lock_guard<SpinLock> guard(lock_);
    drop_taken_ahead();
    if (!order_.empty()) drop(order_.begin(), order_.end());
  }
  held_.close_released();
  return false;
}

template <class System>
Result<DirListing> ReadAhead<System>::list(const SubDir& dir) {
  NodePtr node;
  std::size_t queued = 0;
  if (!taken_ahead_.empty()) {
    if (is_for(*taken_ahead_.front(), dir)) {
      node = std::move(taken_ahead_.front());
      taken_ahead_.pop_front();
      // Helpers that have nothing queued may be waiting for this listing to be taken.
      if (!slow() && queued_.load(std::memory_order_relaxed) == 0) {
        std::lock_guard<SpinLock> guard(lock_);
        queued = schedule();
      }
    } else {
      std::lock_guard<SpinLock> guard(lock_);
      drop_taken_ahead();
    }
  }
  if (!node) std::tie(node, queued) = take_from_order(dir);
  // While listings wait on the disk, taking one read ahead makes room for one more. Only
  // that, and what this turn queued, wakes helpers: waking one for everything queued
  // woke helpers that found nothing left, once for every listing taken, and a walk
  // under a tracer, where each wake-up is slow, took minutes.
  if (node->ahead && slow()) ++queued;
  if (node->ahead) --ahead_;
  Listed listed = std::move(node->listed);
  ++stretch_taken_;
  if (listed.empty) ++stretch_empty_;
  if (!helpers_started_ && stretch_taken_ >= first_look &&
      stretch_empty_ * 8 < stretch_taken_ * empty_eighths) {
    start_helpers();
  }
  const std::optional<SysError> error = node->open_error;
  // The chain now holds it for the listings and deletions below it. Helpers that list
  // below it meanwhile hold it themselves, as listed does until then.
  Path path = held_.path_of(dir);
  const Status entered = System::enter(held_, node->slot, dir, path, listed.dir);
  wake_for(queued);
  if (error) return *error;
  if (!entered.ok()) return entered.error();
  return DirListing(std::make_unique<RecordedListing<System>>(std::move(path), std::move(listed),
                                                              held_, node->slot));
}

// The first directory of the order, if it is dir, and the listings complete right after
// it, taken out of the order in the same turn of the lock; tells how many listings were
// queued meanwhile.
template <class System>
std::pair<typename ReadAhead<System>::NodePtr, std::size_t> ReadAhead<System>::take_from_order(const SubDir& dir) {
  std::unique_lock<SpinLock> guard(lock_);
  NodePtr node;
  std::size_t queued = 0;
  std::tie(node, queued) = node_for(dir);
  for (;;) {
    if (node->stage == Node::Stage::waiting || node->stage == Node::Stage::queued) {
      if (node->stage == Node::Stage::queued) withdraw(*node);
      node->stage = Node::Stage::by_walk;
      guard.unlock();
      read_by_walk(*node, dir);
      std::list<NodePtr> children = children_of(node);
      guard.lock();
      queued += finished(node, children);
    } else if (node->stage == Node::Stage::running) {
      guard.unlock();
      const auto complete = [&] { return node->stage.load() == Node::Stage::done; };
      if (slow()) {
        // A listing that waits on the disk takes hundreds of microseconds, too long to
        // spin for: on two cores the spinning walk took the processor from the listings.
        awaited_.store(node.get());
        for (;;) {
          const std::uint32_t seen = done_.current();
          if (complete()) break;
          done_.wait(seen);
        }
        awaited_.store(nullptr);
        guard.lock();
      } else {
        const bool done = !settings_.takes_over && spin_until(complete);
        guard.lock();
        // A quick listing that is not done after a spin lost its processor, mostly to
        // the host of a virtual machine, for a millisecond or more: the walk lists the
        // directory itself, and the helper's listing goes when it is handed in.
        if (!done && node->stage != Node::Stage::done) {
          node = take_over(node);
          continue;
        }
      }
    }
    // A listing read ahead is taken as it was read: a directory moved or replaced since is
    // told apart where it matters, before a target below it is announced. Only a name
    // that could not be opened ahead is tried again by the walk, as the walk would have
    // tried it now, and what was read ahead below it goes.
    if (!node->ahead || !node->open_error) break;
    auto below = std::next(node->at);
    auto end = below;
    while (end != order_.end() && (*end)->slot.depth > node->slot.depth) ++end;
    drop(below, end);
    --ahead_;
    node->listed = Listed();
    node->open_error.reset();
    node->ahead = false;
    node->stage = Node::Stage::waiting;
  }
  order_.pop_front();
  // Complete listings are taken as they come, their sub-directories in place after them:
  // what follows them in the order can no longer change.
  while (taken_ahead_.size() < take_at_once && !order_.empty()) {
    const NodePtr& next = order_.front();
    if (next->stage != Node::Stage::done || next->open_error) break;
    taken_ahead_.push_back(next);
    order_.pop_front();
  }
  // While helpers have listings queued, they queue what comes nearer when they hand one in.
  if (!slow() && queued_.load(std::memory_order_relaxed) == 0) queued += schedule();
  return {node, queued};
}

// Holding the lock: a directory for the walk to list itself in the place of running, the
// first of the order, whose helper is let go of.
template <class System>
typename ReadAhead<System>::NodePtr ReadAhead<System>::take_over(const NodePtr& running) {
  auto node = std::make_shared<Node>();
  node->name = running->name;
  node->slot = running->slot;
  node->parent_serial = running->parent_serial;
  node->parent = running->parent;
  node->index = running->index;
  node->place = running->place;
  node->places_end = running->places_end;
  node->at = running->at;
  *node->at = node;
  let_go(*running);
  return node;
}

// Holding the lock: the listings taken ahead go.
template <class System>
void ReadAhead<System>::drop_taken_ahead() {
  for (const NodePtr& node : taken_ahead_) let_go(*node);
  taken_ahead_.clear();
}

template <class System>
bool ReadAhead<System>::is_for(const Node& node, const SubDir& dir) {
  const std::size_t depth = dir.parent() ? dir.parent()->depth + 1 : 0;
  return dir.parent() && node.parent_serial == dir.parent()->serial &&
         node.slot.depth == depth && node.name == dir.name();
}

// A node for the sub-directory name of parent, index-th among its sub-directories in the
// walk's order; width is the share of the parent's places each of them gets.
template <class System>
typename ReadAhead<System>::NodePtr ReadAhead<System>::make_child(const NodePtr& parent,
                                                                  std::string_view name,
                                                                  std::uint32_t index,
                                                                  std::uint64_t width,
                                                                  bool unlisted) const {
  auto child = std::make_shared<Node>();
  if (width == 0) {
    child->place = parent->place;
    child->places_end = parent->place;
  } else {
    child->place = parent->place + 1 + index * width;
    child->places_end = child->place + width;
  }
  child->index = index;
  child->unlisted = unlisted;
  child->name.assign(name);
  child->slot = Context::next_slot(parent->slot.depth + 1);
  child->parent_serial = parent->slot.serial;
  child->parent = parent;
  return child;
}

// The directories a complete listing adds to the order, right after it, in the order the
// walk will take them. Made without the order's lock: until the listing is handed in, only
// the thread that made it looks at it.
template <class System>
std::list<typename ReadAhead<System>::NodePtr> ReadAhead<System>::children_of(const NodePtr& node) const {
  std::list<NodePtr> children;
  const Listed& listed = node->listed;
  if (!listed.has_dirs) return children;
  const auto is_other = [&](const EntryStore::Item& entry) {
    return entry.is_dir && entry.name != rule_.marker && entry.name != rule_.output;
  };
  std::size_t others = 0;
  std::optional<EntryStore::Item> output;
  listed.entries.for_each([&](const EntryStore::Item& entry) {
    if (is_other(entry)) ++others;
    if (entry.is_dir && entry.name == rule_.output) output = entry;
  });
  // An output directory beside a marker is never listed.
  const bool output_listed = output && !listed.has_marker;
  const std::uint64_t count = others + (output_listed ? 1 : 0);
  if (count == 0) return children;
  const std::uint64_t room =
      node->places_end > node->place ? node->places_end - node->place - 1 : 0;
  const std::uint64_t width = room / count;
  // The others come in the reverse of their listing order: the last ones listed get
  // nodes now, those before them wait in the tail.
  const std::size_t now = std::min<std::size_t>(others, nodes_at_once - 1);
  std::vector<EntryStore::Item> last;
  auto tail = std::make_shared<Node>();
  tail->rest = std::make_unique<typename Node::Rest>();
  std::size_t seen = 0;
  listed.entries.for_each([&](const EntryStore::Item& entry) {
    if (!is_other(entry)) return;
    if (seen++ < others - now) {
      tail->rest->names.push(entry.name, entry.unlisted);
    } else {
      last.push_back(entry);
    }
  });
  std::uint32_t index = 0;
  const auto add = [&](const EntryStore::Item& entry) {
    NodePtr child = make_child(node, entry.name, index++, width, entry.unlisted);
    // Still valid once spliced into the order.
    child->at = children.insert(children.end(), child);
  };
  if (output_listed) add(*output);
  for (auto it = last.rbegin(); it != last.rend(); ++it) add(*it);
  if (!tail->rest->names.empty()) {
    tail->rest->next_index = index;
    tail->rest->width = width;
    tail->slot.depth = node->slot.depth + 1;
    tail->parent_serial = node->slot.serial;
    tail->parent = node;
    tail->at = children.insert(children.end(), tail);
  }
  return children;
}

// Holding the lock: gives up to n (at least one) of a tail's directories their nodes, in
// its place in the order, queued at once while listings wait on the disk; the tail goes
// once it has none left. Tells where the first of them is and how many were queued.
template <class System>
std::pair<typename std::list<typename ReadAhead<System>::NodePtr>::iterator, std::size_t>
ReadAhead<System>::expand(
    typename std::list<NodePtr>::iterator tail_at, std::size_t n) {
  Node& tail = **tail_at;
  std::optional<typename std::list<NodePtr>::iterator> first;
  std::size_t queued = 0;
  for (std::size_t made = 0; made < std::max<std::size_t>(n, 1) && !tail.rest->names.empty();
       ++made) {
    const NameStack::Name name = tail.rest->names.pop();
    NodePtr child = make_child(tail.parent, name.name, tail.rest->next_index++,
                               tail.rest->width, name.unlisted);
    child->at = order_.insert(tail_at, child);
    if (!first) first = child->at;
    if (slow() && queue(*child)) ++queued;
  }
  if (tail.rest->names.empty()) {
    tail.dropped = true;
    order_.erase(tail_at);
  }
  return {*first, queued};
}

// Holding the lock: a listing is complete; its sub-directories take their place in the
// order, right after it, and while listings wait on the disk they are queued at once; tells
// how many were. Those of a listing dropped meanwhile are left in children, to be let go
// of by the caller.
template <class System>
std::size_t ReadAhead<System>::finished(const NodePtr& node, std::list<NodePtr>& children) {
  if (node->dropped) {
    node->listed = Listed();
    return 0;
  }
  node->own_fd = node->listed.dir;
  node->stage = Node::Stage::done;
  std::size_t queued = 0;
  if (slow()) {
    for (const NodePtr& child : children) {
      if (queue(*child)) ++queued;
    }
  }
  order_.splice(std::next(node->at), children);
  // Only the walk waits, and only for its next listing.
  if (awaited_.load() == node.get()) done_.notify_all();
  return queued;
}

template <class System>
bool ReadAhead<System>::slow() const { return slow_.load(std::memory_order_relaxed); }

template <class System>
unsigned ReadAhead<System>::listers() const {
  return slow() ? settings_.slow_listers : free_listers_.load(std::memory_order_relaxed);
}

// The walk's thread, now and then: as many listers as there are processors that nothing
// else wants, but one for the walk, and with none to spare the walk lists alone. Handing a
// listing to a helper costs a wake-up; with every processor busy, a woken thread waits for
// one, often for milliseconds, and the walk waits with it, where it would have listed the
// directory itself in microseconds. Listings that wait on the file system are many at once
// whatever the load: their helpers sleep.
template <class System>
void ReadAhead<System>::look_at_load() {
  const std::optional<long> runnable = load_.runnable();
  if (!runnable) return;
  static const long online = std::max(1L, System::processors());
  // The walk's thread and helpers listing now are among them.
  const long others = std::max(0L, *runnable - 1 - static_cast<long>(listing_.load()));
  const long spare = std::max(0L, online - others - 1);
  const auto free = static_cast<unsigned>(std::min<long>(settings_.listers, spare));
  busy_ = free == 0;
  if (!busy_) free_listers_.store(free, std::memory_order_relaxed);
}

// The walk's thread, every load_check_every listings: a directory that holds nothing costs
// a helper no less to hand over than it costs the walk to list, so where nearly every
// listing of a stretch was empty (a wide directory of empty ones), helpers only took
// processor time and the lock from the walk, and the walk lists alone for a while: one
// stretch, twice as many each time a stretch read ahead again finds the same.
template <class System>
void ReadAhead<System>::look_at_contents() {
  if (!settings_.contents_counted) return;
  if (nothing_to_read_) {
    nothing_to_read_ = --alone_left_ > 0;
    return;
  }
  const bool counted = stretch_taken_ >= load_check_every / 2;
  const bool empty = counted && stretch_empty_ * 8 >= stretch_taken_ * empty_eighths;
  stretch_taken_ = 0;
  stretch_empty_ = 0;
  if (!empty) {
    alone_stretches_ = 1;
    if (counted) start_helpers();
    return;
  }
  nothing_to_read_ = true;
  alone_left_ = alone_stretches_;
  alone_stretches_ = std::min(2 * alone_stretches_, max_alone_stretches);
}

template <class System>
std::size_t ReadAhead<System>::window() const {
  return slow() ? settings_.slow_window : settings_.window;
}

// The score is written only when it changes, so that quick listings, one after another on
// several threads, do not pass its cache line between them. slept is known only for a
// listing this thread probed.
template <class System>
void ReadAhead<System>::note_listing(std::chrono::steady_clock::duration took, std::optional<bool> slept) {
  if (settings_.slow_listers == 0) return;
  if (!settings_.sleeps_counted) slept = true;
  if (slow()) {
    // One listing in probe_every is probed; when none of probes_at_once probed in a row
    // slept, listings are quick again.
    if (!slept) {
      if (since_probe_.fetch_add(1, std::memory_order_relaxed) + 1 >= probe_every) {
        since_probe_.store(0, std::memory_order_relaxed);
        read_ahead_detail::probe_next = true;
      }
      return;
    }
    if (*slept) {
      probes_.store(0, std::memory_order_relaxed);
    } else if (probes_.fetch_add(1, std::memory_order_relaxed) + 1 >= probes_at_once) {
      probes_.store(0, std::memory_order_relaxed);
      slow_score_.store(0, std::memory_order_relaxed);
      slow_.store(false, std::memory_order_relaxed);
    }
    return;
  }
  const bool took_long = took >= settings_.slow_after;
  int score = slow_score_.load(std::memory_order_relaxed);
  if (!took_long || (slept && !*slept)) {
    if (score > 0) slow_score_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // A listing that took long may have waited for a processor: this thread's next listing
  // tells whether it sleeps.
  if (!slept) {
    read_ahead_detail::probe_next = true;
    return;
  }
  if (score < slow_cap) {
    score = slow_score_.fetch_add(slow_step, std::memory_order_relaxed) + slow_step;
  }
  if (score < slow_from || slow_.exchange(true, std::memory_order_relaxed)) return;
  probes_.store(0, std::memory_order_relaxed);
  regroup_.store(true);
  // The pool gets the threads for it, once.
  pool().grow_to(settings_.slow_listers);
}

// Holding the lock: queues a waiting directory for a helper if its parent is open, first
// in first out or nearest first, as listings are quick or wait on the disk. A queued
// directory holds nothing open: its parent is taken only when a helper starts on it, and
// only if a listing or the chain still holds it then, so that what waits in the queues
// never keeps a descriptor the walk has let go of.
template <class System>
bool ReadAhead<System>::queue(Node& node) {
  if (node.stage != Node::Stage::waiting || node.slot.depth == 0 || node.rest ||
      node.unlisted) {
    return false;
  }
  // The first directory of the order has no parent here: the walk lists it itself.
  if (!node.parent || node.parent->own_fd.expired()) return false;
  node.stage = Node::Stage::queued;
  node.nearest_first = slow();
  if (node.nearest_first) {
    nearest_.push_back(*node.at);
    std::push_heap(nearest_.begin(), nearest_.end(), read_ahead_detail::later<NodePtr>);
    ++queued_nearest_;
  } else {
    queue_.push_back(*node.at);
    ++ahead_;
  }
  ++queued_;
  return true;
}

// Holding the lock: a queued directory is not to be taken by a helper any more.
template <class System>
void ReadAhead<System>::withdraw(Node& node) {
  --queued_;
  if (node.nearest_first) {
    --queued_nearest_;
  } else {
    --ahead_;
  }
}

// Holding the lock, once listings wait on the disk: what is queued first in, first out,
// and every waiting directory that may be listed, go to nearest_; tells how many more
// were queued.
template <class System>
std::size_t ReadAhead<System>::regroup() {
  std::size_t queued = 0;
  for (const NodePtr& node : order_) {
    if (node->stage == Node::Stage::queued && !node->nearest_first) {
      withdraw(*node);
      node->stage = Node::Stage::waiting;
    }
    if (queue(*node)) ++queued;
  }
  queue_.clear();
  return queued;
}

// Whether a helper may take a listing from nearest_.
template <class System>
bool ReadAhead<System>::room() const {
  return ahead_.load(std::memory_order_relaxed) < window() + listers();
}

// Holding the lock: queues the waiting directories among the first quarter window of the
// order whose parent is open, and tells how many. Directories that came into the order
// since may have moved listings read ahead farther down: there are never more than
// `window` of them in all. Starting listings only that near the front keeps the window
// from filling with listings far down the order while the walk lists what it needs next
// itself; so measured, a quarter did best.
template <class System>
std::size_t ReadAhead<System>::schedule() {
  // While listings wait on the disk, everything that may be listed is queued already.
  if (slow()) return 0;
  const std::size_t window = this->window();
  const std::size_t reach = std::max<std::size_t>(1, window / 4);
  std::size_t queued = 0;
  std::size_t seen = 0;
  // The nearest few are listed ahead even with the window full: directories that a
  // listing adds come right after it, before listings read ahead farther down, and the
  // walk would otherwise list those itself while the window waits for it.
  const std::size_t nearby = listers();
  for (auto it = order_.begin(); it != order_.end() && seen < reach; ++it, ++seen) {
    if (ahead_ >= window && (seen >= nearby || ahead_ >= window + nearby)) break;
    if ((*it)->rest) it = expand(it, reach - seen).first;
    if (queue(**it)) ++queued;
  }
  return queued;
}

// Wakes helpers for newly queued listings, only as many as the queue has work for beyond
// the helpers listing already: each of those takes the next listing itself when it is
// done, and waking a helper costs the waker a system call.
template <class System>
void ReadAhead<System>::wake_for(std::size_t queued) {
  if (queued == 0 || (queued_.load() == queued_nearest_.load() && !room())) return;
  const std::size_t listing = listing_.load(std::memory_order_relaxed);
  const std::size_t wanted = std::min<std::size_t>(listers(), queued_.load());
  if (wanted <= listing) return;
  for (std::size_t i = 0; i < std::min(queued, wanted - listing); ++i) {
    pool().work_queued();
  }
}

// Holding the lock: the queued directory nearest the front while the window has room,
// else the one queued first, marked as running, and the parent to list it below; nothing
// if there is none.
template <class System>
typename ReadAhead<System>::NodePtr ReadAhead<System>::take_queued(SharedDir& parent) {
  for (;;) {
    // Those taken by the walk, or dropped, since they were queued are passed over.
    NodePtr node;
    while (!nearest_.empty()) {
      if (nearest_.front()->stage == Node::Stage::queued && !room()) break;
      std::pop_heap(nearest_.begin(), nearest_.end(), read_ahead_detail::later<NodePtr>);
      NodePtr first = std::move(nearest_.back());
      nearest_.pop_back();
      if (first->stage == Node::Stage::queued) {
        node = std::move(first);
        break;
      }
    }
    while (!node && !queue_.empty()) {
      NodePtr first = std::move(queue_.front());
      queue_.pop_front();
      if (first->stage == Node::Stage::queued) node = std::move(first);
    }
    if (!node) return nullptr;
    withdraw(*node);
    parent = node->parent->own_fd.lock();
    if (!parent) {
      // Let go of since it was queued: the walk lists it when it gets there.
      node->stage = Node::Stage::waiting;
      continue;
    }
    ++ahead_;
    node->stage = Node::Stage::running;
    return node;
  }
}

}  // namespace ts::engine

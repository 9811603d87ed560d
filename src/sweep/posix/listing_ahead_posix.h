#pragma once
// Listings read ahead of a walk on Linux, on the process's helper threads (engine/pool.h),
// while the walk takes them strictly in its own order.
//
// The walk is depth-first with a stack of pending directories, so the order in which it
// will ask for listings is known as far as listings are complete: a directory's
// sub-directories come right after it, the one named by the walk rule's output first
// (when the directory has no marker entry), then the others in the reverse of their
// listing order, then what was pending before. That order is kept here as a list; the
// directories near its front are listed ahead, each below its parent's held descriptor by
// one name, never following a link, and the rest wait for the walk to come nearer. An
// output directory beside a marker entry is never listed: it is not in the order at all,
// nor is anything inside it. When the walk asks for a directory, it is given what
// was read ahead for it, waiting only for that one listing; one that no helper took yet
// it lists itself, and so a quick one that a helper took and has not handed in after a
// brief spin. Complete listings at the front of the order are taken out of it
// several at a time, so that the walk seldom waits for the order's lock while helpers
// hand theirs in. A listing read ahead is taken as it was read, the directory as it was
// at that moment of the walk; one moved or replaced since is told apart before any target
// below it is announced (still_in_place in fs.h). A name that could not be opened ahead
// is listed again by the walk itself. A directory that may be deleted is looked up when
// the walk takes the listing, as the walk's own listing does. A request that does not follow the order drops everything read ahead and starts
// again from it. The walk's chain of held directories (listing_context_posix.h) changes
// only when the walk takes a listing: a helper lists below a parent's descriptor only
// while the listing that opened it, or the chain, still holds it.
//
// Bounds: at most `window` listings are read ahead and not yet taken by the walk, and
// beyond them the few nearest the front of the order (as many as there are listers), each
// holding its sub-directories' names and, while it has sub-directories, one descriptor,
// plus at most one more for the parent it is listed below while it is listed. A directory
// queued for a helper holds nothing open until a helper starts on it. So however deep the
// walk goes while the projects beside it wait, what is read ahead of them stays within
// the window, which is drawn from a quarter of the descriptor limit. The order gives at
// most 64 of a listing's sub-directories a node of a few hundred bytes each at first; the
// others wait in a tail, each its name and one byte, and get nodes at most a window's
// worth at a time as the walk comes near. Nodes are so bounded by 64 for each listing in
// the order (the window, the nearest, and the walk's own path) and a window's worth, and a
// name waiting in a tail costs less than a quarter of what the walk's own stack keeps of
// the same directory, its whole path and more. A listing the walk takes holds three bytes
// and the name per entry, given back as the walk reads past them. A root of a million
// sub-directories peaks at about 100 MB, against 85 MB walked alone.
//
// Listings that wait on the file system (a cold walk, a network share, a file system served
// by a process) are many at once: when several recent ones took long and slept in the
// kernel, more helpers list, with a larger window, until a few hundred listings go by
// with none of those probed sleeping. Then every
// directory whose parent is open is queued as soon as that parent's listing is complete,
// and helpers take the one nearest the front of the order first, as long as the window has
// room: the walk's next listing is then mostly on its way already, and the file system has
// many requests at once.
//
// Quick listings are read ahead only on processors that nothing else wants, as the system's
// count of runnable threads tells every few hundred listings: with none to spare, a helper
// woken for a listing waits for a processor, and the walk with it, so the walk lists alone.
//
// Nor are they read ahead where there is nothing to read: a directory that holds nothing
// costs a helper as much to hand over as it costs the walk to list, so where nearly every
// listing of a stretch of a few hundred held nothing (a wide directory of empty ones), the
// walk lists alone for a while, and reads ahead again ever more rarely while that holds.
// Helpers start only once the walk has met a listing that slept in the kernel, or a few
// dozen that held something: a process with threads pays for every use of a descriptor.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/fs.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/posix/listing_context_posix.h"
#include "sweep/engine/pool.h"

namespace ts {

struct ReadAheadSettings {
  unsigned listers = 1;     // helper threads listing at once
  std::size_t window = 1;   // listings read ahead and not yet taken, at most
  // The same while listings wait on the file system: then more of them are in flight at
  // once. None (0) keeps the above. Listings are taken to wait once several recent ones
  // took slow_after or longer and slept in the kernel meanwhile, as the kernel counts a
  // thread's sleeps (a listing may also be slow for want of a processor, which is no
  // sleep); until probed ones stop sleeping. Without that count (sleeps_counted false, for
  // tests) slow listings alone decide.
  unsigned slow_listers = 0;
  std::size_t slow_window = 0;
  std::chrono::nanoseconds slow_after = std::chrono::microseconds(50);
  bool sleeps_counted = true;
  // Whether quick listings are read ahead only on processors nothing else wants; the
  // process's own choice does, tests mostly read ahead with `listers` helpers whatever
  // the load.
  bool load_counted = false;
  // Whether the walk lists alone for a while where nearly every listing held nothing; the
  // process's own choice does.
  bool contents_counted = false;
  // For tests: other than 0, the machine is taken to be busy for every other stretch of
  // so many listings, whatever the load.
  std::size_t busy_period = 0;
  // For tests: the walk lists itself any quick listing that a helper has not handed in,
  // rather than spinning for it first.
  bool takes_over = false;
};

// What this process reads ahead with: nothing on one processor, or when the descriptor
// limit leaves too little room.
std::optional<ReadAheadSettings> read_ahead_settings();

// For tests: read ahead with these settings, or never (nullopt); reset() gives the choice
// back to the process.
void force_read_ahead(std::optional<ReadAheadSettings> settings);
void reset_read_ahead();

class ReadAhead final : public engine::User {
 public:
  ReadAhead(ListingContext::State& held, WalkRule rule, ReadAheadSettings settings);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // The walk's thread, before each listing: whether it is taken from here, by list().
  // While quick listings have no processor to spare, the walk lists alone, as on one
  // processor, and what was read ahead goes.
  bool takes();
  // The walk's listing of dir.
  Result<DirListing> list(const SubDir& dir);

  bool wants_helper() const override;
  void help(std::unique_lock<engine::SpinLock>& guard) override;

  // For tests: the listings helpers have read ahead in this process so far.
  static std::uint64_t listed_by_helpers();

  struct Node;
  using NodePtr = std::shared_ptr<Node>;

 private:
  void drop(std::list<NodePtr>::iterator from, std::list<NodePtr>::iterator to);
  void let_go(Node& node);
  std::pair<NodePtr, std::size_t> node_for(const SubDir& dir);
  static bool is_for(const Node& node, const SubDir& dir);
  std::pair<NodePtr, std::size_t> take_from_order(const SubDir& dir);
  NodePtr take_over(const NodePtr& running);
  void drop_taken_ahead();
  void read_by_walk(Node& node, const SubDir& dir);
  NodePtr make_child(const NodePtr& parent, std::string_view name, std::uint32_t index,
                     std::uint64_t width) const;
  std::list<NodePtr> children_of(const NodePtr& node) const;
  std::pair<std::list<NodePtr>::iterator, std::size_t> expand(std::list<NodePtr>::iterator tail_at,
                                                              std::size_t n);
  std::size_t finished(const NodePtr& node, std::list<NodePtr>& children);
  NodePtr take_queued(SharedFd& parent);
  bool queue(Node& node);
  void withdraw(Node& node);
  std::size_t regroup();
  bool room() const;
  bool slow() const;
  unsigned listers() const;
  std::size_t window() const;
  void note_listing(std::chrono::steady_clock::duration took, std::optional<bool> slept);
  void look_at_load();
  void look_at_contents();
  void start_helpers();
  std::size_t schedule();
  void wake_for(std::size_t queued);

  ListingContext::State& held_;
  const WalkRule rule_;
  const ReadAheadSettings settings_;
  engine::SpinLock lock_;    // for what follows
  std::list<NodePtr> order_;     // the walk's order after taken_ahead_
  // Complete listings the walk takes next, in its order; only the walk's thread touches
  // these, and the order's lock is held to drop them.
  std::deque<NodePtr> taken_ahead_;
  // Listings running, or done and not yet taken, and those queued first in, first out.
  std::atomic<std::size_t> ahead_{0};
  // For helpers while listings are quick, in the order queued. Taking the latest queued
  // first, mostly the nearest to the front, was measured slower: a helper then mostly
  // lists the very directory the walk asks for next, and the walk waits for it instead of
  // listing beside it.
  std::deque<NodePtr> queue_;
  // For helpers while listings wait on the disk: a heap, nearest the front first.
  std::vector<NodePtr> nearest_;
  engine::Signal done_;      // the listing the walk waits for is complete
  std::atomic<const Node*> awaited_{nullptr};
  std::atomic<std::size_t> queued_{0};   // listings a helper may take
  std::atomic<std::size_t> queued_nearest_{0};  // of them in nearest_
  std::atomic<unsigned> listing_{0};     // helpers inside help(); guarded by the pool's lock
  // Whether listings wait on the file system now. While not, recent listings by helpers
  // that took long and slept: up by several for each such one, down by one for each quick
  // one.
  std::atomic<bool> slow_{false};
  std::atomic<int> slow_score_{0};
  // While so: listings since the last probed one, and probed ones in a row that did not
  // sleep.
  std::atomic<unsigned> since_probe_{0};
  std::atomic<unsigned> probes_{0};
  // Set when listings start to wait: what is queued, and what may be, goes to nearest_ at
  // the next hand-in.
  std::atomic<bool> regroup_{false};
  engine::Signal helper_left_;
  // Helpers that list quick listings now: settings_.listers, fewer while the machine is
  // busy, none while it has no processor to spare (busy_); set by the walk's thread,
  // which alone counts what it took.
  std::atomic<unsigned> free_listers_;
  std::size_t taken_ = 0;
  bool busy_ = false;
  // Set by the walk's thread: listings taken in this stretch and of them those that held
  // nothing; whether the walk lists alone for it, as reading ahead found nothing to read,
  // and for how many stretches more; and how many the next such finding gives.
  std::size_t stretch_taken_ = 0;
  std::size_t stretch_empty_ = 0;
  bool nothing_to_read_ = false;
  unsigned alone_left_ = 0;
  unsigned alone_stretches_ = 1;
  bool helpers_started_ = false;
  posix_dir::Fd loadavg_;
};

}  // namespace ts

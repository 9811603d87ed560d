#pragma once
// Listings read ahead of a walk on the process's helper threads (pool.h), while the walk
// takes them strictly in its own order; each system gives it only its own calls.
//
// The walk is depth-first with a stack of pending directories, so the order in which it
// will ask for listings is known as far as listings are complete: a directory's
// sub-directories come right after it, the one named by the walk rule's output first
// (when the directory has no marker entry), then the others in the reverse of their
// listing order, then what was pending before. That order is kept here as a list; the
// directories near its front are listed ahead, each below its parent's held directory by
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
// the walk takes the listing, as the walk's own listing does. A request that does not
// follow the order drops everything read ahead and starts again from it. The walk's chain
// of held directories changes only when the walk takes a listing: a helper lists below a
// parent only while the listing that opened it, or the chain, still holds it.
//
// Bounds: at most `window` listings are read ahead and not yet taken by the walk, and
// beyond them the few nearest the front of the order (as many as there are listers), each
// holding its sub-directories' names and, while it has sub-directories, one open
// directory, plus at most one more for the parent it is listed below while it is listed.
// A directory queued for a helper holds nothing open until a helper starts on it. So
// however deep the walk goes while the projects beside it wait, what is read ahead of them
// stays within the window, which each system draws from what it may hold open. The order
// gives at most 64 of a listing's sub-directories a node of a few hundred bytes each at
// first; the others wait in a tail, each its name and one byte, and get nodes at most a
// window's worth at a time as the walk comes near. Nodes are so bounded by 64 for each
// listing in the order (the window, the nearest, and the walk's own path) and a window's
// worth, and a name waiting in a tail costs less than a quarter of what the walk's own
// stack keeps of the same directory, its whole path and more. A listing the walk takes
// holds three bytes and the name per entry, given back as the walk reads past them. A root
// of a million sub-directories peaks at about 100 MB, against 85 MB walked alone.
//
// Listings that wait on the file system (a cold walk, a network share, a file system served
// by a process) are many at once: when several recent ones took long and slept, as the
// system counts a thread's sleeps, more helpers list, with a larger window, until a few
// hundred listings go by with none of those probed sleeping. Then every directory whose
// parent is open is queued as soon as that parent's listing is complete, and helpers take
// the one nearest the front of the order first, as long as the window has room: the walk's
// next listing is then mostly on its way already, and the file system has many requests
// at once. A system that cannot count sleeps never takes listings to wait so.
//
// Quick listings are read ahead only on processors that nothing else wants, as the system's
// count of runnable threads tells every few hundred listings (where it has one): with none
// to spare, a helper woken for a listing waits for a processor, and the walk with it, so
// the walk lists alone.
//
// Nor are they read ahead where there is nothing to read: a directory that holds nothing
// costs a helper as much to hand over as it costs the walk to list, so where nearly every
// listing of a stretch of a few hundred held nothing (a wide directory of empty ones), the
// walk lists alone for a while, and reads ahead again ever more rarely while that holds.
// Helpers start only once the walk has met a listing that slept, or a few dozen that held
// something: a process with threads pays for every use of an open directory.
//
// What a system gives, as the type System:
//   Dir        an open directory, closed when destroyed; move-only.
//   Context    the walk's chain of held directories: static next_slot(depth),
//              path_of(SubDir), defer_closes() and close_released().
//   enter(context, slot, dir, path, shared Dir)  the walk takes dir's listing: the chain
//              holds it in slot, if it kept its directory open; fails for want of handles
//              or memory, or where the system's own walk would fail the listing.
//   leave_unlisted(context, slot, name)  the walk was handed an unlisted directory.
//   Load       made once per walk, with whether the load is counted: runnable() tells the
//              threads ready to run on the machine now, or nothing.
//   processors()      the processors online.
//   own_sleeps()      how often this thread has slept waiting so far, or nothing.
//   open_below(parent, name)   the directory `name` of an open parent, for listing,
//                              never through a link.
//   open_listed(dir, context)  the walk's own open of a directory it lists.
//   record(dir, rule)          dir read to its end or a failed read.
//   sub_dir_to_delete(dir, entry, slot)  the entry of the open dir (none: it was not kept)
//                                        as a SubDir to be deleted, as fs.h has it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/engine/pool.h"
#include "sweep/fs.h"

namespace ts::engine {

struct ReadAheadSettings {
  unsigned listers = 1;     // helper threads listing at once
  std::size_t window = 1;   // listings read ahead and not yet taken, at most
  // The same while listings wait on the file system: then more of them are in flight at
  // once. None (0) keeps the above. Listings are taken to wait once several recent ones
  // took slow_after or longer and slept meanwhile, as the system counts a thread's sleeps
  // (a listing may also be slow for want of a processor, which is no sleep); until probed
  // ones stop sleeping. Without that count (sleeps_counted false, for tests) slow listings
  // alone decide.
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

// What this process reads ahead with, where a walk may hold `room` directories open for
// it: nothing on one processor, or with too little room. The system tells the room.
std::optional<ReadAheadSettings> read_ahead_settings(std::size_t room);
// The room a system that cannot tell gives: what the largest settings take.
std::size_t read_ahead_full_room();

// For tests: read ahead with these settings, or never (nullopt); reset() gives the choice
// back to the process.
void force_read_ahead(std::optional<ReadAheadSettings> settings);
void reset_read_ahead();

// Memory for a large block of listed names that goes back to the system as soon as it is
// freed; nothing where the system gives none so, and the heap serves.
void* map_block(std::size_t size);
void unmap_block(void* block, std::size_t size);

// The entries of one listing, one after another, each its type, its name's length (one
// byte, or two after the type for a name of 256 bytes or more), the name and a NUL, in
// blocks that never move once written, so that a wide directory's
// listing grows without copying what it holds. Blocks start small and double, as most
// listings are short. The large ones are mapped from the system and given back as soon as
// the walk has read past them: the listing shrinks while the walk's own stack grows with
// the directory's sub-directories, where the allocator would keep what was freed.
class EntryStore {
 public:
  struct Item {
    std::string_view name;  // also a C string
    bool is_dir = false;
    bool unlisted = false;  // a directory not to be read ahead; see Recorded
  };

  EntryStore() = default;
  EntryStore(EntryStore&&) noexcept = default;
  EntryStore& operator=(EntryStore&&) noexcept = default;

  // A name of fewer than 64 KiB.
  void add(std::string_view name, bool is_dir, bool unlisted);

  // Every entry in order, for what is still held.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t b = taken_block_; b < blocks_.size(); ++b) {
      for (std::size_t at = b == taken_block_ ? taken_at_ : 0; at < blocks_[b].used;) {
        const Item item = item_at(blocks_[b], at);
        at += stored_size(item.name);
        visit(item);
      }
    }
  }

  // The next entry from the front, valid until the next call; what was taken before it
  // is given back. False once all were taken.
  bool take(Item& item);

 private:
  static constexpr std::size_t mapped_from = 64 * 1024;

  class Block {
   public:
    explicit Block(std::size_t size);
    Block(Block&& other) noexcept
        : size(other.size), used(other.used), heap_(std::move(other.heap_)),
          mapped_(std::exchange(other.mapped_, nullptr)) {}
    Block& operator=(Block&&) = delete;
    ~Block() { free(); }
    char* data() const { return mapped_ != nullptr ? mapped_ : heap_.get(); }
    void free();
    const std::size_t size;
    std::size_t used = 0;

   private:
    std::unique_ptr<char[]> heap_;
    char* mapped_ = nullptr;
  };

  // A name of 255 bytes fits in the first block.
  static std::size_t block_size(std::size_t index) {
    return std::size_t{512} << std::min<std::size_t>(index, 11);
  }
  static constexpr char wide_length = 4;  // in the type: two bytes of length follow
  static std::size_t stored_size(std::string_view name) {
    return name.size() + (name.size() > 255 ? 4 : 3);
  }
  static Item item_at(const Block& block, std::size_t at) {
    const char* record = block.data() + at;
    const char type = static_cast<char>(record[0] & ~wide_length);
    if ((record[0] & wide_length) != 0) {
      const std::size_t length =
          static_cast<std::size_t>(static_cast<unsigned char>(record[1])) << 8 |
          static_cast<unsigned char>(record[2]);
      return Item{std::string_view(record + 3, length), type != 0, type == 2};
    }
    return Item{std::string_view(record + 2, static_cast<unsigned char>(record[1])), type != 0,
                type == 2};
  }

  std::vector<Block> blocks_;
  std::size_t taken_block_ = 0;
  std::size_t taken_at_ = 0;
};

// One listing, kept as the walk decides by it: the sub-directories and the entries named
// as the marker, in the listing's order.
template <class Dir>
struct Recorded {
  // An entry the system's listing delivered, "." and ".." aside. An unlisted directory
  // is one that the system's own listing would not open (where opening it would have its
  // contents fetched from elsewhere): it keeps its place in the order but is never read
  // ahead, and the walk asks the system for it as it comes to it.
  void add(std::string_view name, bool is_dir, const WalkRule& rule, bool unlisted = false) {
    empty = false;
    const bool marker = name == rule.marker;
    if (!is_dir && !marker) return;
    has_dirs = has_dirs || is_dir;
    has_marker = has_marker || marker;
    entries.add(name, is_dir, is_dir && unlisted);
  }

  EntryStore entries;
  int read_error = 0;  // the read that ended the listing failed so
  bool empty = true;   // nothing but "." and ".."
  bool has_dirs = false;
  bool has_marker = false;
  std::shared_ptr<const Dir> dir;  // kept while it has sub-directories to list below it
};

template <class System>
class ReadAhead final : public User {
 public:
  using Dir = typename System::Dir;
  using SharedDir = std::shared_ptr<const Dir>;
  using Context = typename System::Context;
  using Listed = Recorded<Dir>;

  ReadAhead(Context& held, WalkRule rule, ReadAheadSettings settings);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // The walk's thread, before each listing: whether it is taken from here, by list().
  // While quick listings have no processor to spare, the walk lists alone, as on one
  // processor, and what was read ahead goes.
  bool takes();
  // The walk's listing of dir.
  Result<DirListing> list(const SubDir& dir);
  // The walk's thread, having run short of handles, descriptors or memory: everything
  // read ahead goes and the helpers listing for this walk are waited for, so that the
  // walk holds what it would hold alone. Tells whether anything was held ahead, that is,
  // whether doing again what ran short may now succeed.
  bool let_go_of_all();

  bool wants_helper() const override;
  void help(std::unique_lock<SpinLock>& guard) override;

  // For tests: the listings helpers have read ahead in this process so far.
  static std::uint64_t listed_by_helpers();

  struct Node;
  using NodePtr = std::shared_ptr<Node>;

 private:
  void drop(typename std::list<NodePtr>::iterator from, typename std::list<NodePtr>::iterator to);
  void let_go(Node& node);
  std::pair<NodePtr, std::size_t> node_for(const SubDir& dir);
  static bool is_for(const Node& node, const SubDir& dir);
  std::pair<NodePtr, std::size_t> take_from_order(const SubDir& dir);
  NodePtr take_over(const NodePtr& running);
  void drop_taken_ahead();
  void read_by_walk(Node& node, const SubDir& dir);
  NodePtr make_child(const NodePtr& parent, std::string_view name, std::uint32_t index,
                     std::uint64_t width, bool unlisted) const;
  std::list<NodePtr> children_of(const NodePtr& node) const;
  std::pair<typename std::list<NodePtr>::iterator, std::size_t> expand(
      typename std::list<NodePtr>::iterator tail_at, std::size_t n);
  std::size_t finished(const NodePtr& node, std::list<NodePtr>& children);
  NodePtr take_queued(SharedDir& parent);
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

  Context& held_;
  const WalkRule rule_;
  const ReadAheadSettings settings_;
  SpinLock lock_;    // for what follows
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
  Signal done_;      // the listing the walk waits for is complete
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
  Signal helper_left_;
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
  typename System::Load load_;
};

}  // namespace ts::engine

// Listings read ahead of a walk on Linux; see listing_ahead_posix.h.

#include "sweep/posix/listing_ahead_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sweep/dir_listing_state.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/engine/pool.h"

namespace ts {

namespace {

using posix_dir::batch_size;
using posix_dir::Fd;
using posix_dir::next_record;
using posix_dir::Record;

// Past this many listings ahead, and past this many helpers listing, a warm walk on tmpfs
// got no faster when measured: the walk's own thread, which takes every listing in turn,
// sets the pace, and more helpers only contend for the order's lock.
constexpr std::size_t max_window = 128;
constexpr unsigned max_listers = 4;

// Complete listings at the front of the order that the walk takes out of it in one turn of
// the order's lock, so that it seldom waits for helpers handing in theirs.
constexpr std::size_t take_at_once = 16;

// At most so many of a listing's sub-directories get their nodes in the order at once;
// the others wait, as names, in a tail that stands where they come and gives them nodes
// as the walk comes near. A node costs several times what the walk's own stack keeps of a
// directory.
constexpr std::size_t nodes_at_once = 64;

// A cold walk waits on the disk, not on processors: with listings that slow, more of them
// in flight at once pay, as many as the disk takes, whatever the number of processors.
// Measured on ext4 in a loop file after dropping the caches, with listings taken nearest
// the walk first: while the disk answered in about 0.3 ms, 32 and 48 listers did alike;
// while it took 1 to 2 ms, 64 with a window of 2048 took 0.46x fd's time against 0.59x
// for 32 with 1024; 64 with a window of 1024 did worse than either. A warm listing
// takes a few microseconds, one that reads the disk hundreds; a listing may be slow for
// want of a processor too, so the process's reads from the disk decide.
constexpr unsigned max_slow_listers = 64;
constexpr std::size_t max_slow_window = 2048;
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

// Set by tests: the outer optional says whether they chose, the inner what.
std::optional<std::optional<ReadAheadSettings>> forced;

std::atomic<std::uint64_t> helper_listings{0};

constexpr int listing_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entries of one listing, one after another, each its type, its name's length, the
// name and a NUL, in blocks that never move once written, so that a wide directory's
// listing grows without copying what it holds. Blocks start small and double, as most
// listings are short. The large ones are mapped from the system and given back as soon as
// the walk has read past them: the listing shrinks while the walk's own stack grows with
// the directory's sub-directories, where the allocator would keep what was freed.
class EntryStore {
 public:
  struct Item {
    std::string_view name;  // also a C string
    bool is_dir = false;
  };

  EntryStore() = default;
  EntryStore(EntryStore&&) noexcept = default;
  EntryStore& operator=(EntryStore&&) noexcept = default;

  void add(std::string_view name, bool is_dir) {
    const std::size_t needed = name.size() + 3;
    if (blocks_.empty() || blocks_.back().used + needed > blocks_.back().size) {
      blocks_.emplace_back(block_size(blocks_.size()));
    }
    Block& block = blocks_.back();
    char* to = block.data() + block.used;
    to[0] = is_dir ? 1 : 0;
    to[1] = static_cast<char>(name.size());
    std::memcpy(to + 2, name.data(), name.size());
    to[2 + name.size()] = '\0';
    block.used += needed;
  }

  // Every entry in order, for what is still held.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t b = taken_block_; b < blocks_.size(); ++b) {
      for (std::size_t at = b == taken_block_ ? taken_at_ : 0; at < blocks_[b].used;) {
        const Item item = item_at(blocks_[b], at);
        at += item.name.size() + 3;
        visit(item);
      }
    }
  }

  // The next entry from the front, valid until the next call; what was taken before it
  // is given back. False once all were taken.
  bool take(Item& item) {
    while (taken_block_ < blocks_.size() && taken_at_ >= blocks_[taken_block_].used) {
      blocks_[taken_block_].free();
      ++taken_block_;
      taken_at_ = 0;
    }
    if (taken_block_ == blocks_.size()) return false;
    item = item_at(blocks_[taken_block_], taken_at_);
    taken_at_ += item.name.size() + 3;
    return true;
  }

 private:
  static constexpr std::size_t mapped_from = 64 * 1024;

  class Block {
   public:
    explicit Block(std::size_t size) : size(size) {
      if (size >= mapped_from) {
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                              -1, 0);
        if (mapped != MAP_FAILED) {
          mapped_ = static_cast<char*>(mapped);
          return;
        }
      }
      heap_ = std::make_unique<char[]>(size);
    }
    Block(Block&& other) noexcept
        : size(other.size), used(other.used), heap_(std::move(other.heap_)),
          mapped_(std::exchange(other.mapped_, nullptr)) {}
    Block& operator=(Block&&) = delete;
    ~Block() { free(); }
    char* data() const { return mapped_ != nullptr ? mapped_ : heap_.get(); }
    void free() {
      if (mapped_ != nullptr) ::munmap(mapped_, size);
      mapped_ = nullptr;
      heap_.reset();
    }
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
  static Item item_at(const Block& block, std::size_t at) {
    const char* record = block.data() + at;
    return Item{std::string_view(record + 2, static_cast<unsigned char>(record[1])),
                record[0] != 0};
  }

  std::vector<Block> blocks_;
  std::size_t taken_block_ = 0;
  std::size_t taken_at_ = 0;
};

// Names pushed in one order and taken back in the other, as the walk's own stack takes
// the sub-directories of a listing: each name followed by its length, in blocks given back
// once emptied. Blocks start small and double.
class NameStack {
 public:
  void push(std::string_view name) {
    const std::size_t needed = name.size() + 1;
    if (blocks_.empty() || blocks_.back().used + needed > blocks_.back().size) {
      blocks_.emplace_back(std::size_t{512} << std::min<std::size_t>(blocks_.size(), 7));
    }
    Block& block = blocks_.back();
    std::memcpy(block.data.get() + block.used, name.data(), name.size());
    block.data[block.used + name.size()] = static_cast<char>(name.size());
    block.used += needed;
  }
  bool empty() const { return blocks_.empty(); }
  // The name pushed last, taken off; valid until the next call. Not for an empty stack.
  std::string_view pop() {
    Block& block = blocks_.back();
    const auto length = static_cast<unsigned char>(block.data[block.used - 1]);
    block.used -= std::size_t{length} + 1;
    const std::string_view name(block.data.get() + block.used, length);
    if (block.used == 0) {
      last_ = std::move(block.data);  // the name stays valid
      blocks_.pop_back();
    }
    return name;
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

// One listing, kept as the walk decides by it: the sub-directories and the entries named
// as the marker, in the listing's order.
struct Recorded {
  EntryStore entries;
  int read_error = 0;  // the read that ended the listing failed so
  bool empty = true;   // nothing but "." and ".."
  bool has_dirs = false;
  bool has_marker = false;
  SharedFd fd;  // kept while it has sub-directories to list below it
};

// A symbolic link's record says DT_LNK whatever it points to; an unknown type is looked
// up without following.
bool is_real_dir(int dir, const Record& record) {
  if (record.type != DT_UNKNOWN) return record.type == DT_DIR;
  struct stat st;
  return ::fstatat(dir, record.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// How many times this thread has slept in the kernel so far (voluntary context switches:
// waiting for a disk, a network, a file system's own process), or nothing where that
// cannot be read. Being preempted for another thread does not count.
std::optional<long> own_sleeps() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return std::nullopt;
  return usage.ru_nvcsw;
}

// The threads the system has ready to run at the moment, the walk's own among them, as
// /proc/loadavg tells it ("runnable/all" in its fourth field), or nothing where that cannot
// be read.
std::optional<long> runnable_threads(const Fd& loadavg) {
  if (!loadavg.valid()) return std::nullopt;
  char text[128];
  const ssize_t got = ::pread(loadavg.get(), text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  const std::string_view all(text, static_cast<std::size_t>(got));
  std::size_t at = all.find('/');
  if (at == std::string_view::npos) return std::nullopt;
  long runnable = 0;
  long scale = 1;
  while (at > 0 && all[at - 1] >= '0' && all[at - 1] <= '9') {
    runnable += (all[--at] - '0') * scale;
    scale *= 10;
  }
  if (scale == 1) return std::nullopt;
  return runnable;
}

// Whether this thread looks at its sleeps around its next listing: set after a slow one.
thread_local bool probe_next = false;

// Each thread's batch buffer, kept for its next listing.
char* batch() {
  static thread_local std::unique_ptr<char[]> buffer(new char[batch_size]);
  return buffer.get();
}

// Reads a directory to its end, or to a failed read, as the walk's listing does.
Recorded record(Fd dir, const WalkRule& rule) {
  Recorded listed;
  char* const buffer = batch();
  for (;;) {
    const ssize_t got = ::getdents64(dir.get(), buffer, batch_size);
    if (got < 0) listed.read_error = errno;
    if (got <= 0) break;
    std::size_t pos = 0;
    Record record;
    while (next_record(buffer, static_cast<std::size_t>(got), pos, record)) {
      if (posix_dir::is_dot_or_dot_dot(record.name)) continue;
      listed.empty = false;
      const bool is_dir = is_real_dir(dir.get(), record);
      const bool marker = record.name == rule.marker;
      if (!is_dir && !marker) continue;
      listed.has_dirs = listed.has_dirs || is_dir;
      listed.has_marker = listed.has_marker || marker;
      listed.entries.add(record.name, is_dir);
    }
  }
  if (listed.has_dirs) listed.fd = std::make_shared<const Fd>(std::move(dir));
  return listed;
}

// Hands the walk a listing that is complete already. A directory that may be deleted is
// looked up when the walk takes it, below the listed directory, as the walk's own listing
// does: what a deletion checks against is what the name is then, not when it was read.
class RecordedListing final : public DirListing::State {
 public:
  RecordedListing(Path dir, Recorded listed, SubDir::Parent slot)
      : dir_(std::move(dir)), listed_(std::move(listed)), slot_(slot) {}

  // What has been delivered is let go of as the walk goes on, so that a wide directory's
  // listing shrinks while the walk's stack grows with its sub-directories.
  ListItem next() override {
    EntryStore::Item entry;
    if (listed_.entries.take(entry)) return DirEntry(dir_, entry.name, entry.is_dir);
    if (listed_.read_error != 0) return SysError::os(std::exchange(listed_.read_error, 0));
    return ListingEnd{};
  }

  SubDir sub_dir(const DirEntry& entry) override { return SubDir(entry.name(), slot_); }

  // The entry's name is a C string in the listing.
  Result<SubDir> sub_dir_to_delete(const DirEntry& entry) override {
    if (!listed_.fd) return SysError::os(EBADF);
    return sub_dir_to_delete_in(listed_.fd->get(), entry, slot_);
  }

 private:
  Path dir_;
  Recorded listed_;
  const SubDir::Parent slot_;
};

}  // namespace

struct ReadAhead::Node {
  enum class Stage { waiting, queued, running, by_walk, done };

  std::string name;
  SubDir::Parent slot;              // its own, for what its listing hands out
  std::uint64_t parent_serial = 0;  // its parent's slot
  NodePtr parent;                   // none for the first directory of the order
  std::atomic<Stage> stage{Stage::waiting};  // changed holding the lock
  bool dropped = false;   // out of the order; what it holds goes when its listing ends
  bool ahead = false;     // listed by a helper
  bool nearest_first = false;  // queued in nearest_, counted ahead only once taken
  std::uint32_t index = 0;  // among its parent's sub-directories, in the walk's order
  // Its place in the walk's order, as a number, and the end of those of what is below it:
  // a sub-directory gets a share of its parent's range. Where a range is used up, what is
  // below gets its parent's place, and the order between those is worked out from the
  // tree.
  std::uint64_t place = 0;
  std::uint64_t places_end = UINT64_MAX;
  std::optional<SysError> open_error;
  Recorded listed;
  // Its descriptor once listed, whoever holds it then: its own listing until the walk
  // takes that, then the walk's chain, which may close it for its budget.
  std::weak_ptr<const Fd> own_fd;
  std::list<NodePtr>::iterator at;
  // Only in a tail: the sub-directories of its parent that have no node yet, the one the
  // walk takes first on top, and what the next of them gets.
  struct Rest {
    NameStack names;
    std::uint32_t next_index = 0;
    std::uint64_t width = 0;
  };
  std::unique_ptr<Rest> rest;
};

namespace {

// Whether a comes before b in the walk's order, both in the same order: a directory before
// what is below it, and below a common ancestor, the branch the walk takes first.
bool before(const ReadAhead::Node* a, const ReadAhead::Node* b) {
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
bool later(const ReadAhead::NodePtr& a, const ReadAhead::NodePtr& b) {
  return before(b.get(), a.get());
}

}  // namespace

std::optional<ReadAheadSettings> read_ahead_settings() {
  if (forced) return *forced;
  const unsigned processors = engine::machine_threads();
  if (processors <= 1) return std::nullopt;
  ReadAheadSettings settings;
  settings.load_counted = true;
  settings.contents_counted = true;
  // The walk's own thread keeps one processor busy.
  settings.listers = std::min(processors - 1, max_listers);
  // A quarter of the descriptor limit, beside the half that deletion draws on and the
  // walk's own chain: two for each listing in the window, one for each lister.
  rlimit limit{};
  std::size_t room = 2 * (max_slow_window + max_slow_listers);
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    room = static_cast<std::size_t>(limit.rlim_cur) / 4;
  }
  // What read-ahead holds open is at most the window, the nearest listings beyond it (as
  // many as there are listers), and for each lister the parent it lists below.
  if (room < 2 * settings.listers + 16) return std::nullopt;
  settings.window = std::min(max_window, room / 2 - settings.listers);
  // With less room than the full slow window takes, fewer listers too, each with at
  // least three listings of the window to itself: with the common limit of 1024, 32
  // listers and a window of 96.
  const std::size_t slow_listers = std::min<std::size_t>(max_slow_listers, room / 8);
  if (slow_listers > settings.listers) {
    settings.slow_listers = static_cast<unsigned>(slow_listers);
    settings.slow_window = std::min(max_slow_window, room / 2 - slow_listers);
  }
  return settings;
}

void force_read_ahead(std::optional<ReadAheadSettings> settings) { forced = settings; }
void reset_read_ahead() { forced.reset(); }

std::uint64_t ReadAhead::listed_by_helpers() {
  return helper_listings.load(std::memory_order_relaxed);
}

ReadAhead::ReadAhead(ListingContext::State& held, WalkRule rule, ReadAheadSettings settings)
    : held_(held), rule_(rule), settings_(settings), free_listers_(settings.listers) {
  if (settings_.load_counted) loadavg_.reset(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  // The walk's thread sets the pace; helpers close what it lets go of.
  held_.defer_closes();
  engine::Pool& pool = engine::pool();
  if (!settings_.contents_counted) start_helpers();
  std::lock_guard<engine::SpinLock> guard(pool.lock);
  pool.add(*this);
}

// The walk's thread. Where the contents are counted, helpers start only once the walk has
// met a listing that slept in the kernel, or a few dozen listings that held something: a
// process with threads pays for every descriptor it uses (the kernel then counts each
// use), and a walk of directories that hold nothing has nothing for helpers to read.
void ReadAhead::start_helpers() {
  if (helpers_started_) return;
  helpers_started_ = true;
  engine::pool().grow_to(settings_.listers);
}

ReadAhead::~ReadAhead() {
  engine::Pool& pool = engine::pool();
  {
    std::lock_guard<engine::SpinLock> guard(pool.lock);
    pool.remove(*this);
  }
  // A helper still listing for this walk lets go of it only holding the pool's lock.
  for (;;) {
    const std::uint32_t seen = helper_left_.current();
    {
      std::lock_guard<engine::SpinLock> guard(pool.lock);
      if (listing_.load() == 0) break;
    }
    helper_left_.wait(seen);
  }
  std::lock_guard<engine::SpinLock> guard(lock_);
  drop_taken_ahead();
  drop(order_.begin(), order_.end());
}

bool ReadAhead::wants_helper() const {
  if (listing_.load(std::memory_order_relaxed) >= listers()) return false;
  const std::size_t nearest = queued_nearest_.load();
  return queued_.load() > nearest || (nearest > 0 && room());
}

void ReadAhead::help(std::unique_lock<engine::SpinLock>& guard) {
  listing_.fetch_add(1);
  guard.unlock();
  // One turn of the order's lock per listing: the one that hands in a listing also takes
  // the next, so that the walk, which takes that lock for every directory, seldom waits.
  NodePtr node;
  SharedFd parent;
  {
    std::lock_guard<engine::SpinLock> order_guard(lock_);
    node = take_queued(parent);
  }
  std::uint64_t listed = 0;
  while (node) {
    const std::optional<long> sleeps_before =
        std::exchange(probe_next, false) ? own_sleeps() : std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::openat(parent->get(), node->name.c_str(), listing_flags);
    ++listed;
    if (fd < 0) {
      node->open_error = SysError::os(errno);
    } else {
      node->listed = record(Fd(fd), rule_);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    std::optional<bool> slept;
    if (sleeps_before) {
      if (const std::optional<long> sleeps = own_sleeps()) slept = *sleeps > *sleeps_before;
    }
    note_listing(took, slept);
    parent.reset();
    node->ahead = true;
    std::list<NodePtr> children = children_of(node);
    std::size_t queued = 0;
    NodePtr next;
    {
      std::lock_guard<engine::SpinLock> order_guard(lock_);
      queued = finished(node, children);
      if (!node->dropped) queued += schedule();
      if (regroup_.exchange(false)) queued += regroup();
      next = take_queued(parent);
    }
    wake_for(queued);
    held_.close_released();
    node = std::move(next);
  }
  helper_listings.fetch_add(listed, std::memory_order_relaxed);
  guard.lock();
  listing_.fetch_sub(1);
  helper_left_.notify_all();
}

// Holding the lock: takes the directories from..to out of the order.
void ReadAhead::drop(std::list<NodePtr>::iterator from, std::list<NodePtr>::iterator to) {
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
void ReadAhead::let_go(Node& node) {
  node.dropped = true;
  if (node.stage == Node::Stage::queued) withdraw(node);
  if (node.stage == Node::Stage::running || (node.stage == Node::Stage::done && node.ahead)) {
    --ahead_;
  }
  if (node.stage != Node::Stage::running) {
    // Not to be taken from the queue any more.
    node.stage = Node::Stage::waiting;
    node.listed = Recorded();
  }
}

// Holding the lock: the first directory of the order, if it is dir; otherwise everything
// read ahead goes, and dir starts the order again. Tells how many listings were queued
// meanwhile.
std::pair<ReadAhead::NodePtr, std::size_t> ReadAhead::node_for(const SubDir& dir) {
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
  node->slot = ListingContext::State::next_slot(depth);
  node->parent_serial = dir.parent() ? dir.parent()->serial : 0;
  order_.push_front(node);
  node->at = order_.begin();
  return {node, 0};
}

void ReadAhead::read_by_walk(Node& node, const SubDir& dir) {
  // Before helpers start, a listing that waited on the file system starts them: it slept
  // in the kernel (a long listing of a wide directory that did not is no reason).
  const std::optional<long> sleeps_before = helpers_started_ ? std::nullopt : own_sleeps();
  Result<Fd> opened = open_listed(dir, held_);
  if (!opened.ok()) {
    node.open_error = opened.error();
    return;
  }
  node.listed = record(std::move(opened.value()), rule_);
  if (sleeps_before) {
    const std::optional<long> sleeps = own_sleeps();
    if (sleeps && *sleeps > *sleeps_before) start_helpers();
  }
}

bool ReadAhead::takes() {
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
    std::lock_guard<engine::SpinLock> guard(lock_);
    drop_taken_ahead();
    if (!order_.empty()) drop(order_.begin(), order_.end());
  }
  held_.close_released();
  return false;
}

Result<DirListing> ReadAhead::list(const SubDir& dir) {
  NodePtr node;
  std::size_t queued = 0;
  if (!taken_ahead_.empty()) {
    if (is_for(*taken_ahead_.front(), dir)) {
      node = std::move(taken_ahead_.front());
      taken_ahead_.pop_front();
      // Helpers that have nothing queued may be waiting for this listing to be taken.
      if (!slow() && queued_.load(std::memory_order_relaxed) == 0) {
        std::lock_guard<engine::SpinLock> guard(lock_);
        queued = schedule();
      }
    } else {
      std::lock_guard<engine::SpinLock> guard(lock_);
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
  Recorded listed = std::move(node->listed);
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
  const Status entered = held_.enter(node->slot, dir.parent(), path, listed.fd);
  wake_for(queued);
  if (error) return *error;
  if (!entered.ok()) return entered.error();
  return DirListing(std::make_unique<RecordedListing>(std::move(path), std::move(listed),
                                                      node->slot));
}

// The first directory of the order, if it is dir, and the listings complete right after
// it, taken out of the order in the same turn of the lock; tells how many listings were
// queued meanwhile.
std::pair<ReadAhead::NodePtr, std::size_t> ReadAhead::take_from_order(const SubDir& dir) {
  std::unique_lock<engine::SpinLock> guard(lock_);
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
        const bool done = !settings_.takes_over && engine::spin_until(complete);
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
    node->listed = Recorded();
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
ReadAhead::NodePtr ReadAhead::take_over(const NodePtr& running) {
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
void ReadAhead::drop_taken_ahead() {
  for (const NodePtr& node : taken_ahead_) let_go(*node);
  taken_ahead_.clear();
}

bool ReadAhead::is_for(const Node& node, const SubDir& dir) {
  const std::size_t depth = dir.parent() ? dir.parent()->depth + 1 : 0;
  return dir.parent() && node.parent_serial == dir.parent()->serial &&
         node.slot.depth == depth && node.name == dir.name();
}

// A node for the sub-directory name of parent, index-th among its sub-directories in the
// walk's order; width is the share of the parent's places each of them gets.
ReadAhead::NodePtr ReadAhead::make_child(const NodePtr& parent, std::string_view name,
                                         std::uint32_t index, std::uint64_t width) const {
  auto child = std::make_shared<Node>();
  if (width == 0) {
    child->place = parent->place;
    child->places_end = parent->place;
  } else {
    child->place = parent->place + 1 + index * width;
    child->places_end = child->place + width;
  }
  child->index = index;
  child->name.assign(name);
  child->slot = ListingContext::State::next_slot(parent->slot.depth + 1);
  child->parent_serial = parent->slot.serial;
  child->parent = parent;
  return child;
}

// The directories a complete listing adds to the order, right after it, in the order the
// walk will take them. Made without the order's lock: until the listing is handed in, only
// the thread that made it looks at it.
std::list<ReadAhead::NodePtr> ReadAhead::children_of(const NodePtr& node) const {
  std::list<NodePtr> children;
  const Recorded& listed = node->listed;
  if (!listed.has_dirs) return children;
  const auto is_other = [&](const EntryStore::Item& entry) {
    return entry.is_dir && entry.name != rule_.marker && entry.name != rule_.output;
  };
  std::size_t others = 0;
  std::optional<std::string_view> output;
  listed.entries.for_each([&](const EntryStore::Item& entry) {
    if (is_other(entry)) ++others;
    if (entry.is_dir && entry.name == rule_.output) output = entry.name;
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
  std::vector<std::string_view> last;
  auto tail = std::make_shared<Node>();
  tail->rest = std::make_unique<Node::Rest>();
  std::size_t seen = 0;
  listed.entries.for_each([&](const EntryStore::Item& entry) {
    if (!is_other(entry)) return;
    if (seen++ < others - now) {
      tail->rest->names.push(entry.name);
    } else {
      last.push_back(entry.name);
    }
  });
  std::uint32_t index = 0;
  const auto add = [&](std::string_view name) {
    NodePtr child = make_child(node, name, index++, width);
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
std::pair<std::list<ReadAhead::NodePtr>::iterator, std::size_t> ReadAhead::expand(
    std::list<NodePtr>::iterator tail_at, std::size_t n) {
  Node& tail = **tail_at;
  std::optional<std::list<NodePtr>::iterator> first;
  std::size_t queued = 0;
  for (std::size_t made = 0; made < std::max<std::size_t>(n, 1) && !tail.rest->names.empty();
       ++made) {
    const std::string_view name = tail.rest->names.pop();
    NodePtr child = make_child(tail.parent, name, tail.rest->next_index++, tail.rest->width);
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
std::size_t ReadAhead::finished(const NodePtr& node, std::list<NodePtr>& children) {
  if (node->dropped) {
    node->listed = Recorded();
    return 0;
  }
  node->own_fd = node->listed.fd;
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

bool ReadAhead::slow() const { return slow_.load(std::memory_order_relaxed); }

unsigned ReadAhead::listers() const {
  return slow() ? settings_.slow_listers : free_listers_.load(std::memory_order_relaxed);
}

// The walk's thread, now and then: as many listers as there are processors that nothing
// else wants, but one for the walk, and with none to spare the walk lists alone. Handing a
// listing to a helper costs a wake-up; with every processor busy, a woken thread waits for
// one, often for milliseconds, and the walk waits with it, where it would have listed the
// directory itself in microseconds. Listings that wait on the file system are many at once
// whatever the load: their helpers sleep.
void ReadAhead::look_at_load() {
  const std::optional<long> runnable = runnable_threads(loadavg_);
  if (!runnable) return;
  static const long online = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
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
void ReadAhead::look_at_contents() {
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

std::size_t ReadAhead::window() const {
  return slow() ? settings_.slow_window : settings_.window;
}

// The score is written only when it changes, so that quick listings, one after another on
// several threads, do not pass its cache line between them. slept is known only for a
// listing this thread probed.
void ReadAhead::note_listing(std::chrono::steady_clock::duration took, std::optional<bool> slept) {
  if (settings_.slow_listers == 0) return;
  if (!settings_.sleeps_counted) slept = true;
  if (slow()) {
    // One listing in probe_every is probed; when none of probes_at_once probed in a row
    // slept, listings are quick again.
    if (!slept) {
      if (since_probe_.fetch_add(1, std::memory_order_relaxed) + 1 >= probe_every) {
        since_probe_.store(0, std::memory_order_relaxed);
        probe_next = true;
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
    probe_next = true;
    return;
  }
  if (score < slow_cap) {
    score = slow_score_.fetch_add(slow_step, std::memory_order_relaxed) + slow_step;
  }
  if (score < slow_from || slow_.exchange(true, std::memory_order_relaxed)) return;
  probes_.store(0, std::memory_order_relaxed);
  regroup_.store(true);
  // The pool gets the threads for it, once.
  engine::pool().grow_to(settings_.slow_listers);
}

// Holding the lock: queues a waiting directory for a helper if its parent is open, first
// in first out or nearest first, as listings are quick or wait on the disk. A queued
// directory holds nothing open: its parent is taken only when a helper starts on it, and
// only if a listing or the chain still holds it then, so that what waits in the queues
// never keeps a descriptor the walk has let go of.
bool ReadAhead::queue(Node& node) {
  if (node.stage != Node::Stage::waiting || node.slot.depth == 0 || node.rest) return false;
  // The first directory of the order has no parent here: the walk lists it itself.
  if (!node.parent || node.parent->own_fd.expired()) return false;
  node.stage = Node::Stage::queued;
  node.nearest_first = slow();
  if (node.nearest_first) {
    nearest_.push_back(*node.at);
    std::push_heap(nearest_.begin(), nearest_.end(), later);
    ++queued_nearest_;
  } else {
    queue_.push_back(*node.at);
    ++ahead_;
  }
  ++queued_;
  return true;
}

// Holding the lock: a queued directory is not to be taken by a helper any more.
void ReadAhead::withdraw(Node& node) {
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
std::size_t ReadAhead::regroup() {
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
bool ReadAhead::room() const {
  return ahead_.load(std::memory_order_relaxed) < window() + listers();
}

// Holding the lock: queues the waiting directories among the first quarter window of the
// order whose parent is open, and tells how many. Directories that came into the order
// since may have moved listings read ahead farther down: there are never more than
// `window` of them in all. Starting listings only that near the front keeps the window
// from filling with listings far down the order while the walk lists what it needs next
// itself; so measured, a quarter did best.
std::size_t ReadAhead::schedule() {
  // While listings wait on the disk, everything that may be listed is queued already.
  if (slow()) return 0;
  const std::size_t window = this->window();
  const std::size_t reach = std::max<std::size_t>(1, window / 4);
  std::size_t queued = 0;
  std::size_t seen = 0;
  // The nearest few are listed ahead even with the window full: directories that a
  // listing adds come right after it, before listings read ahead farther down, and the
  // walk would otherwise list those itself while the window waits for it.
  const std::size_t near = listers();
  for (auto it = order_.begin(); it != order_.end() && seen < reach; ++it, ++seen) {
    if (ahead_ >= window && (seen >= near || ahead_ >= window + near)) break;
    if ((*it)->rest) it = expand(it, reach - seen).first;
    if (queue(**it)) ++queued;
  }
  return queued;
}

// Wakes helpers for newly queued listings, only as many as the queue has work for beyond
// the helpers listing already: each of those takes the next listing itself when it is
// done, and waking a helper costs the waker a system call.
void ReadAhead::wake_for(std::size_t queued) {
  if (queued == 0 || (queued_.load() == queued_nearest_.load() && !room())) return;
  const std::size_t listing = listing_.load(std::memory_order_relaxed);
  const std::size_t wanted = std::min<std::size_t>(listers(), queued_.load());
  if (wanted <= listing) return;
  for (std::size_t i = 0; i < std::min(queued, wanted - listing); ++i) {
    engine::pool().work_queued();
  }
}

// Holding the lock: the queued directory nearest the front while the window has room,
// else the one queued first, marked as running, and the parent to list it below; nothing
// if there is none.
ReadAhead::NodePtr ReadAhead::take_queued(SharedFd& parent) {
  for (;;) {
    // Those taken by the walk, or dropped, since they were queued are passed over.
    NodePtr node;
    while (!nearest_.empty()) {
      if (nearest_.front()->stage == Node::Stage::queued && !room()) break;
      std::pop_heap(nearest_.begin(), nearest_.end(), later);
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

}  // namespace ts

// The settings of reading ahead, and the store of a listing's entries; see read_ahead.h.

#include "sweep/engine/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace ts::engine {

namespace {

// Past this many listings ahead, and past this many helpers listing, a warm walk on tmpfs
// got no faster when measured: the walk's own thread, which takes every listing in turn,
// sets the pace, and more helpers only contend for the order's lock.
constexpr std::size_t max_window = 128;
constexpr unsigned max_listers = 4;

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

// Set by tests: the outer optional says whether they chose, the inner what.
std::optional<std::optional<ReadAheadSettings>> forced;

}  // namespace

std::size_t read_ahead_full_room() { return 2 * (max_slow_window + max_slow_listers); }

std::optional<ReadAheadSettings> read_ahead_settings(std::size_t room) {
  if (forced) return *forced;
  const unsigned processors = machine_threads();
  if (processors <= 1) return std::nullopt;
  ReadAheadSettings settings;
  settings.load_counted = true;
  settings.contents_counted = true;
  // The walk's own thread keeps one processor busy.
  settings.listers = std::min(processors - 1, max_listers);
  // What read-ahead holds open is at most the window, the nearest listings beyond it (as
  // many as there are listers), and for each lister the parent it lists below: two for
  // each listing in the window, one for each lister.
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

void EntryStore::add(std::string_view name, bool is_dir) {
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

bool EntryStore::take(Item& item) {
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

EntryStore::Block::Block(std::size_t size) : size(size) {
  if (size >= mapped_from) {
    if (void* mapped = map_block(size)) {
      mapped_ = static_cast<char*>(mapped);
      return;
    }
  }
  heap_ = std::make_unique<char[]>(size);
}

void EntryStore::Block::free() {
  if (mapped_ != nullptr) unmap_block(mapped_, size);
  mapped_ = nullptr;
  heap_.reset();
}

}  // namespace ts::engine

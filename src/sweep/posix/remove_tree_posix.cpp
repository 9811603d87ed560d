// Tree deletion on Linux, relative to open directory descriptors, on several threads.
//
// Each thread empties directories with the same depth-first walk: it reads a directory in
// large batches, unlinks the batch's non-directories at once, queues its sub-directories
// and enters the last one queued. No path below the target is ever built, so depth and
// path length are unbounded, and every name is opened or unlinked without following a
// link. A batch's types come from its records; nothing is looked up per entry unless the
// file system leaves the type unknown.
//
// Work is shared by handing out whole sub-directories: while threads have none, a walk
// gives them the queued sub-directories of the shallowest directories it is inside, one
// task per thread, keeping a part only of the directory it is about to enter. It asks
// after each step, and every few entries while it unlinks a batch: threads run out of
// work at any time, most of all near a target's end. A directory handed out from becomes
// an anchor: it stays open, and it counts the units it is owed: sub-directories, and
// shares of its other entries, which a batch that holds several of them gives away too,
// to be unlinked by other threads beside it. A walk that is done with an anchored
// directory while units are still out does not wait for them: it leaves the directory to
// the anchor, which is then owed to its own parent as a unit, and goes on with its other
// work. Whoever finishes an anchor's last unit removes the anchored directory and reports
// to its parent in turn. Only the caller waits, at the very end, for the target itself.
//
// The session a call's threads share, with its anchors and tasks, is in
// engine/delete_sharing.h; the helper threads are the process's pool (engine/pool.h),
// shared with the walk's listings ahead.

#include "sweep/posix/remove_tree_posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/fs.h"
#include "sweep/engine/delete_sharing.h"
#include "sweep/engine/hand_out.h"
#include "sweep/posix/dir_fd_posix.h"
#include "sweep/posix/listing_context_posix.h"
#include "sweep/engine/pool.h"

namespace ts::posix_delete {

using engine::Anchor;
using engine::files_between_looks;
using engine::fixed_per_thread;
using engine::free_per_thread;
using engine::nested_free;
using engine::Place;
using engine::pool;
using engine::Pool;
using engine::Session;
using engine::SpinLock;
using engine::Task;

namespace {

using posix_dir::batch_size;
using posix_dir::Fd;
using posix_dir::is_dot_or_dot_dot;
using posix_dir::next_record;
using posix_dir::Record;

// How many times a directory that was read to its end but still refuses to go away as
// not empty is listed again. Entries can be missed when a file system's listing offsets
// shift under deletion; something that keeps adding entries must not hold us forever.
constexpr int relist_limit = 8;

// Whether openat2 was found missing; then mount points below the target are not guarded
// against. Set at most once, never cleared.
std::atomic<bool> openat2_missing{false};

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens a directory for deletion: never through a link, and never across a mount point
// (EXDEV), so that a file system mounted on the target or inside it is not emptied. Such
// a directory can never be removed (rmdir gives EBUSY); refused at its open, it loses
// nothing.
int open_unmounted(int dir, const char* name, int flags) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_XDEV;
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  return ::openat(dir, name, flags);
}

// Opens a directory to delete it, the target or one below it. Reading a directory would
// record its access time, one more change for a journaling file system to write, for a
// directory about to go. Only the owner (or a process that may act as one) may open
// without it; anyone else opens as usual.
int open_child_dir(int dir, const char* name) {
  const int fd = open_unmounted(dir, name, dir_flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return open_unmounted(dir, name, dir_flags);
}

// Why a directory that a file system is mounted on is not deleted.
SysError mounted_on() {
  return SysError::fixed(ErrorKind::other, "the directory is a mount point");
}

// The error of a directory that could not be opened for deletion.
SysError open_error(int error) { return error == EXDEV ? mounted_on() : SysError::os(error); }

// Deletes trees below open directories without recursion. Each directory being emptied
// has a frame; the names of sub-directories found in a batch are kept in one shared
// buffer, so a frame costs a few words whatever the depth.
class TreeRemover {
  // A thread's last batch buffer, kept for its next walk: a fresh one costs page faults.
  static inline thread_local std::unique_ptr<char[]> spare_batch;

  static std::unique_ptr<char[]> take_batch() {
    if (spare_batch) return std::move(spare_batch);
    return std::unique_ptr<char[]>(new char[batch_size]);
  }

 public:
  // nested: run by a thread whose own walk waits below, or that removes a left anchor.
  TreeRemover(Session& session, bool nested)
      : session_(session),
        free_(nested ? nested_free : free_per_thread),
        shares_(!nested),
        batch_(take_batch()) {}

  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

  ~TreeRemover() {
    // Frames are left only after a failure. Their anchors stay open until the call ends:
    // other threads may still be using them, and the place of the entry that refused may
    // be told through them.
    engine::place_anchors(frames_, session_.root(),
                          [this](size_t from, size_t to) { return path_of_frames(from, to); });
    for (Frame& frame : frames_) {
      if (frame.borrowed != nullptr) continue;
      if (frame.anchor != nullptr) {
        session_.retain(*frame.anchor);
        continue;
      }
      if (frame.fd >= 0) ::close(frame.fd);
    }
    for (size_t i = 0; i < reserved_; ++i) session_.release_descriptor();
    if (!spare_batch) spare_batch = std::move(batch_);
  }

  // Deletes the target, open as target, the directory name below the root's. Failures
  // go to the session.
  void run_top(std::string_view name, Fd target) {
    names_.assign(name);
    names_.push_back('\0');
    Frame frame(target.release(), 0, names_.size());
    frame.unit_of = &session_.root();
    push_frame(std::move(frame));
    loop();
  }

  // Deletes count sub-directories of an anchored directory, whose names are given.
  void run_units(Anchor& parent, std::string names, size_t count) {
    names_ = std::move(names);
    // The anchor's directory stands at the bottom, to enter from and to hand out from;
    // it is neither read nor removed here, and its descriptor is its owner's.
    Frame frame(parent.dir, 0, 0);
    frame.borrowed = &parent;
    frame.owes_units = true;
    frame.pending = count;
    frame.maybe_empty = true;
    frame.read_to_end = true;
    frames_.push_back(std::move(frame));
    loop();
  }

  // Deletes what an open directory holds, reading it from its start, but not the
  // directory itself; true if someone else removed the directory meanwhile.
  bool empty(Anchor& anchor) {
    if (::lseek(anchor.dir, 0, SEEK_SET) < 0) {
      session_.fail(SysError::os(errno), Place{&anchor, {}});
      return false;
    }
    Frame frame(anchor.dir, 0, 0);
    frame.borrowed = &anchor;
    frames_.push_back(std::move(frame));
    loop();
    return emptied_gone_;
  }

 private:
  struct Frame {
    Frame(int dir, size_t name, size_t pending_names)
        : fd(dir), name_at(name), pending_at(pending_names) {}

    int fd;             // -1 while closed to stay within the budget
    size_t name_at;     // where the directory's own name starts in names_
    size_t pending_at;  // where the names of its sub-directories still to enter start
    size_t pending = 0;  // how many names those are
    bool maybe_empty = false;
    bool read_to_end = false;  // since it was last rewound
    int relists = 0;
    dev_t dev = 0;  // identity recorded when fd was closed
    ino_t ino = 0;
    off_t position = 0;  // where its reading had got to then
    Anchor* anchor = nullptr;    // this walk's own, once a sub-directory was handed out
    Anchor* unit_of = nullptr;   // the anchor this directory is a unit of, if any
    Anchor* borrowed = nullptr;  // set when the frame is another walk's anchored directory
    bool owes_units = false;     // its sub-directories are units of the borrowed anchor
    bool gone = false;           // someone else removed the directory while it was open
  };

  // A failure as this walk meets it: the directory of a frame refused, or an entry in it
  // did. Its names are joined into a path only then.
  struct Refused {
    SysError error;
    size_t frame;
    std::string entry;  // empty for the frame's directory itself
  };
  using Step = Result<void, Refused>;

  // The current frame's directory refused, or the entry named in it.
  Refused refused(int error, std::string_view entry = {}) const {
    return refused(SysError::os(error), entry);
  }
  Refused refused(const SysError& error, std::string_view entry = {}) const {
    return Refused{error, frames_.size() - 1, std::string(entry)};
  }

  // The path from the directory below the frames from..to (the frame before from) down
  // to frame to, the names joined by separators.
  std::string path_of_frames(size_t from, size_t to) const {
    std::string path;
    for (size_t i = from; i <= to && i < frames_.size(); ++i) {
      if (!path.empty()) path.push_back('/');
      path.append(names_.c_str() + frames_[i].name_at);
    }
    return path;
  }

  // Where a refusal lies: below the directory this walk started from, the target or an
  // anchor's.
  Place place_of(const Refused& refusal) const {
    std::string below = path_of_frames(1, refusal.frame);
    if (!refusal.entry.empty()) {
      if (!below.empty()) below.push_back('/');
      below.append(refusal.entry);
    }
    return Place{frames_.empty() ? nullptr : frames_[0].borrowed, std::move(below)};
  }

  void loop() {
    while (!frames_.empty() && !session_.failed()) {
      const Step step = next_step();
      if (!step.ok()) {
        session_.fail(step.error().error, place_of(step.error()));
        return;
      }
      if (shares_ && session_.wants_work()) share();
    }
  }

  Step next_step() {
    Frame& frame = frames_.back();
    if (frame.pending > 0) return enter_pending();
    if (frame.maybe_empty) return remove_current();
    const ssize_t got = ::getdents64(frame.fd, batch_.get(), batch_size);
    if (got < 0) {
      if (errno != ENOENT) return refused(errno);
      // Removed since it was opened, by whoever else deletes the tree: it was empty, and
      // its name is gone or someone else's now. Nothing of it is left to delete.
      frame.gone = true;
      got_to_end(frame);
      return Step();
    }
    if (got == 0) {
      got_to_end(frame);
      return Step();
    }
    // A batch that left room for another record most likely was the last; then
    // removing the directory at once saves the read that would report its end.
    frame.maybe_empty = static_cast<size_t>(got) + sizeof(struct dirent64) <= batch_size;
    shallowest_ = std::min(shallowest_, frames_.size() - 1);
    return handle_batch(frame, static_cast<size_t>(got));
  }

  static void got_to_end(Frame& frame) {
    frame.read_to_end = true;
    frame.maybe_empty = true;
  }

  // Unlinks the batch's non-directories at once and queues its sub-directories. The
  // sub-directories the records name are queued, and handed out if a thread looks for
  // work, before any file is unlinked: freeing a large file takes a while.
  Step handle_batch(Frame& frame, size_t length) {
    size_t pos = 0;
    Record record;
    size_t others = 0;
    while (next_record(batch_.get(), length, pos, record)) {
      if (is_dot_or_dot_dot(record.name)) continue;
      if (record.type == DT_DIR) {
        queue(frame, record.name);
      } else {
        ++others;
      }
    }
    if (others == 0) return Step();
    // Those from kept on are handed out. Whether a thread looks for work is asked again
    // every few unlinks: one that ran out meanwhile takes a share of what is left.
    size_t kept = others;
    pos = 0;
    size_t seen = 0;
    while (next_record(batch_.get(), length, pos, record)) {
      if (record.type == DT_DIR || is_dot_or_dot_dot(record.name)) continue;
      if (shares_ && seen % files_between_looks == 0 && session_.wants_work()) {
        share();
        kept = share_files(frame, length, seen, kept);
      }
      if (seen++ == kept) break;
      const char* name = record.name.data();
      if (record.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return refused(errno, record.name);
        }
        if (S_ISDIR(st.st_mode)) {
          queue(frame, record.name);
          continue;
        }
      }
      if (::unlinkat(frame.fd, name, 0) == 0 || errno == ENOENT) continue;
      // Anything but a directory that took its place since it was listed fails.
      if (errno != EISDIR) return refused(errno, record.name);
      queue(frame, record.name);
    }
    return Step();
  }

  // Hands out the last of a batch's other entries that this walk still holds (those from
  // done to kept), one share for each thread that looks for work, dividing them among
  // those threads and this walk; returns where those it keeps end. Unlinking one takes
  // the parent's lock only briefly, and freeing what it held does not take it at all, so
  // entries of one directory are unlinked well side by side.
  size_t share_files(Frame& frame, size_t length, size_t done, size_t kept) {
    if (frame.borrowed != nullptr) return kept;
    const std::optional<engine::FileHandOut> out =
        engine::files_to_hand_out(kept - done, session_.work_wanted());
    if (!out) return kept;
    if (frame.anchor == nullptr) {
      if (!room_for_anchor()) return kept;
      frame.anchor = new Anchor(frame.fd);
      ++anchored_;
    }
    const size_t share = out->share;
    const size_t shares = out->shares;
    const size_t from = kept - shares * share;
    std::vector<std::string> names(shares);
    size_t pos = 0;
    size_t seen = 0;
    Record record;
    while (next_record(batch_.get(), length, pos, record)) {
      if (record.type == DT_DIR || is_dot_or_dot_dot(record.name)) continue;
      if (seen >= from && seen < kept) {
        std::string& part = names[(seen - from) / share];
        part.append(record.name);
        part.push_back('\0');
      }
      ++seen;
    }
    session_.hand_out_files(*frame.anchor, std::move(names), share);
    return from;
  }

  // Queues a sub-directory of the current frame, to be entered after those queued
  // before it.
  void queue(Frame& frame, std::string_view name) {
    names_.append(name);
    names_.push_back('\0');
    ++frame.pending;
  }

  // A sub-directory of the current frame that cannot be opened as one: gone, or no longer
  // a directory (a link or file took its place), which is removed as it is.
  Step open_failed(const char* name) const {
    const int error = errno;
    if (error == ENOTDIR || error == ELOOP) {
      if (::unlinkat(frames_.back().fd, name, 0) != 0 && errno != ENOENT) {
        return refused(errno, name);
      }
      return Step();
    }
    if (error != ENOENT) return refused(open_error(error), name);
    return Step();
  }

  // Opens the sub-directory queued last and makes it the current frame.
  Step enter_pending() {
    Frame& frame = frames_.back();
    // The NUL before the last name ends the previous name or the frame's own; before the
    // first name of a borrowed frame there is none, and the search gives 0.
    const size_t at = names_.size() < 2 ? 0 : names_.rfind('\0', names_.size() - 2) + 1;
    const char* name = names_.c_str() + at;
    --frame.pending;
    const int fd = open_child_dir(frame.fd, name);
    if (fd < 0) {
      Step handled = open_failed(name);
      names_.resize(at);
      if (handled.ok() && frame.owes_units) session_.finished(frame.borrowed);
      return handled;
    }
    Frame child(fd, at, names_.size());
    if (frame.owes_units) child.unit_of = frame.borrowed;
    push_frame(std::move(child));
    return Step();
  }

  void push_frame(Frame frame) {
    frames_.push_back(std::move(frame));
    ++open_;
    keep_within_budget();
  }

  void closed_one() {
    --open_;
    // Give back to the shared budget what this walk no longer needs.
    if (reserved_ > 0 && open_ < free_ + reserved_) {
      --reserved_;
      session_.release_descriptor();
    }
  }

  // Draws on the shared budget for each descriptor beyond this walk's own; when it is
  // spent, closes the outermost open directory that can be closed, recording its
  // identity so that it can be checked when it is reopened.
  void keep_within_budget() {
    while (open_ > free_ + reserved_) {
      if (session_.reserve_descriptor()) {
        ++reserved_;
        continue;
      }
      if (!close_outermost()) return;
    }
  }

  // The two innermost frames stay open, and so do anchored and borrowed ones.
  bool close_outermost() {
    while (first_open_ + 2 < frames_.size()) {
      Frame& oldest = frames_[first_open_++];
      if (oldest.fd < 0 || oldest.anchor != nullptr || oldest.borrowed != nullptr) continue;
      struct stat st;
      if (::fstat(oldest.fd, &st) != 0) return false;
      oldest.dev = st.st_dev;
      oldest.ino = st.st_ino;
      oldest.position = std::max<off_t>(0, ::lseek(oldest.fd, 0, SEEK_CUR));
      ::close(oldest.fd);
      oldest.fd = -1;
      closed_one();
      return true;
    }
    return false;
  }

  // Reopens the current frame's parent if it was closed. It is reached through "..",
  // which is never a link, and must be the very directory that was closed: if the tree
  // was moved meanwhile, nothing more is deleted.
  Step reopen_parent() {
    const size_t index = frames_.size() - 1;
    if (index == 0 || frames_[index - 1].fd >= 0) return Step();
    Frame& parent = frames_[index - 1];
    // The parent is the directory that refused.
    const auto parent_refused = [&](int error) {
      return Refused{SysError::os(error), index - 1, {}};
    };
    const int fd = ::openat(frames_[index].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return parent_refused(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return parent_refused(error);
    }
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      ::close(fd);
      return parent_refused(ESTALE);
    }
    // Reading goes on where it stopped: what was read before is handled, or still being
    // handled by another thread, and must not be read again. A directory someone else
    // removed meanwhile may refuse the position (it is no longer indexed as it was), and
    // then has nothing more to read.
    if (parent.position > 0 && ::lseek(fd, parent.position, SEEK_SET) < 0) {
      const int error = errno;
      if (::getdents64(fd, batch_.get(), batch_size) < 0 && errno == ENOENT) {
        parent.gone = true;
        got_to_end(parent);
      } else {
        ::close(fd);
        return parent_refused(error);
      }
    }
    parent.fd = fd;
    ++open_;
    first_open_ = index - 1;
    keep_within_budget();
    return Step();
  }

  void pop_frame() {
    names_.resize(frames_.back().name_at);
    frames_.pop_back();
    if (first_open_ > frames_.size()) first_open_ = frames_.size();
    if (shallowest_ >= frames_.size() && !frames_.empty()) shallowest_ = frames_.size() - 1;
  }

  // Removes the current frame's directory, which was read to its end or is thought to be
  // empty, or leaves it to its anchor while sub-directories handed out from it are not
  // gone yet. If it is not empty, it is read on, or read again from its start.
  Step remove_current() {
    Frame& frame = frames_.back();
    if (frame.borrowed != nullptr) {
      // Not this walk's to remove; only a directory being emptied is read to its end.
      if (!frame.read_to_end) {
        frame.maybe_empty = false;
        return Step();
      }
      emptied_gone_ = frame.gone;
      pop_frame();
      return Step();
    }
    Step reopened = reopen_parent();
    if (!reopened.ok()) return reopened;
    if (frame.anchor != nullptr && frame.anchor->owed() > 0) {
      // Left to its anchor without the read that would confirm its end: what a batch
      // that left room did not hold after all is found when the anchor removes it.
      if (leave_current()) return Step();
      session_.wait_for(*frame.anchor);
      if (session_.failed()) return Step();
    }
    const int parent = frames_.size() == 1 ? session_.root().dir : frames_[frames_.size() - 2].fd;
    if (!frame.gone && ::unlinkat(parent, names_.c_str() + frame.name_at, AT_REMOVEDIR) != 0) {
      const int error = errno;
      if (error == ENOTEMPTY || error == EEXIST) {
        frame.maybe_empty = false;
        if (frame.read_to_end) {
          if (++frame.relists > relist_limit) return refused(error);
          if (::lseek(frame.fd, 0, SEEK_SET) < 0) return refused(errno);
          frame.read_to_end = false;
        }
        return Step();
      }
      // Someone else removing it first is as good.
      if (error != ENOENT) return refused(error);
    }
    ::close(frame.fd);
    if (frame.anchor != nullptr) --anchored_;
    delete frame.anchor;  // owed nothing: nobody else holds it
    Anchor* const unit_of = frame.unit_of;
    pop_frame();
    closed_one();
    if (unit_of != nullptr) session_.finished(unit_of);
    return Step();
  }

  // Leaves the current directory to its anchor, which then owns its descriptor; false
  // when there is no descriptor to spare for that, or nothing is owed to it any more.
  bool leave_current() {
    Frame& frame = frames_.back();
    if (!session_.reserve_descriptor()) return false;
    Anchor* parent = frame.unit_of;
    if (parent == nullptr) {
      // Opened by this walk from the frame below, which is open after reopen_parent.
      Frame& below = frames_[frames_.size() - 2];
      if (below.anchor == nullptr) {
        below.anchor = new Anchor(below.fd);
        ++anchored_;
      }
      parent = below.anchor;
    }
    if (!session_.leave(*frame.anchor, *parent, std::string(names_.c_str() + frame.name_at),
                        frame.unit_of == nullptr)) {
      session_.release_descriptor();
      return false;
    }
    --anchored_;
    pop_frame();
    closed_one();
    return true;
  }

  // Hands out queued sub-directories, one task for each thread that looks for work, from
  // the shallowest open directories that have any: those hold the most work. A directory
  // this walk is inside gives away all it has queued, divided among the takers; the
  // directory this walk is about to enter keeps a part for it.
  void share() {
    if (frames_.empty()) return;
    size_t wanted = session_.work_wanted();
    const size_t innermost = frames_.size() - 1;
    while (wanted > 0) {
      while (shallowest_ < frames_.size() &&
             (frames_[shallowest_].pending < (shallowest_ == innermost ? 2u : 1u) ||
              frames_[shallowest_].fd < 0)) {
        ++shallowest_;
      }
      if (shallowest_ >= frames_.size()) {
        shallowest_ = innermost;
        return;
      }
      const size_t index = shallowest_;
      Frame& frame = frames_[index];
      // An anchored directory stays open: keep room to close others when going deeper.
      if (frame.anchor == nullptr && frame.borrowed == nullptr && !room_for_anchor()) return;
      const engine::DirHandOut out =
          engine::dirs_to_hand_out(frame.pending, wanted, index == innermost);
      const size_t count = out.count;
      const size_t tasks = out.tasks;
      // The names queued first are entered last; those go.
      const size_t begin = frame.pending_at;
      std::vector<std::string> names(tasks);
      size_t end = begin;
      for (size_t t = 0; t < tasks; ++t) {
        const size_t from = end;
        const size_t take = engine::names_of_task(out, t);
        for (size_t i = 0; i < take; ++i) end = names_.find('\0', end) + 1;
        names[t].assign(names_, from, end - from);
      }
      names_.erase(begin, end - begin);
      for (size_t j = index + 1; j < frames_.size(); ++j) {
        frames_[j].name_at -= end - begin;
        frames_[j].pending_at -= end - begin;
      }
      frame.pending -= count;
      wanted -= tasks;
      if (frame.borrowed != nullptr) {
        // Units of the anchor this walk works for already.
        session_.hand_out(*frame.borrowed, std::move(names), count, false);
        continue;
      }
      if (frame.anchor == nullptr) {
        frame.anchor = new Anchor(frame.fd);
        ++anchored_;
      }
      session_.hand_out(*frame.anchor, std::move(names), count, true);
    }
  }

  bool room_for_anchor() {
    if (anchored_ + 2 < free_ + reserved_) return true;
    if (!session_.reserve_descriptor()) return false;
    ++reserved_;
    return true;
  }

  Session& session_;
  const size_t free_;    // descriptors this walk holds without drawing on the budget
  size_t anchored_ = 0;  // frames of this walk that are anchored
  const bool shares_;
  size_t reserved_ = 0;  // descriptors drawn from the shared budget
  size_t open_ = 0;      // descriptors this walk holds
  std::unique_ptr<char[]> batch_;
  std::vector<Frame> frames_;
  size_t first_open_ = 0;  // frames below this index are closed, anchored or borrowed
  size_t shallowest_ = 0;  // frames below this index have nothing to hand out
  std::string names_;
  bool emptied_gone_ = false;  // the directory empty() read was found removed
};

// Unlinks entries handed out together. One that turned out to be a directory, or became
// one since it was listed, is deleted as a sub-directory of the anchor.
void unlink_handed_out(Task& task, bool nested) {
  Session& session = *task.session;
  Anchor& anchor = *task.parent;
  std::string dirs;
  size_t dir_count = 0;
  const char* name = task.names.c_str();
  for (size_t i = 0; i < task.count && !session.failed(); ++i) {
    const size_t length = std::strlen(name);
    if (::unlinkat(anchor.dir, name, 0) != 0 && errno != ENOENT) {
      if (errno != EISDIR) {
        // Units that fail are never finished: the anchor is closed when the call ends.
        session.fail(SysError::os(errno), Place{&anchor, std::string(name, length)});
        return;
      }
      dirs.append(name, length + 1);
      ++dir_count;
    }
    name += length + 1;
  }
  if (session.failed()) return;
  if (dir_count > 0) {
    anchor.owe(static_cast<long>(dir_count));
    TreeRemover remover(session, nested);
    remover.run_units(anchor, std::move(dirs), dir_count);
  }
  session.finished(&anchor);
}

}  // namespace

}  // namespace ts::posix_delete

// The deletion's side of the shared work (engine/delete_sharing.h).
namespace ts::engine {

void run_task(Task& task, bool nested) {
  using posix_delete::TreeRemover;
  if (task.files) {
    posix_delete::unlink_handed_out(task, nested);
    return;
  }
  TreeRemover remover(*task.session, nested);
  remover.run_units(*task.parent, std::move(task.names), task.count);
}

// Removes a left anchor's directory, which is owed nothing any more. Entries that appeared
// after it was read to its end are deleted first.
Status remove_left(Session& session, Anchor& anchor) {
  using posix_delete::relist_limit;
  using posix_delete::TreeRemover;
  for (int relists = 0;; ++relists) {
    if (::unlinkat(anchor.parent->dir, anchor.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      return Status();
    }
    const int error = errno;
    if ((error != ENOTEMPTY && error != EEXIST) || relists >= relist_limit) {
      return SysError::os(error);
    }
    TreeRemover remover(session, true);
    // Removed by someone else meanwhile: its name, if still there, is not this anchor's.
    if (remover.empty(anchor)) return Status();
    if (session.failed()) return Status();
  }
}

}  // namespace ts::engine

namespace ts::posix_delete {

namespace {

size_t descriptor_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
  // Half of the limit, the rest left to the program and whoever calls it.
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 2, 8, 1024);
}

}  // namespace

Removal remove_open(int parent, std::string_view name, Fd target, const Options& options) {
  const size_t budget = descriptor_budget();
  Options chosen = options;
  // Each thread needs a few descriptors of its own; a low limit means fewer threads.
  chosen.threads = static_cast<unsigned>(std::clamp<size_t>(
      std::min<size_t>(options.threads, budget / (2 * fixed_per_thread)), 1,
      engine::thread_cap));
  Session session(chosen, budget, parent);
  Pool& p = pool();
  if (chosen.threads > 1) {
    p.grow_to(chosen.threads - 1);
    std::lock_guard<SpinLock> guard(p.lock);
    p.add(session);
  }
  {
    TreeRemover remover(session, false);
    remover.run_top(name, std::move(target));
  }
  session.finish_call();
  if (chosen.threads > 1) {
    std::lock_guard<SpinLock> guard(p.lock);
    p.remove(session);
  }
  if (session.error()) return Refusal{*session.error(), session.refused()};
  return Removal();
}

size_t pool_size() { return pool().size(); }

Removal remove_tree(const Path& path, const Options& options) {
  const auto refusal = [](SysError error) { return Refusal{error, {}}; };
  std::string_view p = path.bytes();
  if (p.find('\0') != std::string_view::npos) {
    return refusal(SysError::fixed(ErrorKind::invalid_input, "path holds a NUL character"));
  }
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return refusal(SysError::os(ENOENT));
  if (p == "/") return refusal(SysError::os(EBUSY));

  const size_t slash = p.rfind('/');
  const std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  // rmdir refuses these too; refuse before anything inside is deleted.
  if (is_dot_or_dot_dot(name)) return refusal(SysError::os(EINVAL));

  Fd base;
  if (slash != std::string_view::npos) {
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
    Result<Fd> opened = posix_dir::open_dir_path(std::string(parent), O_PATH);
    if (!opened.ok()) return refusal(opened.error());
    base = std::move(opened.value());
  }
  const int parent = base.valid() ? base.get() : AT_FDCWD;
  // The path up to the target is taken as written, across links and mount points; the
  // target is opened as every directory below it is. A target that is a mount point
  // could only be emptied and then refuse to go, even when it is the path's only name.
  Fd target(open_child_dir(parent, name.c_str()));
  if (!target.valid()) return refusal(open_error(errno));
  return remove_open(parent, name, std::move(target), options);
}

}  // namespace ts::posix_delete

namespace ts {

namespace {

using posix_dir::Fd;
using posix_dir::is_dot_or_dot_dot;

Status as_status(const posix_delete::Removal& removed) {
  if (removed.ok()) return Status();
  return removed.error().error;
}

SysError replaced() {
  return SysError::fixed(ErrorKind::other, "the directory was replaced since it was listed");
}

}  // namespace

Status remove_tree(const Path& path) {
  return as_status(
      posix_delete::remove_tree(path, posix_delete::Options{engine::machine_threads()}));
}

// The target is opened relative to the directory whose listing found it, by its one name
// and never through a link, and deleted only if it still is the directory that listing
// recorded: the same device and inode, each from a stat, never from a listing's record
// (some file systems do not keep the two equal).
RemovalStatus remove_tree(const SubDir& dir, ListingContext& context) {
  const posix_delete::Options options{engine::machine_threads()};
  const auto failure = [&](const SysError& error, std::string_view below = {}) {
    // The path is built only now: the walk keeps none for what it has pending.
    Path path = path_of(dir, context);
    return RemovalFailure{error, below.empty() ? std::move(path) : child_path(path, below)};
  };
  if (!dir.parent()) {
    // A root, which no listing found: taken by its text, as the user gave it.
    const posix_delete::Removal removed = posix_delete::remove_tree(Path(dir.name()), options);
    if (removed.ok()) return {};
    return failure(removed.error().error, removed.error().below);
  }
  if (!dir.identity()) {
    return failure(
        SysError::fixed(ErrorKind::other, "the directory was not recorded when it was listed"));
  }
  const std::string_view name = dir.name();
  if (name.empty() || is_dot_or_dot_dot(name) || name.find('\0') != std::string_view::npos) {
    return failure(SysError::os(EINVAL));
  }
  Result<int> parent = context.state_->open_held(*dir.parent());
  if (!parent.ok()) return failure(parent.error());

  Fd target(posix_delete::open_child_dir(parent.value(), name.data()));
  if (!target.valid()) {
    if (errno == ENOENT) return {};  // gone altogether: nothing to delete
    if (errno == ELOOP || errno == ENOTDIR) return failure(replaced());
    return failure(posix_delete::open_error(errno));
  }
  struct stat st;
  if (::fstat(target.get(), &st) != 0) return failure(SysError::os(errno));
  if (static_cast<std::uint64_t>(st.st_dev) != dir.identity()->device ||
      static_cast<std::uint64_t>(st.st_ino) != dir.identity()->file) {
    return failure(replaced());
  }
  const posix_delete::Removal removed =
      posix_delete::remove_open(parent.value(), name, std::move(target), options);
  if (removed.ok()) return {};
  return failure(removed.error().error, removed.error().below);
}

}  // namespace ts

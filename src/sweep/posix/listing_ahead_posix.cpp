// This system's calls of the read-ahead, and its instance; see listing_ahead_posix.h.

#include "sweep/posix/listing_ahead_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "sweep/engine/read_ahead_impl.h"

namespace ts {

namespace {

using posix_dir::batch_size;
using posix_dir::Fd;
using posix_dir::next_record;
using posix_dir::Record;

constexpr int listing_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A symbolic link's record says DT_LNK whatever it points to; an unknown type is looked
// up without following.
bool is_real_dir(int dir, const Record& record) {
  if (record.type != DT_UNKNOWN) return record.type == DT_DIR;
  struct stat st;
  return ::fstatat(dir, record.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Each thread's batch buffer, kept for its next listing.
char* batch() {
  static thread_local std::unique_ptr<char[]> buffer(new char[batch_size]);
  return buffer.get();
}

}  // namespace

PosixLister::Load::Load(bool counted) {
  if (counted) loadavg_.reset(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
}

// The threads the system has ready to run at the moment, the walk's own among them, as
// /proc/loadavg tells it ("runnable/all" in its fourth field), or nothing where that cannot
// be read.
std::optional<long> PosixLister::Load::runnable() const {
  if (!loadavg_.valid()) return std::nullopt;
  char text[128];
  const ssize_t got = ::pread(loadavg_.get(), text, sizeof text, 0);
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

long PosixLister::processors() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

// How many times this thread has slept in the kernel so far (voluntary context switches:
// waiting for a disk, a network, a file system's own process), or nothing where that
// cannot be read. Being preempted for another thread does not count.
std::optional<long> PosixLister::own_sleeps() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return std::nullopt;
  return usage.ru_nvcsw;
}

Result<Fd> PosixLister::open_below(const Fd& parent, const std::string& name) {
  const int fd = ::openat(parent.get(), name.c_str(), listing_flags);
  if (fd < 0) return SysError::os(errno);
  return Fd(fd);
}

Result<Fd> PosixLister::open_listed(const SubDir& dir, Context& context) {
  return ts::open_listed(dir, context);
}

// Reads a directory to its end, or to a failed read, as the walk's listing does.
engine::Recorded<Fd> PosixLister::record(Fd dir, const WalkRule& rule) {
  engine::Recorded<Dir> listed;
  char* const buffer = batch();
  for (;;) {
    const ssize_t got = ::getdents64(dir.get(), buffer, batch_size);
    if (got < 0) listed.read_error = errno;
    if (got <= 0) break;
    std::size_t pos = 0;
    Record record;
    while (next_record(buffer, static_cast<std::size_t>(got), pos, record)) {
      if (posix_dir::is_dot_or_dot_dot(record.name)) continue;
      listed.add(record.name, is_real_dir(dir.get(), record), rule);
    }
  }
  if (listed.has_dirs) listed.dir = std::make_shared<const Fd>(std::move(dir));
  return listed;
}

// The entry's name is a C string, as listings keep it.
Result<SubDir> PosixLister::sub_dir_to_delete(const Fd* dir, const DirEntry& entry,
                                              const SubDir::Parent& slot) {
  if (dir == nullptr) return SysError::os(EBADF);
  return sub_dir_to_delete_in(dir->get(), entry, slot);
}

// A quarter of the descriptor limit, beside the half that deletion draws on and the walk's
// own chain.
std::optional<ReadAheadSettings> read_ahead_settings() {
  rlimit limit{};
  std::size_t room = engine::read_ahead_full_room();
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    room = static_cast<std::size_t>(limit.rlim_cur) / 4;
  }
  return engine::read_ahead_settings(room);
}

}  // namespace ts

template class ts::engine::ReadAhead<ts::PosixLister>;

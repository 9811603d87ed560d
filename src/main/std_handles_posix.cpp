#include "main/std_handles.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace ts {

namespace {

// Larger requests are cut by the kernel anyway; keeping below SSIZE_MAX keeps the
// result's sign meaningful.
constexpr std::size_t max_request = 0x7FFFF000;

int fd_of(StdStream which) {
  return which == StdStream::output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

void prepare_std_handles() {
  signal(SIGPIPE, SIG_IGN);
  // A standard descriptor that was closed before the start would be handed out again by
  // the next open, and a directory opened by the sweep would then pose as stdout. Holding
  // the slot with the null device keeps the closed stream's meaning: writes vanish, reads
  // end at once.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd != -1 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

Result<std::size_t> write_some(StdStream which, std::string_view bytes) {
  const std::size_t want = std::min(bytes.size(), max_request);
  for (;;) {
    const ssize_t n = ::write(fd_of(which), bytes.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return bytes.size();
    return SysError::os(errno);
  }
}

Result<std::size_t> read_some(char* buf, std::size_t cap) {
  const std::size_t want = std::min(cap, max_request);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return std::size_t{0};
    return SysError::os(errno);
  }
}

}  // namespace ts

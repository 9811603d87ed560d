/*
 * Forks a child that enters a mount namespace of its own and then mounts on request, talking to it
 * over two pipes. The constructor waits for one int from the child, 0 or an errno, before a
 * request can be sent. After that, a request is a kind byte and two paths, each behind its 32-bit
 * length, and one int comes back for it. Both sides share read_all and write_all and must move the
 * same bytes in the same order, or later requests would be misread. The destructor closes the
 * pipes, then kills and reaps the child.
 */
#include "support/mount_namespace_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace ts::test {

namespace {

// Between fork and the child's end only system calls are made: the test process may have
// threads, and whatever they held at the fork stays held in the child.

bool write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// False at end of file too, even when part of the data has arrived. The child learns this way that
// the test has closed its end, and the test that the child has died.
bool read_all(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text.data(), text.size());
  ::close(fd);
  return ok;
}

// A path of a request, NUL-terminated in place; false if it does not fit.
bool read_path(int fd, char (&path)[PATH_MAX]) {
  std::uint32_t length = 0;
  // The terminating NUL needs a byte as well: with a PATH_MAX of 4096, a path of 4095 bytes fits
  // and one of 4096 is refused.
  if (!read_all(fd, &length, sizeof length) || length >= sizeof path) return false;
  if (!read_all(fd, path, length)) return false;
  path[length] = '\0';
  return true;
}

// The child's part: makes the namespace, says whether it could, then mounts as asked
// until the test closes its end of the requests.
[[noreturn]] void serve(int requests, int replies, bool with_user_namespace,
                        const std::string& uid_map, const std::string& gid_map) {
  int error = 0;
  // Asked for both in one call, the kernel makes the user namespace first, so that it owns the
  // mount namespace and mounting is allowed there. Denying setgroups must come before gid_map,
  // which an unprivileged process may not write otherwise.
  if (::unshare(with_user_namespace ? CLONE_NEWUSER | CLONE_NEWNS : CLONE_NEWNS) != 0) {
    error = errno;
  } else if (with_user_namespace && (!write_text("/proc/self/setgroups", "deny") ||
                                     !write_text("/proc/self/uid_map", uid_map) ||
                                     !write_text("/proc/self/gid_map", gid_map))) {
    // A write that fails without setting errno must still not be reported as 0, which means
    // success.
    error = errno != 0 ? errno : EPERM;
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Where / is a shared mount, root's mounts made here could spread to the outside unless they
    // are made private, so a failure here ends the child as well.
    error = errno;
  }
  write_all(replies, &error, sizeof error);
  if (error != 0) ::_exit(1);
  static char from[PATH_MAX], onto[PATH_MAX];
  for (char kind; read_all(requests, &kind, 1);) {
    if (!read_path(requests, from) || !read_path(requests, onto)) break;
    // Any kind but 'b' mounts a tmpfs; its first path is then empty and is read only to keep the
    // stream in step.
    const int done = kind == 'b' ? ::mount(from, onto, nullptr, MS_BIND, nullptr)
                                 : ::mount("tmpfs", onto, "tmpfs", 0, "mode=755");
    const int result = done == 0 ? 0 : errno;
    if (!write_all(replies, &result, sizeof result)) break;
  }
  ::_exit(0);
}

}  // namespace

MountNamespace::MountNamespace() {
  const bool with_user_namespace = ::geteuid() != 0;
  // For effective user 1000 this is "0 1000 1": one ID, 0 inside, standing for 1000 outside. It is
  // built before the fork because building strings may allocate, and because the IDs read
  // differently once the child is in an unmapped namespace.
  const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1\n";
  int requests[2], replies[2];
  if (::pipe2(requests, O_CLOEXEC) != 0) {
    why_not_ = std::string("no pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    why_not_ = std::string("no pipe: ") + std::strerror(errno);
    ::close(requests[0]);
    ::close(requests[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(requests[1]);
    ::close(replies[0]);
    serve(requests[0], replies[1], with_user_namespace, uid_map, gid_map);
  }
  ::close(requests[0]);
  ::close(replies[1]);
  // Each side has closed the ends it does not use. Otherwise the child's own copy of the write end
  // would keep it from ever seeing end of file, and the parent's copy would hide the child's
  // death.
  to_child_ = requests[1];
  from_child_ = replies[0];
  if (pid_ < 0) {
    why_not_ = std::string("cannot fork: ") + std::strerror(errno);
    return;
  }
  int error = 0;
  // ECHILD stands for a child that ended without reporting.
  if (!read_all(from_child_, &error, sizeof error)) error = ECHILD;
  if (error != 0) {
    why_not_ = std::string("cannot make a mount namespace") +
               (with_user_namespace ? " in a user namespace: " : ": ") + std::strerror(error);
    return;
  }
  // A namespace that view() cannot reach is of no use to a test, so it counts as not ready.
  struct stat st;
  if (::stat(view("/").c_str(), &st) != 0) {
    why_not_ = "cannot reach the namespace's root: " + std::string(std::strerror(errno));
  }
}

MountNamespace::~MountNamespace() {
  if (to_child_ >= 0) ::close(to_child_);  // ends the child should the test process die
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// With child 4321, "/tmp/x" becomes "/proc/4321/root/tmp/x"; path must begin with a slash, as none
// is added.
std::string MountNamespace::view(const std::string& path) const {
  return "/proc/" + std::to_string(pid_) + "/root" + path;
}

bool MountNamespace::bind(const std::string& from, const std::string& onto) {
  return request('b', from, onto);
}

bool MountNamespace::tmpfs(const std::string& onto) { return request('t', "", onto); }

bool MountNamespace::request(char kind, const std::string& from, const std::string& onto) {
  if (!ready()) {
    ADD_FAILURE() << "no mount namespace: " << why_not_;
    return false;
  }
  bool sent = write_all(to_child_, &kind, 1);
  for (const std::string* path : {&from, &onto}) {
    const auto length = static_cast<std::uint32_t>(path->size());
    sent = sent && write_all(to_child_, &length, sizeof length) &&
           write_all(to_child_, path->data(), path->size());
  }
  int error = 0;
  // A child that refuses a request, say for a path too long, exits without replying, so this read
  // meets end of file.
  if (!sent || !read_all(from_child_, &error, sizeof error)) error = ECHILD;
  EXPECT_EQ(error, 0) << "cannot mount onto " << onto << ": " << std::strerror(error);
  return error == 0;
}

}  // namespace ts::test

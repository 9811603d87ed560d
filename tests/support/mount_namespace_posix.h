#pragma once
// MountNamespace: a child process in a mount namespace of its own, in which it mounts what
// a test asks for, so that a test can mount without root's mounts changing for anyone
// else. Not root, the child makes a user namespace first, in which it may mount.
//
// The test itself stays outside: it reaches the child's view of the file system through
// /proc/PID/root, as view(path) gives it, and that is where it makes, lists and deletes
// what the mounts hold. Paths given to bind() and tmpfs() are absolute, as the test's own
// are. Everything the child mounted goes with it when the object is destroyed.

#include <sys/types.h>

#include <string>

namespace ts::test {

class MountNamespace {
 public:
  MountNamespace();
  ~MountNamespace();
  MountNamespace(const MountNamespace&) = delete;
  MountNamespace& operator=(const MountNamespace&) = delete;

  // Whether the namespace was made; if not, why_not() tells why, for a test to skip with.
  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // The path by which this process reaches path as the namespace sees it.
  std::string view(const std::string& path) const;

  // Bind-mounts from onto onto, or mounts an empty tmpfs onto onto; false, with a
  // non-fatal test failure, if the mount could not be made.
  bool bind(const std::string& from, const std::string& onto);
  bool tmpfs(const std::string& onto);

 private:
  bool request(char kind, const std::string& from, const std::string& onto);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string why_not_;
};

}  // namespace ts::test

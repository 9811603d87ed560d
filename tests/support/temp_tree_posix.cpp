#include "support/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace ts::test {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string describe_errno(std::string_view what, std::string_view name) {
  const int code = errno;
  return std::string(what) + " '" + std::string(name) + "': " + std::strerror(code);
}

// Opens (creating if needed) the directory name inside dir; -1 after reporting a failure.
int make_and_open(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    ADD_FAILURE() << describe_errno("mkdir", name);
    return -1;
  }
  const int fd = ::openat(dir, name.c_str(), dir_flags);
  if (fd < 0) ADD_FAILURE() << describe_errno("open", name);
  return fd;
}

// Creates one entry of the notation relative to the directory base.
void create_entry(int base, std::string_view entry) {
  std::string_view path = entry;
  std::string_view link_text;
  const size_t arrow = entry.find(" -> ");
  if (arrow != std::string_view::npos) {
    path = entry.substr(0, arrow);
    link_text = entry.substr(arrow + 4);
  }
  const bool is_dir = arrow == std::string_view::npos && path.ends_with('/');
  if (is_dir) path.remove_suffix(1);

  int dir = ::dup(base);
  for (size_t slash; (slash = path.find('/')) != std::string_view::npos;) {
    const int next = make_and_open(dir, std::string(path.substr(0, slash)));
    ::close(dir);
    if (next < 0) return;
    dir = next;
    path.remove_prefix(slash + 1);
  }
  const std::string name(path);
  if (is_dir) {
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << describe_errno("mkdir", entry);
    }
  } else if (arrow != std::string_view::npos) {
    if (::symlinkat(std::string(link_text).c_str(), dir, name.c_str()) != 0) {
      ADD_FAILURE() << describe_errno("symlink", entry);
    }
  } else {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      ADD_FAILURE() << describe_errno("create", entry);
    } else {
      ::close(fd);
    }
  }
  ::close(dir);
}

// Drops the flags that make an inode refuse changes, so cleanup can proceed.
void clear_protection(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
  if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0) return;
  flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

// unlinkat, retried once after clearing the protection of the entry and of its directory.
bool unlink_entry(int dir, const char* name, int flags) {
  if (::unlinkat(dir, name, flags) == 0 || errno == ENOENT) return true;
  if (errno != EPERM) return false;
  clear_protection(dir);
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    clear_protection(fd);
    ::close(fd);
  }
  return ::unlinkat(dir, name, flags) == 0 || errno == ENOENT;
}

// Reads a directory's names whole before descending, so a listing holds one descriptor
// per level.
std::vector<std::string> names_in(int dir, const std::string& where) {
  std::vector<std::string> names;
  DIR* stream = ::fdopendir(::dup(dir));
  if (stream == nullptr) {
    ADD_FAILURE() << describe_errno("fdopendir", where);
    return names;
  }
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// Unlinks every non-directory and every empty sub-directory in dir and gives the name of
// one sub-directory left, or an empty name when there is none. False after reporting a
// failure. Empty ones go at once, so that a wide directory of them is not listed again
// for each.
bool clear_files(int dir, std::string& sub_dir) {
  sub_dir.clear();
  for (const std::string& name : names_in(dir, "cleanup")) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) continue;
      if (sub_dir.empty()) sub_dir = name;
    } else if (!unlink_entry(dir, name.c_str(), 0)) {
      ADD_FAILURE() << describe_errno("cleanup unlink", name);
      return false;
    }
  }
  return true;
}

// Removes root and everything below it, holding one descriptor at a time and climbing
// back through "..", so depth is bounded only by the names kept in memory.
void remove_everything(const std::string& root) {
  int dir = ::open(root.c_str(), dir_flags);
  if (dir < 0) {
    if (errno != ENOENT) ADD_FAILURE() << describe_errno("cleanup open", root);
    return;
  }
  std::vector<std::string> names;
  std::string sub_dir;
  for (;;) {
    if (!clear_files(dir, sub_dir)) break;
    if (!sub_dir.empty()) {
      const int next = ::openat(dir, sub_dir.c_str(), dir_flags);
      if (next < 0) {
        ADD_FAILURE() << describe_errno("cleanup open", sub_dir);
        break;
      }
      ::close(dir);
      dir = next;
      names.push_back(std::move(sub_dir));
      continue;
    }
    if (names.empty()) {
      ::close(dir);
      dir = -1;
      if (!unlink_entry(AT_FDCWD, root.c_str(), AT_REMOVEDIR)) {
        ADD_FAILURE() << describe_errno("cleanup rmdir", root);
      }
      break;
    }
    const int parent = ::openat(dir, "..", dir_flags);
    ::close(dir);
    dir = parent;
    if (dir < 0) {
      ADD_FAILURE() << describe_errno("cleanup open", "..");
      break;
    }
    if (!unlink_entry(dir, names.back().c_str(), AT_REMOVEDIR)) {
      ADD_FAILURE() << describe_errno("cleanup rmdir", names.back());
      break;
    }
    names.pop_back();
  }
  if (dir >= 0) ::close(dir);
}

void collect(int dir, const std::string& prefix, std::vector<std::string>& out) {
  for (const std::string& name : names_in(dir, prefix)) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ADD_FAILURE() << describe_errno("lstat", prefix + name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const std::string sub_prefix = prefix + name + "/";
      out.push_back(sub_prefix);
      const int sub = ::openat(dir, name.c_str(), dir_flags);
      if (sub < 0) {
        ADD_FAILURE() << describe_errno("open", prefix + name);
        continue;
      }
      collect(sub, sub_prefix, out);
      ::close(sub);
    } else if (S_ISLNK(st.st_mode)) {
      std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t got = ::readlinkat(dir, name.c_str(), text.data(), text.size());
      text.resize(got > 0 ? static_cast<size_t>(got) : 0);
      out.push_back(prefix + name + " -> " + text);
    } else {
      out.push_back(prefix + name);
    }
  }
}

}  // namespace

TempTree::TempTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "targetsweep-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << describe_errno("mkdtemp", pattern);
  }
  root_ = std::move(pattern);
}

TempTree::~TempTree() { remove_everything(root_); }

std::string TempTree::path(std::string_view rel) const {
  if (rel.empty()) return root_;
  return root_ + "/" + std::string(rel);
}

void TempTree::add(std::initializer_list<std::string_view> entries) {
  const int base = ::open(root_.c_str(), dir_flags);
  if (base < 0) {
    ADD_FAILURE() << describe_errno("open", root_);
    return;
  }
  for (std::string_view entry : entries) create_entry(base, entry);
  ::close(base);
}

std::string TempTree::add_chain(std::string_view rel, size_t depth, std::string_view name,
                                std::initializer_list<std::string_view> bottom) {
  std::string bottom_path(rel);
  if (!rel.empty()) add({std::string(rel) + "/"});
  int dir = ::open(path(rel).c_str(), dir_flags);
  if (dir < 0) {
    ADD_FAILURE() << describe_errno("open", rel);
    return bottom_path;
  }
  const std::string component(name);
  bottom_path.reserve(bottom_path.size() + depth * (component.size() + 1));
  for (size_t level = 0; level < depth; ++level) {
    const int next = make_and_open(dir, component);
    ::close(dir);
    if (next < 0) return bottom_path;
    dir = next;
    if (!bottom_path.empty()) bottom_path.push_back('/');
    bottom_path.append(component);
  }
  for (std::string_view entry : bottom) create_entry(dir, entry);
  ::close(dir);
  return bottom_path;
}

std::vector<std::string> TempTree::list(std::string_view rel) const {
  std::vector<std::string> out;
  const int dir = ::open(path(rel).c_str(), dir_flags);
  if (dir < 0) {
    ADD_FAILURE() << describe_errno("open", path(rel));
    return out;
  }
  collect(dir, "", out);
  ::close(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int> open_descriptor_count() {
  int count = 0;
  DIR* stream = ::opendir("/proc/self/fd");
  if (stream == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(stream);
  return count - 1;  // the listing's own descriptor
}

void TempTreeTest::SetUp() { descriptors_ = open_descriptor_count(); }

void TempTreeTest::TearDown() {
  if (descriptors_) {
    EXPECT_EQ(open_descriptor_count(), descriptors_) << "descriptor leak";
  }
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit lowered = saved_;
  lowered.rlim_cur = std::min(soft, saved_.rlim_cur);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
}

DescriptorLimit::~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

BindMount::BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
  mounted_ = ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
}

int os_code(const Status& status) {
  return status.ok() || !status.error().is_os() ? 0 : status.error().code();
}

}  // namespace ts::test

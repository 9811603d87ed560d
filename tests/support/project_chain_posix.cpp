#include "support/project_chain_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace ts::test {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool make_dir(int at, const std::string& name) {
  if (::mkdirat(at, name.c_str(), 0755) == 0) return true;
  ADD_FAILURE() << "mkdir '" << name << "': " << std::strerror(errno);
  return false;
}

bool make_file(int at, const std::string& name) {
  const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "create '" << name << "': " << std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool make_project(int at, const std::string& name) {
  if (!make_dir(at, name)) return false;
  const int project = ::openat(at, name.c_str(), dir_flags);
  if (project < 0) return false;
  const bool made = make_file(project, "Cargo.toml") && make_dir(project, "target");
  const int target = made ? ::openat(project, "target", dir_flags) : -1;
  const bool filled = target >= 0 && make_file(target, "app.o");
  if (target >= 0) ::close(target);
  ::close(project);
  return filled;
}

}  // namespace

void add_project_chain(const std::string& path, const ProjectChain& shape) {
  int dir = ::open(path.c_str(), dir_flags);
  if (dir < 0) {
    ADD_FAILURE() << "open '" << path << "': " << std::strerror(errno);
    return;
  }
  for (std::size_t level = 0; level < shape.depth; ++level) {
    const auto siblings = [&] {
      if (level % shape.project_every == 0 &&
          !make_project(dir, "p" + std::to_string(level % 7))) {
        return false;
      }
      for (std::size_t s = 0; s < shape.siblings; ++s) {
        if (!make_dir(dir, "s" + std::to_string((level * shape.siblings + s) % 13))) return false;
      }
      return true;
    };
    const bool chain_made_first = level % 2 == 0;
    if (!chain_made_first && !siblings()) break;
    if (!make_dir(dir, "c")) break;
    if (chain_made_first && !siblings()) break;
    const int next = ::openat(dir, "c", dir_flags);
    ::close(dir);
    dir = next;
    if (dir < 0) {
      ADD_FAILURE() << "open 'c': " << std::strerror(errno);
      return;
    }
  }
  ::close(dir);
}

ChainOrders orders(const std::string& path) {
  ChainOrders found;
  int dir = ::open(path.c_str(), dir_flags);
  while (dir >= 0) {
    DIR* stream = ::fdopendir(::dup(dir));
    if (stream == nullptr) break;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    if (names.size() > 1) {
      if (names.front() == "c") ++found.chain_first;
      if (names.back() == "c") ++found.chain_last;
    }
    const int next = ::openat(dir, "c", dir_flags);
    ::close(dir);
    dir = next;
  }
  return found;
}

}  // namespace ts::test

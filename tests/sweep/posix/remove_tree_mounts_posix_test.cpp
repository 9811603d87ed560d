// Deletion where a file system is mounted, in a mount namespace of the test's own: a
// target that is a mount point, by a bind mount of a directory outside the root, by a
// tmpfs, or bound onto itself while it is announced, is refused before anything in it is
// deleted, and the report names it; through the sweep, the program and a path given by
// text alike. Mount points above a target are crossed as the path or the walk leads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_namespace_posix.h"
#include "support/program_run_posix.h"
#include "support/temp_tree.h"
#include "sweep/fs.h"
#include "sweep/posix/remove_tree_posix.h"
#include "sweep/sweep.h"

namespace ts {
namespace {

using test::MountNamespace;
using test::TempTree;
using Names = std::vector<std::string>;

constexpr std::string_view mount_point_reason = "the directory is a mount point";

// Every entry below dir, sorted, directories with a trailing '/'; links are not followed.
Names listing(const std::string& dir) {
  namespace fs = std::filesystem;
  Names names;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().string().substr(dir.size() + 1);
    if (fs::is_directory(it->symlink_status(error))) name += '/';
    names.push_back(name);
  }
  EXPECT_FALSE(error) << dir << ": " << error.message();
  std::sort(names.begin(), names.end());
  return names;
}

// What the mounted file system holds in every case, made in place.
const Names mounted_content = {"keep", "sub/", "sub/deep", "sub/inner/", "sub/inner/x"};

void fill(const std::string& dir) {
  for (const std::string& entry : mounted_content) {
    const std::string path = dir + "/" + entry;
    if (entry.back() == '/') {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      ::close(fd);
    }
  }
}

enum class Mounted { bind_from_outside, tmpfs, bound_onto_itself_when_announced };

struct MountCase {
  const char* name;
  Mounted how;
};

const MountCase mount_cases[] = {
    {"a directory outside the root bound onto the target", Mounted::bind_from_outside},
    {"a tmpfs on the target", Mounted::tmpfs},
    // The mount point then is the very directory the walk listed, by device and inode.
    {"the target bound onto itself while announced", Mounted::bound_onto_itself_when_announced},
};

// A project root/a whose target is mounted on as the case says, in a namespace of its
// own; the test reaches it through the namespace's view.
class MountedTarget {
 public:
  explicit MountedTarget(const MountCase& c) : how_(c.how) {
    tree_.add({"root/a/Cargo.toml", "root/a/src/main.rs", "root/a/target/", "outside/"});
    if (!ns_.ready()) return;
    switch (how_) {
      case Mounted::bind_from_outside:
        fill(tree_.path("outside"));
        ns_.bind(tree_.path("outside"), tree_.path("root/a/target"));
        break;
      case Mounted::tmpfs:
        if (ns_.tmpfs(tree_.path("root/a/target"))) fill(target());
        break;
      case Mounted::bound_onto_itself_when_announced:
        fill(target());
        break;
    }
  }

  const MountNamespace& ns() const { return ns_; }
  std::string root() const { return ns_.view(tree_.path("root")); }
  std::string target() const { return ns_.view(tree_.path("root/a/target")); }

  // What the sweep does while it announces the target.
  void when_announced() {
    if (how_ == Mounted::bound_onto_itself_when_announced) {
      ns_.bind(tree_.path("root/a/target"), tree_.path("root/a/target"));
    }
  }

  // Nothing in the mount, nor anything else of the tree, was deleted.
  void expect_whole() const {
    EXPECT_EQ(listing(target()), mounted_content);
    EXPECT_EQ(listing(ns_.view(tree_.path("root/a"))),
              (Names{"Cargo.toml", "src/", "src/main.rs", "target/", "target/keep",
                     "target/sub/", "target/sub/deep", "target/sub/inner/",
                     "target/sub/inner/x"}));
  }

 private:
  const Mounted how_;
  TempTree tree_;
  MountNamespace ns_;
};

class HookedAnnouncer final : public Announcer {
 public:
  explicit HookedAnnouncer(std::function<void()> hook) : hook_(std::move(hook)) {}
  bool announce(const Path& dir) override {
    announced.emplace_back(dir.bytes());
    hook_();
    return true;
  }
  Names announced;

 private:
  std::function<void()> hook_;
};

TEST(RemoveTreeMounts, SweepRefusesATargetThatIsAMountPoint) {
  for (const MountCase& c : mount_cases) {
    SCOPED_TRACE(c.name);
    MountedTarget t(c);
    if (!t.ns().ready()) GTEST_SKIP() << t.ns().why_not();
    HookedAnnouncer out([&] { t.when_announced(); });
    const SweepResult result = sweep(Path(t.root()), out);
    EXPECT_EQ(out.announced, Names{t.target()});
    ASSERT_TRUE(std::holds_alternative<RemovalError>(result));
    const RemovalError& error = std::get<RemovalError>(result);
    EXPECT_EQ(error.path(), Path(t.target()));
    EXPECT_EQ(error.cause().entry, Path(t.target()));
    EXPECT_EQ(error.cause().error.message(), mount_point_reason);
    t.expect_whole();
  }
}

TEST(RemoveTreeMounts, ProgramReportsATargetThatIsAMountPoint) {
  for (const MountCase& c : mount_cases) {
    SCOPED_TRACE(c.name);
    MountedTarget t(c);
    if (!t.ns().ready()) GTEST_SKIP() << t.ns().why_not();
    test::ProgramRun run({t.root()}, true);
    ASSERT_TRUE(run.wait_until_held());
    t.when_announced();
    run.release();
    const test::ProgramRun::Ended ended = run.wait();
    EXPECT_EQ(ended.status, 101);
    EXPECT_EQ(ended.out, "\"" + t.target() + "\"\n");
    EXPECT_NE(ended.err.find("caused by: " + std::string(mount_point_reason) + " at \"" +
                             t.target() + "\"\n"),
              std::string::npos)
        << ended.err;
    t.expect_whole();
  }
}

// A path given by text is taken as written up to its last name, which may not be a mount
// point even when the caller named it: it could only be emptied and then refuse to go.
TEST(RemoveTreeMounts, PathThatNamesAMountPointIsRefused) {
  for (const MountCase& c : mount_cases) {
    if (c.how == Mounted::bound_onto_itself_when_announced) continue;  // nothing announces
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      MountedTarget t(c);
      if (!t.ns().ready()) GTEST_SKIP() << t.ns().why_not();
      const posix_delete::Removal removed =
          posix_delete::remove_tree(Path(t.target()), posix_delete::Options{threads, true});
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().error.message(), mount_point_reason);
      EXPECT_EQ(removed.error().below, "");
      t.expect_whole();
    }
  }
}

// A root that is a mount point, and a path that crosses one, lead to targets deleted as
// anywhere else.
TEST(RemoveTreeMounts, MountPointsAboveTheTargetAreCrossed) {
  TempTree tree;
  tree.add({"mnt/"});
  MountNamespace ns;
  if (!ns.ready()) GTEST_SKIP() << ns.why_not();
  ASSERT_TRUE(ns.tmpfs(tree.path("mnt")));
  const std::string root = ns.view(tree.path("mnt"));
  for (const char* dir : {"/p", "/p/target", "/p/target/debug", "/q", "/q/target",
                          "/q/target/obj"}) {
    ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0) << dir;
  }
  for (const char* file : {"/p/Cargo.toml", "/p/target/debug/app", "/q/target/obj/x.o"}) {
    const int fd = ::open((root + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    ::close(fd);
  }
  HookedAnnouncer out([] {});
  EXPECT_TRUE(std::holds_alternative<SweepDone>(sweep(Path(root), out)));
  EXPECT_EQ(out.announced, Names{root + "/p/target"});
  EXPECT_TRUE(remove_tree(Path(root + "/q/target")).ok());
  EXPECT_EQ(listing(root), (Names{"p/", "p/Cargo.toml", "q/"}));
}

// The calling thread's effective capabilities less one; the raw call changes this thread
// alone, where the C library's would change every thread.
bool drop_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Without the capability to act as every file's owner, a directory of another owner is
// opened without keeping its access time, after the kernel refused that: and that second
// open refuses to cross a mount point as the first does. Here a file system is mounted on
// a directory of the target just as its first open is refused (a thread that watches the
// deleting thread's opens mounts it and gives the refusal), so that only the retry meets
// the mount. Capabilities and the watch are the deleting thread's alone, and go with it.
TEST(RemoveTreeMounts, OpenRetriedWithoutTheAccessTimeStillStopsAtAMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own nothing of the tree as another user";
  TempTree tree;
  tree.add({"root/a/target/dir/f", "root/a/target/mnt/"});
  MountNamespace ns;
  if (!ns.ready()) GTEST_SKIP() << ns.why_not();
  const std::string target = ns.view(tree.path("root/a/target"));
  for (const char* entry : {"", "/dir", "/dir/f", "/mnt"}) {
    ASSERT_EQ(::lchown((target + entry).c_str(), 65534, 65534), 0) << entry;
  }
  std::atomic<int> listener{-1};
  std::atomic<bool> done{false};
  std::atomic<bool> mounted{false};
  std::thread watcher([&] {
    while (listener.load() < 0 && !done) std::this_thread::yield();
    while (!done) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 10) != 1) continue;
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      // The watched call's arguments, copied by the kernel, which alone hands them over.
      open_how how{};
      char name[4] = {};
      const auto copy = [](std::uint64_t from, void* to, std::size_t size) {
        iovec local{to, size};
        iovec remote{reinterpret_cast<void*>(from), size};
        return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) ==
               static_cast<ssize_t>(size);
      };
      const bool copied = copy(request.data.args[2], &how, sizeof how) &&
                          copy(request.data.args[1], name, sizeof name);
      seccomp_notif_resp response{};
      response.id = request.id;
      if (copied && std::memcmp(name, "mnt", sizeof name) == 0 &&
          (how.flags & O_NOATIME) != 0 && !mounted) {
        mounted = ns.tmpfs(tree.path("root/a/target/mnt"));
        fill(target + "/mnt");
        response.error = -EPERM;
      } else {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  });
  std::string failed_to;
  std::optional<posix_delete::Removal> removed;
  std::thread deleting([&] {
    if (!drop_capability(CAP_FOWNER)) {
      failed_to = "drop the capability";
    } else {
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{sizeof filter / sizeof filter[0], filter};
      const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
      if (fd < 0) {
        failed_to = std::string("watch opens: ") + std::strerror(errno);
      } else {
        listener = static_cast<int>(fd);
        removed = posix_delete::remove_tree(Path(target), posix_delete::Options{1});
      }
    }
    done = true;
  });
  deleting.join();
  watcher.join();
  if (listener >= 0) ::close(listener);
  ASSERT_EQ(failed_to, "");
  EXPECT_TRUE(mounted);
  ASSERT_TRUE(removed);
  ASSERT_FALSE(removed->ok());
  EXPECT_EQ(removed->error().error.message(), mount_point_reason);
  EXPECT_EQ(removed->error().below, "mnt");
  EXPECT_EQ(listing(target + "/mnt"), mounted_content);
}

}  // namespace
}  // namespace ts

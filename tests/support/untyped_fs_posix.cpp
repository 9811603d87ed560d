/*
 * Formats a file as a small ext4 image and mounts it through a free loop device for the lifetime
 * of one object. The constructor sizes the file, has mkfs.ext4 write the file system and passes
 * the descriptor to attach(), which binds it to the device and mounts that. A failed step leaves
 * mounted_ false instead of reporting an error, and the destructor unmounts when it is true.
 */
#include "support/untyped_fs_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ts::test {

namespace {

bool make_file_system(const std::string& image) {
  const char* argv[] = {"mkfs.ext4", "-qF", "-O^filetype,^has_journal", image.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

UntypedFileSystem::UntypedFileSystem(const std::string& image, const std::string& mount_point)
    : mount_point_(mount_point) {
  if (::geteuid() != 0) return;
  const int image_fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (image_fd < 0) return;
  if (::ftruncate(image_fd, 16 << 20) == 0 && make_file_system(image)) attach(image_fd);
  ::close(image_fd);
}

UntypedFileSystem::~UntypedFileSystem() {
  if (mounted_) ::umount2(mount_point_.c_str(), 0);  // the loop device clears itself
}

void UntypedFileSystem::attach(int image_fd) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return;
  const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
  ::close(control);
  if (number < 0) return;
  const std::string device = "/dev/loop" + std::to_string(number);
  const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (loop < 0) return;
  loop_info64 info{};
  // Autoclear detaches the image once the device's last user is gone. After attach() closes its
  // descriptor that is the mount, so unmounting frees the device.
  info.lo_flags = LO_FLAGS_AUTOCLEAR;
  if (::ioctl(loop, LOOP_SET_FD, image_fd) == 0) {
    if (::ioctl(loop, LOOP_SET_STATUS64, &info) == 0) {
      mounted_ = ::mount(device.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) == 0;
    }
    // Without a mount no later unmount would release the device.
    if (!mounted_) ::ioctl(loop, LOOP_CLR_FD, 0);
  }
  ::close(loop);
}

bool types_are_unknown(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return false;
  bool unknown = true;
  while (const dirent* entry = ::readdir(stream)) unknown = unknown && entry->d_type == DT_UNKNOWN;
  ::closedir(stream);
  return unknown;
}

}  // namespace ts::test

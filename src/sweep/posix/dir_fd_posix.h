#pragma once
// What listing and deletion on Linux share: an owned descriptor, the records of a
// getdents64 batch, and opening a directory by a path of any length. Included only by
// the sweep's Linux files and their tests.
//
// next_record trusts nothing about a batch beyond its length: a record that would reach
// past the filled bytes ends the batch. A record's name is also a C string, as the kernel
// terminates it inside the record.

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "sweep/result.h"

namespace ts::posix_dir {

// Large enough that a typical directory is read in one call.
constexpr std::size_t batch_size = 32 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives up ownership: the caller closes what it returns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Record {
  std::string_view name;
  unsigned char type;
  // The inode number as the listing gives it, which some file systems do not keep equal
  // to what a stat gives.
  std::uint64_t ino;
};

// Takes the record at pos and moves pos past it; false at the end of the batch.
inline bool next_record(const char* batch, std::size_t length, std::size_t& pos, Record& out) {
  constexpr std::size_t name_offset = offsetof(struct dirent64, d_name);
  if (pos + name_offset > length) return false;
  const char* record = batch + pos;
  unsigned short record_length;
  std::memcpy(&record_length, record + offsetof(struct dirent64, d_reclen), sizeof record_length);
  if (record_length <= name_offset || record_length > length - pos) return false;
  out.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
  std::memcpy(&out.ino, record + offsetof(struct dirent64, d_ino), sizeof out.ino);
  const char* name = record + name_offset;
  out.name = std::string_view(name, ::strnlen(name, record_length - name_offset));
  pos += record_length;
  return true;
}

inline bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// Opens the directory a path names with the given open flags (O_DIRECTORY and O_CLOEXEC
// are added), following links on the way as the kernel does, whatever the path's length.
Result<Fd> open_dir_path(const std::string& path, int flags);

}  // namespace ts::posix_dir

#pragma once
// An ext4 file system without its file-type feature, loop-mounted for the scope: its
// directory records leave every entry's type unknown, so the paths that look an entry's
// type up can be driven. Needs root and the ext4 tools; mounted() tells whether it is
// there.

#include <string>

namespace ts::test {

class UntypedFileSystem {
 public:
  UntypedFileSystem(const std::string& image, const std::string& mount_point);
  ~UntypedFileSystem();
  UntypedFileSystem(const UntypedFileSystem&) = delete;
  UntypedFileSystem& operator=(const UntypedFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  void attach(int image_fd);

  std::string mount_point_;
  bool mounted_ = false;
};

// Whether every record of the directory leaves its entry's type unknown.
bool types_are_unknown(const std::string& dir);

}  // namespace ts::test

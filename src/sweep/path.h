#pragma once
// An owned path in the platform's native byte form: raw bytes on POSIX, WTF-8 on Windows
// (UTF-8 in which an unpaired surrogate keeps its own three-byte sequence, so that every
// 16-bit unit survives). Names are compared with the bytes as they are.

#include <string>
#include <string_view>
#include <utility>

namespace ts {

class Path {
 public:
  Path() = default;
  explicit Path(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit Path(std::string_view bytes) : bytes_(bytes) {}

  std::string_view bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  // For building paths in place; the caller keeps the byte form valid.
  std::string& mutable_bytes() { return bytes_; }

  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::string bytes_;
};

}  // namespace ts

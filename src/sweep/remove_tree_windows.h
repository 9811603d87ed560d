#pragma once
// Internals of the Windows remove_tree that its tests need to reach; not part of the
// sweep's interface, and included only by remove_tree_windows.cpp and its tests.
//
// RecordWalker reads the FILE_ID_BOTH_DIR_INFO records that one directory read left in a
// buffer. It trusts nothing about their placement: a field is read wherever it lies, a
// name at an odd address is copied into the walker's own aligned storage before it is
// handed out, and a record that would reach past the end of the filled bytes ends the walk.
//
// The reparse word is what every child open passes as its object attributes: the flag
// that forbids following a reparse point on the way to the name, until a system refuses
// that flag as an invalid parameter; from then on, for the rest of the process, nothing.
// The tests share one process, so they can put the word back to its first value.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "sweep/win32.h"

namespace ts::windows_delete {

using NameView = std::basic_string_view<WCHAR>;

// One record of a batch. The name is valid until the walker's next call.
struct DirRecord {
  DWORD attributes;
  NameView name;
};

class RecordWalker {
 public:
  // batch: the start of the buffer the read filled; size: how many bytes it may span.
  RecordWalker(const unsigned char* batch, std::size_t size) : batch_(batch), size_(size) {}

  // The next record, or nothing after the last one.
  std::optional<DirRecord> next();

 private:
  const unsigned char* batch_;
  std::size_t size_;
  std::size_t offset_ = 0;
  bool done_ = false;
  std::vector<WCHAR> aligned_name_;
};

ULONG current_reparse_attribute();
void reset_reparse_attribute_for_tests();

}  // namespace ts::windows_delete

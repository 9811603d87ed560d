#pragma once
// Working with a directory through its handle, as the walk and the deletion on Windows
// both do: opening one of its entries by name relative to it, and reading the records of
// its listing. Internal to the Windows sources and their tests.
//
// open_child opens an entry as itself: a link or junction is opened, never followed, and
// no reparse point on the way to the name is crossed. Its handles do synchronous I/O, so
// a read through them never returns before it is done. The reparse word is what every
// child open passes as its object attributes: the flag that forbids following a reparse
// point on the way to the name, until a system refuses that flag as an invalid
// parameter; from then on, for the rest of the process, nothing. The tests share one
// process, so they can put the word back to its first value.
//
// RecordWalker reads the FILE_ID_BOTH_DIR_INFO records that one directory read left in a
// buffer. It trusts nothing about their placement: a field is read wherever it lies, a
// name at an odd address is copied into the walker's own aligned storage before it is
// handed out, and a record that would reach past the end of the filled bytes ends the walk.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "sweep/result.h"
#include "sweep/win32.h"

namespace ts::windows_dir {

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

bool is_dot_or_dot_dot(NameView name);

// Opens `name` in the directory behind `dir` with the given access, sharing everything.
// Fails with ERROR_DELETE_PENDING for a name whose deletion is pending, and otherwise
// with the Win32 code for the status.
Result<HANDLE> open_child(HANDLE dir, NameView name, ACCESS_MASK access);

ULONG current_reparse_attribute();
void reset_reparse_attribute_for_tests();

}  // namespace ts::windows_dir

#pragma once
// Working with a directory through its handle, as the walk and the deletion on Windows
// both do: opening one of its entries by name relative to it, reading the records of its
// listing, and asking an open handle what it is. Internal to the Windows sources and their
// tests.
//
// open_child opens an entry as itself: a link or junction is opened, never followed, and
// no reparse point on the way to the name is crossed. The name reaches the file system as
// it is, with no clean-up of trailing dots or spaces. Its handles do synchronous I/O, so
// a read through them never returns before it is done. The reparse word is what every
// child open passes as its object attributes: the flag that forbids following a reparse
// point on the way to the name, until a system refuses that flag as an invalid
// parameter; from then on, for the rest of the process, nothing. The tests share one
// process, so they can put the word back to its first value.
//
// RecordWalker reads the records that one directory read left in a buffer, laid out as
// FILE_ID_BOTH_DIR_INFO or as FILE_FULL_DIR_INFO, the two classes a listing reads: the
// first where the file system serves it, the second, which file systems serve as a matter
// of course, where it does not. It trusts nothing about their placement: a field is read
// wherever it lies, a name at an odd address is copied into the walker's own aligned
// storage before it is handed out, and a record that would reach past the end of the
// filled bytes ends the walk.
// A record of a reparse point carries the reparse tag in its EaSize field, so a record
// alone tells a real directory from a link to one.
//
// A real directory is a directory that is no name surrogate: junctions, mount points and
// symbolic links stand for another name and are not; other reparse points (placeholders
// of cloud files and the like) are real directories with a tag.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/fs.h"
#include "sweep/result.h"
#include "sweep/windows/win32.h"

namespace ts::windows_dir {

using NameView = std::basic_string_view<WCHAR>;

// One record of a batch. The name is valid until the walker's next call.
struct DirRecord {
  DWORD attributes;
  DWORD reparse_tag;  // 0 unless attributes has FILE_ATTRIBUTE_REPARSE_POINT
  NameView name;
};

// Which class a directory's records were read in.
enum class RecordLayout { id_both, full };

class RecordWalker {
 public:
  // batch: the start of the buffer the read filled; size: how many bytes it may span.
  RecordWalker(const unsigned char* batch, std::size_t size,
               RecordLayout layout = RecordLayout::id_both)
      : batch_(batch), size_(size), layout_(layout) {}

  // The next record, or nothing after the last one.
  std::optional<DirRecord> next();

 private:
  const unsigned char* batch_;
  std::size_t size_;
  RecordLayout layout_;
  std::size_t offset_ = 0;
  bool done_ = false;
  std::vector<WCHAR> aligned_name_;
};

bool is_dot_or_dot_dot(NameView name);

bool is_real_dir(DWORD attributes, DWORD reparse_tag);

// One read takes the records of a few hundred entries of a build's usual names, so a
// directory costs about one read per 64 KiB of records and one more that finds their end.
constexpr std::size_t record_batch_bytes = 64 * 1024;
// A buffer for one such read, 8-byte aligned as the records' 64-bit fields need.
inline std::unique_ptr<std::uint64_t[]> make_record_batch() {
  return std::make_unique_for_overwrite<std::uint64_t[]>(record_batch_bytes /
                                                         sizeof(std::uint64_t));
}

// Which read of a directory's handle a read of its records is.
enum class RecordRead {
  restart,  // the first, starting the listing over from its first entry
  first,    // the first through this handle, going on from where the handle stands
  next,     // any later one
};

// Reads the records of the directories of one tree, all on one volume (a walk's or a
// deletion's: neither goes through a mount point), in the class the volume serves. The
// class with file IDs is asked first; a file system that refuses it as unknown or
// unsupported is asked for the full-information class, through the same handle, from the
// same place, and the choice holds for the rest of the tree. It is also remembered for
// the volume, by its serial number, for the process: later trees there start with it.
// A volume that serves neither fails the first read with no_listing_class(), which no
// caller takes for anything else (a deletion, for one, does not take it for a refusal of
// POSIX semantics).
class RecordReader {
 public:
  // Reads the next batch of the directory's records into buffer (8-byte aligned, size
  // bytes). True when the buffer holds records, false at the end: ERROR_NO_MORE_FILES,
  // and for a first read also ERROR_FILE_NOT_FOUND, which file systems such as FAT give
  // for a directory without even "." and "..".
  Result<bool> read(HANDLE dir, RecordRead read, void* buffer, DWORD size);

  // The layout of what the last successful read left.
  RecordLayout layout() const { return layout_; }

 private:
  RecordLayout layout_ = RecordLayout::id_both;
  bool chosen_ = false;  // a read in layout_ has been answered
};

SysError no_listing_class();

// Opens `name` in the directory behind `dir` with the given access, sharing everything.
// Fails with ERROR_DELETE_PENDING for a name whose deletion is pending, and otherwise
// with the Win32 code for the status.
Result<HANDLE> open_child(HANDLE dir, NameView name, ACCESS_MASK access);

// What an open handle's file is: its attributes and, for a reparse point, its tag. The
// handle needs FILE_READ_ATTRIBUTES.
struct FileKind {
  DWORD attributes;
  DWORD reparse_tag;
};
Result<FileKind> kind_of(HANDLE handle);

// Why a file of that kind is not listed or deleted as a directory: ERROR_DIRECTORY for
// one that is no directory, ERROR_REPARSE_POINT_ENCOUNTERED (4395) for a name surrogate;
// nothing for a real directory.
std::optional<SysError> not_a_real_dir(const FileKind& kind);

// The volume's serial number and the file's ID, which together tell whether two handles
// are open on the same file: the 128-bit ID of FILE_ID_INFO where the file system serves
// it (on ReFS, and so on a Dev Drive, the 64-bit index is not guaranteed to be unique),
// the 64-bit index where it does not, or answers with an ID of 0. The handle needs
// FILE_READ_ATTRIBUTES.
Result<SubDir::Identity> identity_of(HANDLE handle);

// The names from the volume's root down to the file behind an open handle, as the file
// system tells them now: after a rename, the new ones. Nothing for a volume's root.
Result<std::vector<std::u16string>> names_on_volume(HANDLE handle);

// Whether the volume of a handle (which needs FILE_READ_ATTRIBUTES) has been found, in
// this process, to refuse POSIX deletion, so that a deletion there can start with the
// classic disposition; and the note that it has.
bool lacks_posix_delete(HANDLE handle);
void remember_lacking_posix_delete(HANDLE handle);

ULONG current_reparse_attribute();
// Puts what the process learnt of its file systems back as it was at the start: the
// reparse word, and the listing classes and deletions learnt per volume.
void reset_reparse_attribute_for_tests();

}  // namespace ts::windows_dir

// Directory reads by handle, the directory classes of GetFileInformationByHandleEx (whose
// dispatch is in sim_delete): FileIdBothDirectoryInfo and FileFullDirectoryInfo, each
// with its Restart form.
//
// Records are laid out as the system lays them out: FILE_ID_BOTH_DIR_INFO or
// FILE_FULL_DIR_INFO records one after another, each starting on an 8-byte boundary, as
// many whole records as fit, the last with NextEntryOffset 0; a reparse point's tag
// travels in EaSize. A read resumes after the last entry it returned, not at an index, so
// that entries deleted between reads never make it skip one that is still there. The
// program's record buffer must be 8-byte aligned, as the system requires. A volume may
// refuse either class, as a file system that does not serve it does, before anything is
// read. Enumerating a cloud placeholder directory not yet populated has the provider
// fetch its entries first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fs_model.h"

namespace {

using winsim::fs::ListingEntry;
using winsim::fs::Node;
using winsim::fs::OpenFile;

constexpr DWORD error_bad_length = 24;
constexpr DWORD error_noaccess = 998;
constexpr std::size_t record_alignment = 8;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL fail_status(NTSTATUS status) { return fail(winsim::win32_error(status)); }

// The read position of an entry: "." is 1, ".." is 2, and every other entry lies after
// them in the order of the ids its directory's entries were made with. A read returns the
// entries whose position is past the file's enum_next, which it then advances.
std::size_t position_of(const ListingEntry& entry, std::size_t index, bool has_dots) {
  if (has_dots && index < 2) return index + 1;
  return 2 + static_cast<std::size_t>(entry.node->id);
}

template <class Record>
void write_record(unsigned char* at, const ListingEntry& entry) {
  const Node& node = *entry.node;
  Record record;
  std::memset(&record, 0, sizeof record);
  record.FileAttributes = winsim::fs::shown_attributes(node);
  record.FileNameLength = static_cast<DWORD>(entry.name.size() * sizeof(char16_t));
  record.EndOfFile.QuadPart = static_cast<LONGLONG>(node.data.size());
  record.AllocationSize.QuadPart =
      static_cast<LONGLONG>((node.data.size() + 4095) / 4096 * 4096);
  record.EaSize = (node.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? node.reparse_tag : 0;
  if constexpr (requires { record.FileId; }) {
    record.FileId.QuadPart = static_cast<LONGLONG>(node.file_index);
  }
  constexpr std::size_t name_offset = offsetof(Record, FileName);
  std::memcpy(at, &record, name_offset);
  std::memcpy(at + name_offset, entry.name.data(), record.FileNameLength);
}

template <class Record>
BOOL read_records(OpenFile& file, bool restart, void* buffer, DWORD size) {
  if (!file.node->is_dir()) return fail_status(STATUS_INVALID_PARAMETER);
  if ((file.access & FILE_LIST_DIRECTORY) == 0) return fail_status(STATUS_ACCESS_DENIED);
  if (buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // STATUS_DATATYPE_MISALIGNMENT, as the Win32 layer reports it.
  if (reinterpret_cast<std::uintptr_t>(buffer) % record_alignment != 0) {
    return fail(error_noaccess);
  }
  if (size < sizeof(Record)) return fail(error_bad_length);
  // A file system that posts the query answers at once with STATUS_PENDING, and only the
  // wait on an asynchronous handle would see the records. Nothing is read meanwhile.
  if (!file.synchronous && file.node->volume->fat_like) return fail_status(STATUS_PENDING);
  winsim::fs::populate(*file.node);
  // The first query of an open, or one that starts over, that finds nothing says so with
  // a status of its own.
  const bool first_query = restart || !file.enum_started;
  if (restart) file.enum_next = 0;
  file.enum_started = true;

  constexpr std::size_t name_offset = offsetof(Record, FileName);
  const std::vector<ListingEntry> entries = winsim::fs::listing_entries(file.node);
  const bool has_dots = winsim::fs::lists_dots(*file.node);
  auto* const out = static_cast<unsigned char*>(buffer);
  std::size_t offset = 0;
  std::size_t previous = 0;
  std::size_t written = 0;
  bool more = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t position = position_of(entries[i], i, has_dots);
    if (position <= file.enum_next) continue;
    const std::size_t length = name_offset + entries[i].name.size() * sizeof(char16_t);
    if (offset + length > size) {
      more = true;
      break;
    }
    write_record<Record>(out + offset, entries[i]);
    if (written > 0) {
      const DWORD next = static_cast<DWORD>(offset - previous);
      std::memcpy(out + previous + offsetof(Record, NextEntryOffset), &next, sizeof next);
    }
    file.enum_next = position;
    previous = offset;
    offset = (offset + length + record_alignment - 1) / record_alignment * record_alignment;
    ++written;
  }
  if (written == 0) {
    // Not even one record fits: the system reports it without moving on.
    if (more) return fail_status(STATUS_BUFFER_OVERFLOW);
    return fail_status(first_query ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);
  }
  return TRUE;
}

}  // namespace

namespace winsim::fs {

BOOL read_directory(OpenFile& file, FILE_INFO_BY_HANDLE_CLASS read_class, void* buffer,
                    DWORD size) {
  const bool id_both =
      read_class == FileIdBothDirectoryInfo || read_class == FileIdBothDirectoryRestartInfo;
  const bool full =
      read_class == FileFullDirectoryInfo || read_class == FileFullDirectoryRestartInfo;
  if (!id_both && !full) return fail(ERROR_INVALID_PARAMETER);
  const Volume& volume = *file.node->volume;
  const NTSTATUS refusal = id_both ? volume.id_both_listing_refusal : volume.full_listing_refusal;
  if (refusal != STATUS_SUCCESS) return fail_status(refusal);
  const bool restart =
      read_class == FileIdBothDirectoryRestartInfo || read_class == FileFullDirectoryRestartInfo;
  return id_both ? read_records<FILE_ID_BOTH_DIR_INFO>(file, restart, buffer, size)
                 : read_records<FILE_FULL_DIR_INFO>(file, restart, buffer, size);
}

}  // namespace winsim::fs

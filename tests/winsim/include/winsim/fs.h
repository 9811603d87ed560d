#pragma once
// The simulated file system as tests build and inspect it.
//
// Paths given here are absolute Win32 paths with backslashes, "C:\a\b" or
// "\\server\share\a", taken literally: no normalization, and no link on the way is
// followed. Parents are made as needed. Names may hold anything but '\', unpaired
// surrogates included, and up to 260 units (more than a real volume allows, so that a
// record filling the whole name field can be tested). Misuse throws std::invalid_argument.
//
// After winsim::reset() there is one empty drive C:, which is the current directory. The
// current directory is held open the way the system holds it: sharing reads and writes,
// not deletion.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace winsim {

// A drive ("D:") or a share ("\\server\share") with an empty root directory.
void add_volume(std::u16string_view name);
// What a POSIX delete on the volume returns instead of deleting (e.g. STATUS_INVALID_PARAMETER
// for a file system without it); STATUS_SUCCESS makes it supported again.
void refuse_posix_delete(std::u16string_view volume, NTSTATUS status);
// A drive formatted like FAT: POSIX deletion and the read-only override of
// FileDispositionInfoEx are refused as invalid parameters, listings hold no "." and "..",
// so that the first query of an empty directory finds nothing (STATUS_NO_SUCH_FILE), a
// directory query through a handle without synchronous I/O is answered STATUS_PENDING, and
// FileIdInfo gives a file ID of 0, as a file system without 128-bit IDs does.
void add_fat_volume(std::u16string_view name);
// A drive formatted like ReFS (a Dev Drive): FileIdInfo gives 128-bit file IDs, and the
// 64-bit index of GetFileInformationByHandle, their low half, is not unique: a new file
// may take the index of one that is gone, as it takes a new 128-bit ID.
void add_refs_volume(std::u16string_view name);
// A file system that does not serve an information class of GetFileInformationByHandleEx
// on the volume: FileIdBothDirectoryInfo or FileFullDirectoryInfo (each with its Restart
// form), or FileIdInfo; it refuses it with status (STATUS_INVALID_INFO_CLASS,
// STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED, STATUS_INVALID_DEVICE_REQUEST), and
// STATUS_SUCCESS serves it again.
void refuse_info_class(std::u16string_view volume, FILE_INFO_BY_HANDLE_CLASS info_class,
                       NTSTATUS status);

void add_dir(std::u16string_view path, DWORD attributes = 0);
void add_file(std::u16string_view path, DWORD attributes = 0, std::string_view content = {});
// A reparse point: a directory or a file carrying the tag. For a name surrogate (junction,
// symbolic link) target is the absolute Win32 path it leads to; empty leaves it dangling.
void add_reparse_point(std::u16string_view path, DWORD tag, bool directory,
                       std::u16string_view target = {});

// Another program renaming an entry within its volume, as MoveFileExW does: the entry
// (with everything beneath it) keeps its identity and its open handles, which now refer
// to it under the new name; the new name must be free and its directory exist.
void move_entry(std::u16string_view from, std::u16string_view to);

// Another program deleting an entry, with everything beneath it, that no one holds open.
// A file that is gone gives its file index back, for a new one to take again (on NTFS the
// same file record with a new sequence number in the index's top 16 bits).
void remove_entry(std::u16string_view path);

// The entry becomes a cloud-files placeholder (tag IO_REPARSE_TAG_CLOUD_3) carrying
// recall_attribute (FILE_ATTRIBUTE_RECALL_ON_OPEN or FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS).
// A directory's entries go to the provider, as in one not yet populated: its first
// enumeration, or a look-up of a name in it, makes the provider fetch them back (and the
// attribute goes), as a provider that populates fully does; cloud_fetch_count tells how
// often that happened.
void make_cloud_placeholder(std::u16string_view path, DWORD recall_attribute);
std::size_t cloud_fetch_count();

// No filter handles the tag of this reparse point (which must be no link), as for a cloud
// file whose provider is not running: opening it, or a path through it, without
// FILE_OPEN_REPARSE_POINT fails with STATUS_IO_REPARSE_TAG_NOT_HANDLED (1920 for Win32).
void set_tag_unhandled(std::u16string_view path);

// A directory that looks its names up case-sensitively, as `fsutil file
// setCaseSensitiveInfo` and WSL make one: entries whose names differ only in case may be
// added to it, and an open finds only the exact name.
void set_case_sensitive(std::u16string_view path);

// A named data stream of an existing entry, opened as "path:name" (or "path:name:$DATA").
void add_stream(std::u16string_view path, std::u16string_view name);
std::vector<std::u16string> streams(std::u16string_view path);

// The file is the image of a running program: a disposition of either kind is refused
// with STATUS_CANNOT_DELETE (ERROR_ACCESS_DENIED for Win32), while opens still succeed.
void run_image(std::u16string_view path);
// The program has ended (or unloaded the library): the image is no longer mapped, and the
// file can be deleted from then on.
void end_image(std::u16string_view path);

// A fault below the system rather than its behaviour: every disposition on the volume is
// accepted and nothing is deleted, until the fault is turned off again.
void keep_deleted_names(std::u16string_view volume, bool on = true);

bool exists(std::u16string_view path);
// INVALID_FILE_ATTRIBUTES when there is no such entry.
DWORD attributes_of(std::u16string_view path);
// The names in a directory, in listing order, without "." and "..".
std::vector<std::u16string> children(std::u16string_view path);
// How many opens of the entry are alive, and whether it waits to be deleted.
std::size_t open_count(std::u16string_view path);
bool is_delete_pending(std::u16string_view path);

// The process's current directory (it must exist, and is held open from then on), and the
// one a shell remembers for another drive, used for drive-relative paths such as "D:x".
void set_current_dir(std::u16string_view path);
void set_drive_current_dir(char16_t drive_letter, std::u16string_view path);

// GetFullPathNameW of some systems: with a buffer too small, it fills the buffer with the
// start of the result, reports the buffer's size and sets ERROR_INSUFFICIENT_BUFFER.
void set_full_path_fills_small_buffer(bool on);

}  // namespace winsim

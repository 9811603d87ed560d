#pragma once
// The simulated file system as the area files see it (not for tests, which use
// winsim/fs.h): volumes, nodes, open files with their share modes and delete
// dispositions, path resolution and the current directories.
//
// Like NTFS: names are stored as given and looked up case-insensitively, except in a
// directory marked case-sensitive (as WSL and fsutil mark them), where only the exact name
// is found and names differing in case stand side by side; "name:stream" is a named data
// stream of the entry name, which lists only under its file; a directory that
// is not a volume's root lists "." and ".." first (not on a FAT-like volume), then its
// entries in the order they were made; a name-surrogate reparse point (junction, symbolic
// link) is followed on the way through a path unless the open asks for the link itself,
// at most 63 of them in one resolution, while other reparse points (cloud placeholders
// and the like) are entries that carry a tag, which only fail to open when marked as
// having no filter.
//
// Statuses are native (NTSTATUS); a Win32 function maps them with winsim::win32_error and
// its own documented exceptions.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ntstatus.h>
#include <windows.h>
#include <winternl.h>

#include "winsim/core.h"

namespace winsim::fs {

struct Volume;
struct Node;
class OpenFile;
using NodePtr = std::shared_ptr<Node>;

// The file indexes of a volume's files that are gone, oldest first, for new files to take
// again; shared by the volume and its nodes, so that a node may outlive its volume.
using FreeIndexes = std::shared_ptr<std::deque<std::uint64_t>>;

struct Node : std::enable_shared_from_this<Node> {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();  // gives its file index back

  std::u16string name;  // as made; empty for a volume's root
  DWORD attributes = 0;
  DWORD reparse_tag = 0;        // meaningful with FILE_ATTRIBUTE_REPARSE_POINT
  std::u16string link_target;   // a name surrogate's absolute Win32 target; empty: dangling
  std::string data;
  std::uint64_t id = 0;  // unique in the process, in the order nodes were made
  // What GetFileInformationByHandle gives as the file index, and FileIdInfo as the low
  // half of the file ID (the high half is 0, or `id` on a ReFS-like volume).
  std::uint64_t file_index = 0;
  FreeIndexes freed_to;
  Volume* volume = nullptr;
  Node* parent = nullptr;  // null for a root and for a node whose name is gone
  std::vector<NodePtr> children;
  std::vector<OpenFile*> opens;
  bool delete_pending = false;  // classic disposition: goes with the last handle
  // A reparse point that is no name surrogate and that no filter handles: opening it (or
  // passing through it) without FILE_OPEN_REPARSE_POINT fails.
  bool tag_unhandled = false;
  // A directory whose names are looked up as they are written, case included.
  bool case_sensitive = false;
  // A file mapped as the image of a running program: no disposition deletes it.
  bool image_mapped = false;
  // A named data stream of `parent` (which lists it among its streams, not its entries).
  bool is_stream = false;
  std::vector<NodePtr> streams;
  // A cloud placeholder directory not yet populated: its entries are with the provider,
  // which puts them here, and clears the recall attributes, when the directory is first
  // enumerated or a name is looked up in it.
  bool unpopulated = false;
  std::vector<NodePtr> in_cloud;

  bool is_dir() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool is_root() const;
  bool is_name_surrogate() const {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(reparse_tag);
  }
  // Still reachable by its name (or a root).
  bool linked() const { return parent != nullptr || is_root(); }
  // The Win32 path it was reached by last, for reports.
  std::u16string path() const;
};

struct Volume {
  std::u16string name;  // "C:" or "\\server\share"
  NodePtr root;
  // What a POSIX delete on this volume returns: STATUS_SUCCESS where it is supported.
  NTSTATUS posix_delete_refusal = STATUS_SUCCESS;
  // A FAT-like file system: listings without "." and "..", no FileDispositionInfoEx
  // flags beyond the plain delete, and directory queries on an asynchronous handle
  // answered STATUS_PENDING.
  bool fat_like = false;
  // Not a behaviour of Windows but of a layer beneath it that fails silently (as one that
  // maps names onto a host's paths may, beyond the host's limits): every disposition is
  // accepted and nothing goes.
  bool keeps_deleted_names = false;
  // How the file system answers a directory query in the class with file IDs
  // (FileIdBothDirectoryInformation), in the full-information class
  // (FileFullDirectoryInformation), and a query of FileIdInformation: STATUS_SUCCESS where
  // it serves it, or the status it refuses it with.
  NTSTATUS id_both_listing_refusal = STATUS_SUCCESS;
  NTSTATUS full_listing_refusal = STATUS_SUCCESS;
  NTSTATUS file_id_info_refusal = STATUS_SUCCESS;
  // Like ReFS: 128-bit file IDs, whose low half, the 64-bit index, a new file may share
  // with one that is gone. Otherwise like NTFS: the index of a file that is gone is taken
  // again with its top 16 bits (the record's sequence number) raised by one.
  bool refs_like = false;
  FreeIndexes free_indexes = std::make_shared<std::deque<std::uint64_t>>();
  std::uint64_t next_index = 5;
};

Volume* find_volume(std::u16string_view name);

// An open instance of a node, shared by the handles duplicated from one open.
class OpenFile final : public HandleObject {
 public:
  OpenFile(NodePtr node, ACCESS_MASK access, ULONG share, bool delete_on_close);
  ~OpenFile() override;
  std::string describe() const override;

  const NodePtr node;
  const ACCESS_MASK access;  // generic rights already mapped
  const ULONG share;
  const bool delete_on_close;
  // Opened with FILE_SYNCHRONOUS_IO_*: calls through it never return STATUS_PENDING.
  bool synchronous = false;
  // A POSIX delete was set through this open: the name goes when the open is closed.
  bool posix_delete = false;
  // Directory reads by handle: the index of the next entry, and whether any read was made.
  std::size_t enum_next = 0;
  bool enum_started = false;
};

// Whether a listing of the directory begins with "." and "..": on a volume's root, and on
// a FAT-like volume, it does not.
bool lists_dots(const Node& dir);

// The entries of a directory in listing order: "." and ".." first where the directory
// lists them, then the entries that still have their names.
struct ListingEntry {
  NodePtr node;          // the entry, or the directory itself for ".", its parent for ".."
  std::u16string name;   // the entry's name, or "." / ".."
};
std::vector<ListingEntry> listing_entries(const NodePtr& dir);

// ---- Paths ----------------------------------------------------------------------------

// The result of resolving a path.
struct Lookup {
  NTSTATUS status = STATUS_SUCCESS;
  NodePtr node;          // set on success
  NodePtr parent;        // the directory holding the final name, when that one is known
  std::u16string name;   // the final name as written
  bool trailing_separator = false;
};

// Resolves an NT path of the form \??\C:\a\b or \??\UNC\server\share\a. Name surrogates
// on the way are followed; the final one only when follow_final is set.
Lookup lookup_nt(std::u16string_view nt_path, bool follow_final);
// Resolves a name relative to a directory; with dont_reparse any name surrogate met on the
// way, the final one included when it would be followed, fails the lookup.
Lookup lookup_from(const NodePtr& dir, std::u16string_view relative, bool follow_final,
                   bool dont_reparse);
// A Win32 path resolved as the system does: made absolute and normalized (unless it
// begins with \\?\), then looked up.
Lookup lookup_win32(std::u16string_view path, bool follow_final);

// The NT path a Win32 path stands for.
NTSTATUS nt_path_from_win32(std::u16string_view path, std::u16string& nt_path);

// GetFullPathNameW's result for a path, without the buffer protocol (sim_path).
NTSTATUS full_path(std::u16string_view path, std::u16string& full);

// Whether a name may be stored in a directory: not empty, at most 255 units, and free of
// the characters the file system refuses. Unpaired surrogates are allowed.
bool valid_name(std::u16string_view name);

// ---- Opening and deleting ---------------------------------------------------------------

struct OpenRequest {
  ACCESS_MASK access = 0;   // may hold generic rights
  ULONG share = 0;
  ULONG disposition = FILE_OPEN;  // FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, ...
  ULONG options = 0;              // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, ...
  ULONG attributes = 0;           // for a new node
};

// Opens (or creates) the target of a lookup, checking share modes and pending deletes.
// information receives FILE_OPENED, FILE_CREATED or FILE_OVERWRITTEN.
NTSTATUS open(const Lookup& target, const OpenRequest& request, std::shared_ptr<OpenFile>& out,
              ULONG_PTR& information);

// The delete disposition of an open file: classic (the node goes with its last handle) or
// POSIX (its name goes now); delete_it false clears a classic one.
NTSTATUS set_disposition(OpenFile& file, bool delete_it, bool posix, bool ignore_readonly);

// Removes a node's name from its directory at once.
void unlink(Node& node);

// Hands a cloud placeholder directory's entries over from the provider, if it has not yet
// (sim_fs); counted by winsim::cloud_fetch_count.
void populate(Node& dir);

// ---- What a handle tells (sim_file_info, sim_dir_query) ----------------------------------

// The attributes as a listing and a handle show them: FILE_ATTRIBUTE_NORMAL for none.
DWORD shown_attributes(const Node& node);

// GetFileInformationByHandleEx's FileAttributeTagInfo and FileIdInfo, and its directory
// classes (FileIdBothDirectory[Restart]Info, FileFullDirectory[Restart]Info), for the Win32
// call's own dispatch.
BOOL read_attribute_tag_info(const OpenFile& file, void* buffer, DWORD size);
BOOL read_id_info(const OpenFile& file, void* buffer, DWORD size);
BOOL read_directory(OpenFile& file, FILE_INFO_BY_HANDLE_CLASS read_class, void* buffer,
                    DWORD size);

// ---- Current directories --------------------------------------------------------------

// The process's current directory as GetCurrentDirectoryW gives it. The system keeps the
// directory itself open while it is the current one, sharing reads and writes but not
// deletion: set_current_dir_unchecked opens `held` so, and fails with that open.
const std::u16string& current_dir();
NTSTATUS set_current_dir_unchecked(std::u16string dir, const NodePtr& held);
// The current directory remembered for a drive other than the process's (as a shell keeps
// it), or null.
const std::u16string* drive_current_dir(char16_t letter);

}  // namespace winsim::fs

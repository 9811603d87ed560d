#pragma once
// What a walk's ListingContext holds on Windows: a chain of open directory handles, one
// per depth below the root, each held directory the parent of the one after it. A
// directory is held from its listing on while a SubDir that names it as parent may still
// be listed or deleted; a SubDir's Parent is its slot here, by depth and by a serial
// number that no other held directory ever had, so a slot that has since been given to
// another directory is told apart. The walk is depth-first, so when a directory is put at
// a depth, whatever was held at that depth or deeper has nothing pending any more and is
// closed. Only handles are kept, each with the one name it was found under; the paths of
// the chain are kept once, as the deepest one's, which begins with each of theirs where
// a child's path is its parent's with a name added (a joined path that is rewritten
// starts a stretch of its own): memory grows with the depth alone.
//
// Before a target is announced, in_place() confirms that each directory of the chain
// down to the target's parent is still the entry of its parent by the name it was found
// under: the name opened again below the parent's handle is the very directory held.
// Where one is not, it has left the root with everything below it: the chain lets go of
// it, so that whatever was found below it is stepped over as vanished. Before the
// deletion the check is below_root(), which also lets a target go whose project was
// renamed within the root while its announcement waited.
//
// Listings read ahead (listing_ahead_windows.h) hold what they opened until the walk takes
// them: the chain then holds that handle too, shared, and a helper listing below it keeps
// it open for as long as it lists, whatever the chain lets go of meanwhile.
//
// Internal to the Windows sources; list_dir_windows.cpp defines it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/fs.h"
#include "sweep/result.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/win32.h"

namespace ts {

struct WindowsLister;
namespace engine {
template <class System>
class ReadAhead;
}  // namespace engine

// A directory handle that closes itself; none for a directory that is not to be read.
class OpenDir {
 public:
  explicit OpenDir(HANDLE handle = nullptr) : handle_(handle) {}
  OpenDir(OpenDir&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OpenDir& operator=(OpenDir&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OpenDir() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class ListingContext::State {
 public:
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Takes over an open directory handle at depth (0 for a root), found in the directory
  // held above it by name (none for a root) and listed by path, closing what was held at
  // that depth and deeper; depth may be at most the number of directories held.
  SubDir::Parent hold(std::size_t depth, HANDLE dir, std::u16string name, const Path& path);

  // The slot that a directory listed at depth will be held in, with a serial unique in
  // the process.
  static SubDir::Parent next_slot(std::size_t depth);
  // The walk has taken the listing of dir, read ahead into slot: holds its handle there,
  // shared, closing what was held at that depth and deeper; holds nothing where the
  // listing kept no handle (it found no sub-directory). Fails with ERROR_INVALID_HANDLE,
  // changing nothing, where dir's parent is no longer held, as the walk's own listing
  // of it would.
  Status enter(const SubDir::Parent& slot, const SubDir& dir, const Path& path,
               std::shared_ptr<const OpenDir> handle);
  // Handles go with their last holder; none wait to be closed.
  void defer_closes() {}
  void close_released() {}

  // The path of a directory found below a held one; see path_of in fs.h.
  Path path_of(const SubDir& dir) const;

  // The handle held in a slot; fails with ERROR_INVALID_HANDLE once the slot holds
  // another directory or none.
  Result<HANDLE> held(const SubDir::Parent& slot) const;

  // Closes the directory in a slot and everything held deeper, if it is still held.
  void release(const SubDir::Parent& slot);

  // Whether every directory of the chain down to the one in slot is still where it was
  // found; see above. False for a slot no longer held. Fails only for want of handles or
  // memory.
  Result<bool> in_place(const SubDir::Parent& slot);
  // Whether the directory held in slot is still below the root, under whatever names:
  // still in place, or reached again from the root by the names the file system now
  // gives it, as itself. Changes nothing held. Fails only for want of handles or memory.
  Result<bool> below_root(const SubDir::Parent& slot);

  // How the walk's directories are read: all lie on the root's volume.
  windows_dir::RecordReader& records() { return records_; }

  // The directory `name` found in the directory held in slot is a cloud placeholder whose
  // entries are still with its provider: it is to be listed as empty, since listing it
  // would have the provider fetch them. take_left_unlisted tells whether it is, once.
  void leave_unlisted(const SubDir::Parent& slot, std::string_view name);
  bool take_left_unlisted(const SubDir::Parent& slot, std::string_view name);

  // The listings read ahead of this walk, once a walk with a rule started and read-ahead
  // pays; gone before the chain.
  std::unique_ptr<engine::ReadAhead<WindowsLister>> ahead;

 private:
  struct Held {
    HANDLE dir;
    std::shared_ptr<const OpenDir> owner;  // where shared; else the chain closes dir
    std::uint64_t serial;
    std::u16string name;
    std::size_t path_start;  // its path is chain_path_ from here to path_end
    std::size_t path_end;
  };

  void close_from(std::size_t depth);
  void put(std::size_t depth, std::uint64_t serial, HANDLE dir,
           std::shared_ptr<const OpenDir> owner, std::u16string name, const Path& path);
  // The path of a held directory, a stretch of chain_path_.
  std::string_view path_in_chain(const Held& held) const;
  // The first depth, down to depth, whose name no longer leads from its parent to the
  // directory held there; nothing when all do.
  Result<std::optional<std::size_t>> first_moved(std::size_t depth) const;

  std::vector<Held> chain_;
  std::string chain_path_;
  windows_dir::RecordReader records_;
  std::vector<std::pair<std::uint64_t, std::string>> unlisted_;  // slot serial, name
};

// FILE_ATTRIBUTE_RECALL_ON_OPEN and FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, which not every
// toolchain's headers declare: a cloud placeholder that carries either is not all there,
// and opening or listing it has its provider fetch what is missing from the cloud.
inline bool left_in_cloud(DWORD attributes) {
  return (attributes & (0x00040000 | 0x00400000)) != 0;
}

// Opens the directory `name` of a held parent for listing, as itself; a name that is a
// link or junction by now, or no directory, is refused.
Result<HANDLE> open_listed_child(HANDLE parent, const std::u16string& name);

// Opens a directory of a walk to be listed: a root by its text, any other by its one name
// below its held parent. Nothing for one left unlisted, which is listed as empty.
Result<std::optional<HANDLE>> open_for_listing(const SubDir& dir, ListingContext::State& state);

// The entry that a listing of the open directory dir has just delivered, as a SubDir to be
// deleted, with what it is now; fails when it is gone or no longer a real directory.
Result<SubDir> sub_dir_to_delete_in(HANDLE dir, const DirEntry& entry,
                                    const SubDir::Parent& slot);

}  // namespace ts

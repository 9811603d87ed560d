#pragma once
// The three file-system operations the sweep is built on. Each platform has its own file
// behind this header; none of them ever follows a symbolic link or junction.
//
// list_dir starts a listing of one directory. Its entries come in the platform's order,
// unsorted; "." and ".." are never delivered. An entry is a directory only when it is a
// real one: a link to a directory is not. A listing that is dropped before its end
// releases what it holds then.
//
// A walk never goes through a path's text below its root: a ListingContext holds the
// directories it has listed while their sub-directories may still be listed or deleted,
// and each SubDir that a listing hands out names its parent there. Listing or deleting a
// SubDir opens its one name relative to that parent, never following a link, so a
// directory swapped for a link after its parent was listed is never gone through. The
// context bounds what it keeps open, must outlive the listings started with it, and
// releases everything with itself.
//
// child_path joins a directory path and an entry name by the platform's rule; nothing
// else in the parent's text changes, so relative roots and odd separators pass through.
//
// remove_tree deletes a directory and everything beneath it. Links beneath it are removed
// as links; what they point to is never opened, listed or changed. On failure, whatever
// was deleted stays deleted. Given a SubDir, it deletes the directory only while its name
// still is the directory the listing found: a name now given to anything else fails the
// removal, and a name that is gone altogether is nothing to delete.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sweep/path.h"
#include "sweep/result.h"

namespace ts {

Path child_path(const Path& parent, std::string_view name);

// One entry of a listing. Its name is valid only until the listing's next call.
class DirEntry {
 public:
  DirEntry(const Path& parent, std::string_view name, bool is_dir)
      : parent_(&parent), name_(name), is_dir_(is_dir) {}

  std::string_view name() const { return name_; }
  bool is_dir() const { return is_dir_; }
  Path path() const { return child_path(*parent_, name_); }

 private:
  const Path* parent_;
  std::string_view name_;
  bool is_dir_;
};

// A directory found by a walk's listing, kept to be listed or deleted later relative to
// the directory whose listing found it. It keeps only its one name and where its parent
// is held, so that what a walk has pending grows with the names alone, not with their
// depth; its path is built by path_of when it is announced or reported. A root has no
// parent: it keeps its whole text and is opened by it.
class SubDir {
 public:
  // Where the context holds the parent; only the platform's listing reads it.
  struct Parent {
    std::size_t depth = 0;
    std::uint64_t serial = 0;
  };
  // What the directory was when it was found, as the platform identifies a file; recorded
  // only for a directory that may be deleted. A file ID wider than 64 bits keeps its high
  // half in file_high.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t file_high = 0;
    bool operator==(const Identity&) const = default;
  };

  static SubDir root(Path path) {
    return SubDir(std::string(path.bytes()), std::nullopt, std::nullopt);
  }
  SubDir(std::string_view name, Parent parent, std::optional<Identity> identity = std::nullopt)
      : SubDir(std::string(name), std::optional<Parent>(parent), identity) {}

  // Its name in its parent, or a root's whole text; NUL-terminated.
  const std::string& name() const { return name_; }
  const std::optional<Parent>& parent() const { return parent_; }
  const std::optional<Identity>& identity() const { return identity_; }

 private:
  SubDir(std::string name, std::optional<Parent> parent, std::optional<Identity> identity)
      : name_(std::move(name)), parent_(parent), identity_(identity) {}
  std::string name_;
  std::optional<Parent> parent_;
  std::optional<Identity> identity_;
};

struct ListingEnd {};

// What a listing answers a request for its next entry with: an entry, a failed read,
// or its end. After its end, a listing only answers with its end.
using ListItem = std::variant<DirEntry, SysError, ListingEnd>;

class DirListing {
 public:
  class State;  // the platform's own, defined beside list_dir

  explicit DirListing(std::unique_ptr<State> state);
  DirListing(DirListing&&) noexcept;
  DirListing& operator=(DirListing&&) noexcept;
  ~DirListing();

  ListItem next();

  // The directory entry that next() has just delivered, as a SubDir of this listing's
  // directory. Only a listing started with a context hands them out.
  SubDir sub_dir(const DirEntry& entry);
  // The same, also recording what the directory is now, for a deletion to check against;
  // fails when it is no longer a real directory.
  Result<SubDir> sub_dir_to_delete(const DirEntry& entry);

 private:
  std::unique_ptr<State> state_;
};

// Why a removal failed: the platform's error and the entry that refused, the directory
// itself or something beneath it. The entry's path is built only once the removal failed.
struct RemovalFailure {
  SysError error;
  Path entry;
};

using RemovalStatus = Result<void, RemovalFailure>;

// What a walk decides by, told to its context so that a platform may list directories
// ahead of the walk on other threads: in a directory that holds an entry named marker, the
// walk never lists the sub-directory named output. A listing that was read ahead delivers,
// in the platform's order, the directory's sub-directories and its entries named marker,
// and no other entries; one that holds any of them is of the directory that the name
// still is when the walk asks for it. Each directory is seen as it was at some moment of
// the walk: one read ahead while it was empty may still be seen empty by a walk that
// reaches it after something was added.
struct WalkRule {
  std::string_view marker;
  std::string_view output;
};

// Keeps what the listings of one walk share; see above.
class ListingContext {
 public:
  class State;  // the platform's own, defined beside list_dir

  ListingContext();
  explicit ListingContext(WalkRule rule) : ListingContext() { rule_ = rule; }
  ListingContext(const ListingContext&) = delete;
  ListingContext& operator=(const ListingContext&) = delete;
  ~ListingContext();

 private:
  friend Result<DirListing> list_dir(const SubDir& dir, ListingContext& context);
  friend Result<bool> still_in_place(const SubDir& dir, ListingContext& context);
  friend Result<bool> still_below_root(const SubDir& dir, ListingContext& context);

// Where the walk ran short of handles, descriptors or memory: every listing read ahead of
// it goes, so that the walk holds only what it would hold reading alone. Tells whether
// anything was held ahead; if so, what ran short is worth doing again, as reading ahead
// must never be why a run stops.
bool let_go_of_read_ahead(ListingContext& context);
  friend bool let_go_of_read_ahead(ListingContext& context);
  friend RemovalStatus remove_tree(const SubDir& dir, ListingContext& context);
  friend Path path_of(const SubDir& dir, const ListingContext& context);
  std::unique_ptr<State> state_;
  std::optional<WalkRule> rule_;
};

Result<DirListing> list_dir(const Path& path);
Result<DirListing> list_dir(const SubDir& dir, ListingContext& context);

// The path of a directory that a walk found: its root's text and the names of the
// directories down to it, each joined by child_path. Known while the directory it was
// found in is held, as it is from its listing until the walk has done with what it
// found; of one whose parent the walk let go of, only the name is left.
Path path_of(const SubDir& dir, const ListingContext& context);

// Whether a directory that a walk found is still where it was found: each directory from
// the root down to the one whose listing found it is still the entry of its parent by the
// name it was found under. One that is not has left the root with everything below it:
// from then on the walk steps over whatever was found there, as over a directory that has
// vanished. A root is always in place. Fails only for want of descriptors or memory.
Result<bool> still_in_place(const SubDir& dir, ListingContext& context);

// Whether a directory that a walk found is still somewhere below its root, under
// whatever names it has now. A root is always below itself. Fails only for want of
// descriptors or memory. Where the system cannot tell a renamed directory's new names
// (Windows under Wine), one renamed within the root is taken as gone.
Result<bool> still_below_root(const SubDir& dir, ListingContext& context);

// Whether an error means the process ran short of descriptors or memory. A walk that
// meets one cannot tell what it did not see, so it stops rather than step over it.
bool is_resource_shortage(const SysError& error);

Status remove_tree(const Path& path);
RemovalStatus remove_tree(const SubDir& dir, ListingContext& context);

}  // namespace ts

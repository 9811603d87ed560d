#pragma once
// The three file-system operations the sweep is built on. Each platform has its own file
// behind this header; none of them ever follows a symbolic link or junction.
//
// list_dir starts a listing of one directory. Its entries come in the platform's order,
// unsorted; "." and ".." are never delivered. An entry is a directory only when it is a
// real one: a link to a directory is not. A listing that is dropped before its end
// releases what it holds then.
//
// A ListingContext lets the listings of one walk share what they learn. On Linux it keeps
// directories listed earlier open while their sub-directories may be listed next, and
// those are then opened relative to them, never through a link, instead of through their
// whole path again. It holds a bounded number of descriptors, must outlive the listings
// started with it, and releases everything with itself. Elsewhere it holds nothing.
//
// child_path joins a directory path and an entry name by the platform's rule; nothing
// else in the parent's text changes, so relative roots and odd separators pass through.
//
// remove_tree deletes a directory and everything beneath it. Links beneath it are removed
// as links; what they point to is never opened, listed or changed. On failure, whatever
// was deleted stays deleted.

#include <memory>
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

 private:
  std::unique_ptr<State> state_;
};

// Keeps what the listings of one walk share; see above.
class ListingContext {
 public:
  class State;  // the platform's own, defined beside list_dir

  ListingContext();
  ListingContext(const ListingContext&) = delete;
  ListingContext& operator=(const ListingContext&) = delete;
  ~ListingContext();

 private:
  friend Result<DirListing> list_dir(const Path& path, ListingContext& context);
  std::unique_ptr<State> state_;
};

Result<DirListing> list_dir(const Path& path);
Result<DirListing> list_dir(const Path& path, ListingContext& context);

Status remove_tree(const Path& path);

}  // namespace ts

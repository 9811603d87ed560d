#include "sweep/sweep.h"

#include <optional>
#include <utility>
#include <vector>

#include "quote/quote_path.h"
#include "sweep/fs.h"

namespace ts {

namespace {

constexpr std::string_view manifest_name = "Cargo.toml";
constexpr std::string_view output_dir_name = "target";

struct ScanResult {
  bool has_manifest = false;
  std::optional<SubDir> target_dir;
};

// Lists one directory, pushing its sub-directories onto pending. The listing is closed
// when this returns, before anything is deleted.
ScanResult scan(const SubDir& dir, std::vector<SubDir>& pending, ListingContext& context) {
  ScanResult found;
  auto listing = list_dir(dir, context);
  if (!listing.ok()) return found;
  for (;;) {
    ListItem item = listing.value().next();
    if (std::holds_alternative<ListingEnd>(item)) break;
    const DirEntry* entry = std::get_if<DirEntry>(&item);
    if (entry == nullptr) continue;  // a failed read: ask for the next entry
    if (entry->name() == manifest_name) {
      found.has_manifest = true;
    } else if (entry->is_dir()) {
      if (entry->name() == output_dir_name) {
        // One that is no longer a real directory by now is taken as never listed.
        Result<SubDir> target = listing.value().sub_dir_to_delete(*entry);
        if (target.ok()) {
          found.target_dir = std::move(target.value());
        } else {
          found.target_dir.reset();
        }
      } else {
        pending.push_back(listing.value().sub_dir(*entry));
      }
    }
  }
  return found;
}

}  // namespace

bool write_announcement(const Path& dir, TextSink& sink) {
  return quote_path(dir.bytes(), sink) && sink.put_char(U'\n');
}

bool RemovalError::write_text(TextSink& sink) const {
  return sink.put_text("Failed to remove directory: ") && quote_path(dir_.bytes(), sink) &&
         sink.put_char(U'\n');
}

SweepResult sweep(Path root, Announcer& out) {
  ListingContext context(WalkRule{manifest_name, output_dir_name});
  std::vector<SubDir> pending;
  pending.push_back(SubDir::root(std::move(root)));
  while (!pending.empty()) {
    std::optional<SubDir> current(std::move(pending.back()));
    pending.pop_back();
    ScanResult found = scan(*current, pending, context);
    current.reset();
    if (!found.target_dir) continue;
    if (!found.has_manifest) {
      pending.push_back(std::move(*found.target_dir));
      continue;
    }
    const SubDir& target = *found.target_dir;
    if (!out.announce(target.path())) return AnnouncementFailed{};
    RemovalStatus removed = remove_tree(target, context);
    if (!removed.ok()) return RemovalError(found.target_dir->take_path(), removed.error());
  }
  return SweepDone{};
}

}  // namespace ts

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
  std::optional<Path> target_dir;
};

// Lists one directory, pushing its sub-directories onto pending. The listing is closed
// when this returns, before anything is deleted.
ScanResult scan(const Path& dir, std::vector<Path>& pending, ListingContext& context) {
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
        found.target_dir = entry->path();
      } else {
        pending.push_back(entry->path());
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
  ListingContext context;
  std::vector<Path> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    Path current = std::move(pending.back());
    pending.pop_back();
    ScanResult found = scan(current, pending, context);
    current = Path();
    if (!found.target_dir) continue;
    if (!found.has_manifest) {
      pending.push_back(std::move(*found.target_dir));
      continue;
    }
    if (!out.announce(*found.target_dir)) return AnnouncementFailed{};
    if (!remove_tree(*found.target_dir).ok()) return RemovalError(std::move(*found.target_dir));
  }
  return SweepDone{};
}

}  // namespace ts

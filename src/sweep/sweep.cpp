#include "sweep/sweep.h"

#include <cstddef>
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
  std::optional<SysError> shortage;  // the listing could not be read whole for it
};

// Lists one directory, pushing its sub-directories onto pending. The listing is closed
// when this returns, before anything is deleted.
ScanResult scan(const SubDir& dir, std::vector<SubDir>& pending, ListingContext& context) {
  ScanResult found;
  auto listing = list_dir(dir, context);
  if (!listing.ok()) {
    if (is_resource_shortage(listing.error())) found.shortage = listing.error();
    return found;
  }
  for (;;) {
    ListItem item = listing.value().next();
    if (std::holds_alternative<ListingEnd>(item)) break;
    if (const SysError* failed = std::get_if<SysError>(&item)) {
      if (!is_resource_shortage(*failed)) continue;  // ask for the next entry
      found.shortage = *failed;
      return found;
    }
    const DirEntry& entry = std::get<DirEntry>(item);
    if (entry.name() == manifest_name) {
      found.has_manifest = true;
    } else if (entry.is_dir()) {
      if (entry.name() == output_dir_name) {
        // One that is no longer a real directory by now is taken as never listed.
        Result<SubDir> target = listing.value().sub_dir_to_delete(entry);
        if (target.ok()) {
          found.target_dir = std::move(target.value());
        } else {
          found.target_dir.reset();
        }
      } else {
        pending.push_back(listing.value().sub_dir(entry));
      }
    }
  }
  return found;
}

}  // namespace

bool write_announcement(const Path& dir, TextSink& sink) {
  return quote_path(dir.bytes(), sink) && sink.put_char(U'\n');
}

bool ShortageError::write_text(TextSink& sink) const {
  return sink.put_text("Failed to read directory: ") && quote_path(dir_.bytes(), sink) &&
         sink.put_char(U'\n');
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
    const std::size_t pending_before = pending.size();
    ScanResult found = scan(*current, pending, context);
    // What ran short while listings read ahead held handles is done again without them,
    // here and below: a run stops for a shortage only where the walk alone would.
    if (found.shortage && let_go_of_read_ahead(context)) {
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pending_before), pending.end());
      found = scan(*current, pending, context);
    }
    // The directory it was found in stays held through a failed listing: its path can
    // still be built.
    if (found.shortage) return ShortageError(path_of(*current, context), *found.shortage);
    current.reset();
    if (!found.target_dir) continue;
    if (!found.has_manifest) {
      pending.push_back(std::move(*found.target_dir));
      continue;
    }
    const SubDir& target = *found.target_dir;
    // Built before the check, which may let go of the directories it found moved.
    Path target_path = path_of(target, context);
    Result<bool> in_place = still_in_place(target, context);
    if (!in_place.ok() && let_go_of_read_ahead(context)) in_place = still_in_place(target, context);
    if (!in_place.ok()) return ShortageError(std::move(target_path), in_place.error());
    if (!in_place.value()) continue;
    if (!out.announce(target_path)) return AnnouncementFailed{};
    // The announcement may wait on a reader for as long as anyone likes: what was
    // announced goes even if renamed meanwhile, but one that has left the root by then is
    // stepped over as vanished, never deleted where it went.
    Result<bool> below_root = still_below_root(target, context);
    if (!below_root.ok() && let_go_of_read_ahead(context)) {
      below_root = still_below_root(target, context);
    }
    if (!below_root.ok()) return ShortageError(std::move(target_path), below_root.error());
    if (!below_root.value()) continue;
    RemovalStatus removed = remove_tree(target, context);
    // A deletion is begun again where it stopped: what it deleted is gone, what is left
    // is deleted as the first attempt would have.
    if (!removed.ok() && is_resource_shortage(removed.error().error) &&
        let_go_of_read_ahead(context)) {
      removed = remove_tree(target, context);
    }
    if (!removed.ok()) return RemovalError(std::move(target_path), removed.error());
  }
  return SweepDone{};
}

}  // namespace ts

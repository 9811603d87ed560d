// The platform-neutral part of a listing: ownership and forwarding to the platform's State.

#include <utility>

#include "sweep/dir_listing_state.h"
#include "sweep/fs.h"

namespace ts {

DirListing::DirListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirListing::DirListing(DirListing&&) noexcept = default;
DirListing& DirListing::operator=(DirListing&&) noexcept = default;
DirListing::~DirListing() = default;

ListItem DirListing::next() {
  // A moved-from listing has nothing left to deliver.
  if (!state_) return ListingEnd{};
  return state_->next();
}

SubDir DirListing::sub_dir(const DirEntry& entry) { return state_->sub_dir(entry); }

Result<SubDir> DirListing::sub_dir_to_delete(const DirEntry& entry) {
  return state_->sub_dir_to_delete(entry);
}

}  // namespace ts

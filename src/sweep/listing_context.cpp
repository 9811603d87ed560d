// The platform-neutral part of a walk's context: ownership of the platform's State and
// the calls of fs.h that only forward to it. A root has no parent and is always in place.

#include <memory>

#include "sweep/fs.h"
#include "sweep/engine/read_ahead.h"
#if defined(_WIN32) || defined(TARGETSWEEP_SIMULATED_WINDOWS)
#include "sweep/windows/listing_ahead_windows.h"
#include "sweep/windows/listing_context_windows.h"
#else
#include "sweep/posix/listing_ahead_posix.h"
#include "sweep/posix/listing_context_posix.h"
#endif

namespace ts {

ListingContext::ListingContext() : state_(std::make_unique<State>()) {}
ListingContext::~ListingContext() = default;

Path path_of(const SubDir& dir, const ListingContext& context) {
  return context.state_->path_of(dir);
}

Result<bool> still_in_place(const SubDir& dir, ListingContext& context) {
  if (!dir.parent()) return true;
  return context.state_->in_place(*dir.parent());
}

Result<bool> still_below_root(const SubDir& dir, ListingContext& context) {
  if (!dir.parent()) return true;
  return context.state_->below_root(*dir.parent());
}

bool let_go_of_read_ahead(ListingContext& context) {
  return context.state_->ahead && context.state_->ahead->let_go_of_all();
}

}  // namespace ts

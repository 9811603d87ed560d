// Directory listing and child paths on Windows.
//
// A listing reads its directory through an open handle, in batches of records
// (GetFileInformationByHandleEx with the directory-information classes), and takes each
// entry's type from its record alone: no entry is queried on its own. A root is opened by
// its text, as a user would mean it: as the directory its pattern root\* would list, made
// absolute by the Win32 rules, and followed if it is a link. Every directory below a root
// is opened by its one name relative to its parent's held handle, as itself, so that no
// name a listing delivered ever goes through Win32 path normalisation (which would drop a
// trailing dot or space) and no link or junction is gone through, whatever was swapped in
// since the parent was listed. A directory opened so that turns out to be a link or
// junction is not listed. A sub-directory whose record marks it as a cloud placeholder not
// all there (recall on open, or on data access) is neither opened nor listed: that would
// have its provider fetch it from the cloud. It is still a directory, so a build-output
// directory that is such a placeholder is deleted as any other.
//
// Whether a held directory is still where it was found is asked by opening each name of
// the chain again below its parent's handle and comparing what opens with what is held,
// by volume and file ID: a rename keeps a directory's handles, so the handle alone
// cannot tell that it has left the root. Whether one renamed since is still below the
// root is asked the same way, along the names the file system gives it now: a handle
// tells its path, but only a walk down from the root's own handle proves it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sweep/dir_listing_state.h"
#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/listing_ahead_windows.h"
#include "sweep/windows/listing_context_windows.h"
#include "sweep/windows/platform_form_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/windows/windows_paths.h"
#include "sweep/wtf8.h"

namespace ts {

namespace {

using windows_dir::DirRecord;
using windows_dir::NameView;
using windows_dir::record_batch_bytes;
using windows_dir::RecordWalker;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK list_access = FILE_LIST_DIRECTORY | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK inspect_access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Serial numbers of held directories, unique in the process so that no slot of one
// context is ever taken for a slot of another.
std::atomic<std::uint64_t> last_serial{0};

SysError last_error() { return SysError::os(static_cast<int>(GetLastError())); }

bool is_gone(const SysError& error) {
  return error.is_os() &&
         (error.code() == ERROR_FILE_NOT_FOUND || error.code() == ERROR_PATH_NOT_FOUND ||
          error.code() == ERROR_DELETE_PENDING);
}

NameView name_view(const std::u16string& units) {
  return NameView(win32_units(units.c_str()), units.size());
}

// Opens a root for listing by its text, following a link as the user's own path would.
// What is opened is the directory the root's listing pattern (root\*) would list, which is
// also the one its entries' paths are made in: for a device path of a bare drive, \\.\Z:,
// the drive's root directory, not the volume.
Result<HANDLE> open_root(const Path& path) {
  if (path.empty()) return SysError::os(ERROR_PATH_NOT_FOUND);
  Result<std::u16string> form = platform_form(windows_dir_path(path));
  if (!form.ok()) return form.error();
  const HANDLE dir = CreateFileW(win32_units(form.value()), list_access, share_all, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return last_error();
  Result<windows_dir::FileKind> kind = windows_dir::kind_of(dir);
  if (!kind.ok() || (kind.value().attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(dir);
    return kind.ok() ? SysError::os(ERROR_DIRECTORY) : kind.error();
  }
  return dir;
}

// A check that could not be made for want of handles or memory fails; one that could not
// be made otherwise answers no.
Result<bool> unless_shortage(const SysError& error) {
  if (is_resource_shortage(error)) return error;
  return false;
}

// Whether the entry `name` of the directory behind `parent` is, now, the directory
// behind `held`. A name that cannot be opened or asked is taken as not it.
Result<bool> is_entry_of(HANDLE parent, const std::u16string& name, HANDLE held) {
  Result<SubDir::Identity> was = windows_dir::identity_of(held);
  if (!was.ok()) return unless_shortage(was.error());
  Result<HANDLE> opened = windows_dir::open_child(parent, name_view(name), inspect_access);
  if (!opened.ok()) return unless_shortage(opened.error());
  Result<SubDir::Identity> now = windows_dir::identity_of(opened.value());
  CloseHandle(opened.value());
  if (!now.ok()) return unless_shortage(now.error());
  return now.value() == was.value();
}

class WindowsListing final : public DirListing::State {
 public:
  // dir: the listed directory's path; slot: where context holds its handle. own: the
  // context itself, for a listing made without one.
  WindowsListing(Path dir, ListingContext::State& context, SubDir::Parent slot,
                 std::unique_ptr<ListingContext::State> own)
      : own_(std::move(own)),
        dir_(std::move(dir)),
        context_(&context),
        slot_(slot),
        batch_(windows_dir::make_record_batch()) {}

  ~WindowsListing() override { finish(); }

  ListItem next() override {
    for (;;) {
      if (ended_) return ListingEnd{};
      if (walker_) {
        if (const std::optional<DirRecord> record = walker_->next()) {
          if (windows_dir::is_dot_or_dot_dot(record->name)) continue;
          name_.clear();
          append_wtf8(std::u16string_view(program_units(record->name.data()), record->name.size()),
                      name_);
          in_cloud_ = left_in_cloud(record->attributes);
          return DirEntry(dir_, name_,
                          windows_dir::is_real_dir(record->attributes, record->reparse_tag));
        }
        walker_.reset();
      }
      Result<HANDLE> dir = context_->held(slot_);
      const windows_dir::RecordRead which =
          restart_ ? windows_dir::RecordRead::restart : windows_dir::RecordRead::next;
      windows_dir::RecordReader& records = context_->records();
      Result<bool> read = dir.ok() ? records.read(dir.value(), which, batch_.get(),
                                                  static_cast<DWORD>(record_batch_bytes))
                                   : Result<bool>(dir.error());
      if (!read.ok()) {
        // A failure that repeats on the very next read is taken as lasting (a share or a
        // drive gone mid-listing): the listing ends there instead of trying forever.
        // What was delivered before still stands.
        if (failed_last_read_) {
          finish();
          return ListingEnd{};
        }
        failed_last_read_ = true;
        return read.error();
      }
      failed_last_read_ = false;
      if (!read.value()) {
        finish();
        return ListingEnd{};
      }
      // A restart is asked for until a read succeeds, so a failed first read loses nothing.
      restart_ = false;
      walker_.emplace(reinterpret_cast<const unsigned char*>(batch_.get()), record_batch_bytes,
                      records.layout());
    }
  }

  SubDir sub_dir(const DirEntry& entry) override {
    handed_out_ = true;
    if (in_cloud_) context_->leave_unlisted(slot_, entry.name());
    return SubDir(entry.name(), slot_);
  }

  // The identity is that of a handle opened on the entry now, to be compared with one
  // the deletion opens later: a listing's own file IDs need not match what handles report.
  // Only an entry shown to be gone or no real directory fails; when the entry cannot be
  // asked, the SubDir goes without an identity and the deletion's own open answers.
  Result<SubDir> sub_dir_to_delete(const DirEntry& entry) override {
    Result<HANDLE> dir = context_->held(slot_);
    if (!dir.ok()) return dir.error();
    Result<SubDir> found = sub_dir_to_delete_in(dir.value(), entry, slot_);
    if (!found.ok()) return found;
    handed_out_ = true;
    if (in_cloud_) context_->leave_unlisted(slot_, entry.name());
    return found;
  }

 private:
  // Ends the listing; its directory stays held only while SubDirs that name it may be used.
  void finish() {
    if (!ended_ && (!handed_out_ || own_)) context_->release(slot_);
    ended_ = true;
    walker_.reset();
  }

  std::unique_ptr<ListingContext::State> own_;
  Path dir_;
  ListingContext::State* context_;
  SubDir::Parent slot_;
  std::unique_ptr<std::uint64_t[]> batch_;  // 8-byte aligned, as the records need
  std::optional<RecordWalker> walker_;
  bool restart_ = true;
  bool failed_last_read_ = false;
  bool handed_out_ = false;
  bool ended_ = false;
  bool in_cloud_ = false;  // the entry delivered last is a placeholder not all there
  std::string name_;
};

// The listing of a directory that is not to be read: it has no entries.
class EmptyListing final : public DirListing::State {
 public:
  ListItem next() override { return ListingEnd{}; }
  // Never asked: there is no entry to ask about.
  SubDir sub_dir(const DirEntry& entry) override { return SubDir::root(entry.path()); }
  Result<SubDir> sub_dir_to_delete(const DirEntry&) override {
    return SysError::os(ERROR_INVALID_HANDLE);
  }
};

}  // namespace

// Opens the directory `name` of a held parent for listing, as itself; a name that is a
// link or junction by now, or no directory, is refused.
Result<HANDLE> open_listed_child(HANDLE parent, const std::u16string& name) {
  Result<HANDLE> opened = windows_dir::open_child(parent, name_view(name), list_access);
  if (!opened.ok()) return opened.error();
  Result<windows_dir::FileKind> kind = windows_dir::kind_of(opened.value());
  std::optional<SysError> refusal =
      kind.ok() ? windows_dir::not_a_real_dir(kind.value()) : kind.error();
  if (refusal) {
    CloseHandle(opened.value());
    return *refusal;
  }
  return opened;
}

// The identity is that of a handle opened on the entry now, to be compared with one the
// deletion opens later: a listing's own file IDs need not match what handles report. Only
// an entry shown to be gone or no real directory fails; when the entry cannot be asked, the
// SubDir goes without an identity and the deletion's own open answers.
Result<SubDir> sub_dir_to_delete_in(HANDLE dir, const DirEntry& entry,
                                    const SubDir::Parent& slot) {
  Result<HANDLE> opened =
      windows_dir::open_child(dir, name_view(units_from_wtf8(entry.name())), inspect_access);
  std::optional<SubDir::Identity> identity;
  if (opened.ok()) {
    const HANDLE handle = opened.value();
    Result<windows_dir::FileKind> kind = windows_dir::kind_of(handle);
    if (kind.ok()) {
      if (std::optional<SysError> refusal = windows_dir::not_a_real_dir(kind.value())) {
        CloseHandle(handle);
        return *refusal;
      }
      Result<SubDir::Identity> found = windows_dir::identity_of(handle);
      if (found.ok()) identity = found.value();
    }
    CloseHandle(handle);
  } else if (is_gone(opened.error())) {
    return opened.error();
  }
  return SubDir(entry.name(), slot, identity);
}

Result<std::optional<HANDLE>> open_for_listing(const SubDir& dir, ListingContext::State& state) {
  const std::optional<SubDir::Parent>& parent = dir.parent();
  if (!parent) {
    Result<HANDLE> root = open_root(Path(dir.name()));
    if (!root.ok()) return root.error();
    return std::optional<HANDLE>(root.value());
  }
  Result<HANDLE> held = state.held(*parent);
  if (!held.ok()) return held.error();
  // A cleaner never has a user's cloud folder brought down to look inside it.
  if (state.take_left_unlisted(*parent, dir.name())) return std::optional<HANDLE>();
  Result<HANDLE> opened = open_listed_child(held.value(), units_from_wtf8(dir.name()));
  if (!opened.ok()) return opened.error();
  return std::optional<HANDLE>(opened.value());
}

Path child_path(const Path& parent, std::string_view name) {
  return windows_child_path(parent, name);
}

ListingContext::State::State() = default;

ListingContext::State::~State() {
  ahead.reset();
  close_from(0);
}

std::string_view ListingContext::State::path_in_chain(const Held& held) const {
  return std::string_view(chain_path_).substr(held.path_start, held.path_end - held.path_start);
}

SubDir::Parent ListingContext::State::hold(std::size_t depth, HANDLE dir, std::u16string name,
                                           const Path& path) {
  const std::uint64_t serial = ++last_serial;
  put(depth, serial, dir, nullptr, std::move(name), path);
  return SubDir::Parent{depth, serial};
}

SubDir::Parent ListingContext::State::next_slot(std::size_t depth) {
  return SubDir::Parent{depth, ++last_serial};
}

Status ListingContext::State::enter(const SubDir::Parent& slot, const SubDir& dir,
                                    const Path& path, std::shared_ptr<const OpenDir> handle) {
  if (dir.parent() && !held(*dir.parent()).ok()) return SysError::os(ERROR_INVALID_HANDLE);
  if (!handle) {
    close_from(slot.depth);
    return {};
  }
  const HANDLE raw = handle->get();
  put(slot.depth, slot.serial, raw, std::move(handle),
      dir.parent() ? units_from_wtf8(dir.name()) : std::u16string(), path);
  return {};
}

void ListingContext::State::put(std::size_t depth, std::uint64_t serial, HANDLE dir,
                                std::shared_ptr<const OpenDir> owner, std::u16string name,
                                const Path& path) {
  close_from(depth);
  const std::string_view text = path.bytes();
  std::size_t start = 0;
  if (chain_.empty()) {
    chain_path_.assign(text);
  } else {
    const Held& parent = chain_.back();
    chain_path_.resize(parent.path_end);
    const std::string_view parent_path = path_in_chain(parent);
    if (text.starts_with(parent_path)) {
      start = parent.path_start;
      chain_path_.append(text.substr(parent_path.size()));
    } else {
      start = chain_path_.size();
      chain_path_.append(text);
    }
  }
  chain_.push_back(Held{dir, std::move(owner), serial, std::move(name), start,
                        chain_path_.size()});
}

Path ListingContext::State::path_of(const SubDir& dir) const {
  if (!dir.parent()) return Path(dir.name());
  const SubDir::Parent& slot = *dir.parent();
  if (!held(slot).ok()) return Path(dir.name());
  return windows_child_path(Path(path_in_chain(chain_[slot.depth])), dir.name());
}

Result<HANDLE> ListingContext::State::held(const SubDir::Parent& slot) const {
  if (slot.depth >= chain_.size() || chain_[slot.depth].serial != slot.serial) {
    return SysError::os(ERROR_INVALID_HANDLE);
  }
  return chain_[slot.depth].dir;
}

void ListingContext::State::release(const SubDir::Parent& slot) {
  if (held(slot).ok()) close_from(slot.depth);
}

Result<std::optional<std::size_t>> ListingContext::State::first_moved(std::size_t depth) const {
  for (std::size_t at = 1; at <= depth; ++at) {
    Result<bool> same = is_entry_of(chain_[at - 1].dir, chain_[at].name, chain_[at].dir);
    if (!same.ok()) return same.error();
    if (!same.value()) return std::optional<std::size_t>(at);
  }
  return std::optional<std::size_t>();
}

Result<bool> ListingContext::State::in_place(const SubDir::Parent& slot) {
  if (!held(slot).ok()) return false;
  Result<std::optional<std::size_t>> moved = first_moved(slot.depth);
  if (!moved.ok()) return moved.error();
  if (!moved.value()) return true;
  // What is pending below it names a slot no longer held, and is stepped over.
  close_from(*moved.value());
  return false;
}

Result<bool> ListingContext::State::below_root(const SubDir::Parent& slot) {
  if (!held(slot).ok()) return false;
  Result<std::optional<std::size_t>> moved = first_moved(slot.depth);
  if (!moved.ok()) return moved.error();
  if (!moved.value()) return true;
  // Renamed since: the names the file system gives it now, below the root's own, are
  // followed down from the root's handle, and must lead to the very directory held.
  Result<std::vector<std::u16string>> root_names = windows_dir::names_on_volume(chain_[0].dir);
  if (!root_names.ok()) return unless_shortage(root_names.error());
  Result<std::vector<std::u16string>> names = windows_dir::names_on_volume(chain_[slot.depth].dir);
  if (!names.ok()) return unless_shortage(names.error());
  if (names.value().size() <= root_names.value().size()) return false;
  HANDLE at = chain_[0].dir;
  HANDLE opened = nullptr;  // this check's own, once below the root
  Result<bool> found = false;
  for (std::size_t i = root_names.value().size(); i < names.value().size(); ++i) {
    const std::u16string& name = names.value()[i];
    if (i + 1 == names.value().size()) {
      found = is_entry_of(at, name, chain_[slot.depth].dir);
      break;
    }
    Result<HANDLE> next = windows_dir::open_child(at, name_view(name), inspect_access);
    if (opened != nullptr) CloseHandle(opened);
    opened = nullptr;
    if (!next.ok()) {
      found = unless_shortage(next.error());
      break;
    }
    opened = next.value();
    at = opened;
  }
  if (opened != nullptr) CloseHandle(opened);
  return found;
}

void ListingContext::State::leave_unlisted(const SubDir::Parent& slot, std::string_view name) {
  unlisted_.emplace_back(slot.serial, std::string(name));
}

bool ListingContext::State::take_left_unlisted(const SubDir::Parent& slot,
                                               std::string_view name) {
  for (auto it = unlisted_.begin(); it != unlisted_.end(); ++it) {
    if (it->first == slot.serial && it->second == name) {
      unlisted_.erase(it);
      return true;
    }
  }
  return false;
}

void ListingContext::State::close_from(std::size_t depth) {
  while (chain_.size() > depth) {
    if (!chain_.back().owner) CloseHandle(chain_.back().dir);
    chain_.pop_back();
  }
}

// A listing of its own, as a walk's root listing would be, with a context that goes with it.
Result<DirListing> list_dir(const Path& path) {
  Result<HANDLE> root = open_root(path);
  if (!root.ok()) return root.error();
  auto own = std::make_unique<ListingContext::State>();
  ListingContext::State& context = *own;
  const SubDir::Parent slot = context.hold(0, root.value(), {}, path);
  return DirListing(std::make_unique<WindowsListing>(path, context, slot, std::move(own)));
}

Result<DirListing> list_dir(const SubDir& dir, ListingContext& context) {
  ListingContext::State& state = *context.state_;
  // A walk that told its rule may be read ahead, from its root on.
  if (!dir.parent() && !state.ahead && context.rule_) {
    if (const std::optional<engine::ReadAheadSettings> settings = read_ahead_settings()) {
      state.ahead = std::make_unique<WindowsReadAhead>(state, *context.rule_, *settings);
    }
  }
  if (state.ahead && state.ahead->takes()) return state.ahead->list(dir);
  Result<std::optional<HANDLE>> opened = open_for_listing(dir, state);
  if (!opened.ok()) return opened.error();
  if (!opened.value()) return DirListing(std::make_unique<EmptyListing>());
  // Built while the parent is held, before holding this one lets go of what is deeper.
  Path path = state.path_of(dir);
  const std::size_t depth = dir.parent() ? dir.parent()->depth + 1 : 0;
  const SubDir::Parent slot =
      state.hold(depth, *opened.value(), dir.parent() ? units_from_wtf8(dir.name()) : u"", path);
  return DirListing(std::make_unique<WindowsListing>(std::move(path), state, slot, nullptr));
}

// ERROR_NO_SYSTEM_RESOURCES is how Win32 reports STATUS_INSUFFICIENT_RESOURCES, the
// system's own pools running short.
bool is_resource_shortage(const SysError& error) {
  return error.is_os() && (error.code() == ERROR_TOO_MANY_OPEN_FILES ||
                           error.code() == ERROR_NOT_ENOUGH_MEMORY ||
                           error.code() == ERROR_OUTOFMEMORY ||
                           error.code() == ERROR_NO_SYSTEM_RESOURCES);
}

}  // namespace ts

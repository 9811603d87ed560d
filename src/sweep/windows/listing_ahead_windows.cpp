// This system's calls of the read-ahead, and its instance; see listing_ahead_windows.h.

#include "sweep/windows/listing_ahead_windows.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sweep/engine/pool.h"
#include "sweep/engine/read_ahead_impl.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"

namespace ts {

namespace {

// Each thread's batch buffer, kept for its next listing.
std::uint64_t* batch() {
  static thread_local std::unique_ptr<std::uint64_t[]> buffer = windows_dir::make_record_batch();
  return buffer.get();
}

}  // namespace

long WindowsLister::processors() { return static_cast<long>(engine::machine_threads()); }

Result<OpenDir> WindowsLister::open_below(const OpenDir& parent, const std::string& name) {
  Result<HANDLE> opened = open_listed_child(parent.get(), units_from_wtf8(name));
  if (!opened.ok()) return opened.error();
  return OpenDir(opened.value());
}

Result<OpenDir> WindowsLister::open_listed(const SubDir& dir, Context& context) {
  Result<std::optional<HANDLE>> opened = open_for_listing(dir, context);
  if (!opened.ok()) return opened.error();
  return OpenDir(opened.value().value_or(nullptr));
}

// Reads a directory as the walk's own listing does: the first read restarts the listing
// until one succeeds, and a failure that repeats on the very next read ends it. A
// shortage of handles or memory ends it at once, kept for the walk to see.
engine::Recorded<OpenDir> WindowsLister::record(OpenDir dir, const WalkRule& rule) {
  engine::Recorded<OpenDir> listed;
  if (dir.get() == nullptr) return listed;  // left unlisted: empty
  windows_dir::RecordReader records;
  std::uint64_t* const buffer = batch();
  std::string name;
  bool restart = true;
  bool failed_last = false;
  for (;;) {
    const windows_dir::RecordRead which =
        restart ? windows_dir::RecordRead::restart : windows_dir::RecordRead::next;
    Result<bool> read = records.read(dir.get(), which, buffer,
                                     static_cast<DWORD>(windows_dir::record_batch_bytes));
    if (!read.ok()) {
      const SysError& error = read.error();
      if (is_resource_shortage(error) || failed_last) {
        if (error.is_os()) listed.read_error = error.code();
        break;
      }
      failed_last = true;
      continue;
    }
    failed_last = false;
    if (!read.value()) break;
    restart = false;
    windows_dir::RecordWalker walker(reinterpret_cast<const unsigned char*>(buffer),
                                     windows_dir::record_batch_bytes, records.layout());
    while (const std::optional<windows_dir::DirRecord> record = walker.next()) {
      if (windows_dir::is_dot_or_dot_dot(record->name)) continue;
      name.clear();
      append_wtf8(std::u16string_view(program_units(record->name.data()), record->name.size()),
                  name);
      listed.add(name, windows_dir::is_real_dir(record->attributes, record->reparse_tag), rule,
                 left_in_cloud(record->attributes));
    }
  }
  if (listed.has_dirs) listed.dir = std::make_shared<const OpenDir>(std::move(dir));
  return listed;
}

Result<SubDir> WindowsLister::sub_dir_to_delete(const OpenDir* dir, const DirEntry& entry,
                                                const SubDir::Parent& slot) {
  if (dir == nullptr) return SysError::os(ERROR_INVALID_HANDLE);
  return sub_dir_to_delete_in(dir->get(), entry, slot);
}

std::optional<engine::ReadAheadSettings> read_ahead_settings() {
  std::optional<engine::ReadAheadSettings> settings =
      engine::read_ahead_settings(engine::read_ahead_full_room());
  if (settings) {
    settings->slow_listers = 0;
    settings->slow_window = 0;
  }
  return settings;
}

}  // namespace ts

template class ts::engine::ReadAhead<ts::WindowsLister>;

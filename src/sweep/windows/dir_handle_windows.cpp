// Entries of a directory reached through the directory's handle: opened by name relative
// to it, and its listing read as batches of records; and what an open handle is.

#include "sweep/windows/dir_handle_windows.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace ts {

namespace windows_dir {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Not declared by every toolchain's headers.
constexpr DWORD error_reparse_point_encountered = 4395;

// Read by every child open, on every thread that deletes; cleared at most once.
std::atomic<ULONG> reparse_attribute{OBJ_DONT_REPARSE};

std::optional<DWORD> volume_serial(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info.dwVolumeSerialNumber;
}

// Volumes, by serial number, found to lack something. Asked only once one has been
// found, so that other systems pay nothing for it.
class VolumeSet {
 public:
  bool contains(HANDLE handle) {
    if (!any_.load()) return false;
    const std::optional<DWORD> serial = volume_serial(handle);
    if (!serial) return false;
    const std::lock_guard<std::mutex> held(lock_);
    return std::find(serials_.begin(), serials_.end(), *serial) != serials_.end();
  }

  void add(HANDLE handle) {
    const std::optional<DWORD> serial = volume_serial(handle);
    if (!serial) return;
    const std::lock_guard<std::mutex> held(lock_);
    if (std::find(serials_.begin(), serials_.end(), *serial) == serials_.end()) {
      serials_.push_back(*serial);
    }
    any_.store(true);
  }

  void clear() {
    const std::lock_guard<std::mutex> held(lock_);
    serials_.clear();
    any_.store(false);
  }

 private:
  std::atomic<bool> any_{false};
  std::mutex lock_;
  std::vector<DWORD> serials_;
};

// The volumes found to refuse the listing class with file IDs.
VolumeSet& full_class_volumes() {
  static VolumeSet instance;
  return instance;
}

// The volumes found to refuse POSIX deletion.
VolumeSet& classic_delete_volumes() {
  static VolumeSet instance;
  return instance;
}

// The codes with which a file system turns down an information class it does not serve:
// an unknown class (STATUS_INVALID_INFO_CLASS, STATUS_INVALID_PARAMETER), one it does not
// implement (STATUS_INVALID_DEVICE_REQUEST, STATUS_NOT_IMPLEMENTED) or does not support
// (STATUS_NOT_SUPPORTED).
bool refuses_class(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED;
}

template <class T>
T read_field(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

ULONG current_reparse_attribute() { return reparse_attribute.load(std::memory_order_relaxed); }

void reset_reparse_attribute_for_tests() {
  reparse_attribute.store(OBJ_DONT_REPARSE, std::memory_order_relaxed);
  full_class_volumes().clear();
  classic_delete_volumes().clear();
}

bool lacks_posix_delete(HANDLE handle) { return classic_delete_volumes().contains(handle); }

void remember_lacking_posix_delete(HANDLE handle) { classic_delete_volumes().add(handle); }

// The two layouts differ only in where the name starts: the fields before it lie at the
// same offsets in both.
static_assert(offsetof(FILE_FULL_DIR_INFO, NextEntryOffset) ==
                  offsetof(FILE_ID_BOTH_DIR_INFO, NextEntryOffset) &&
              offsetof(FILE_FULL_DIR_INFO, FileAttributes) ==
                  offsetof(FILE_ID_BOTH_DIR_INFO, FileAttributes) &&
              offsetof(FILE_FULL_DIR_INFO, FileNameLength) ==
                  offsetof(FILE_ID_BOTH_DIR_INFO, FileNameLength) &&
              offsetof(FILE_FULL_DIR_INFO, EaSize) == offsetof(FILE_ID_BOTH_DIR_INFO, EaSize));

std::optional<DirRecord> RecordWalker::next() {
  const std::size_t name_offset = layout_ == RecordLayout::full
                                      ? offsetof(FILE_FULL_DIR_INFO, FileName)
                                      : offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  if (done_ || size_ < name_offset || offset_ > size_ - name_offset) {
    done_ = true;
    return std::nullopt;
  }
  const unsigned char* record = batch_ + offset_;
  const auto next_offset =
      read_field<ULONG>(record + offsetof(FILE_ID_BOTH_DIR_INFO, NextEntryOffset));
  const auto attributes =
      read_field<ULONG>(record + offsetof(FILE_ID_BOTH_DIR_INFO, FileAttributes));
  const auto name_bytes =
      read_field<ULONG>(record + offsetof(FILE_ID_BOTH_DIR_INFO, FileNameLength));
  // A reparse point's record holds its tag where others hold the size of their extended
  // attributes.
  const DWORD reparse_tag =
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
          ? read_field<ULONG>(record + offsetof(FILE_ID_BOTH_DIR_INFO, EaSize))
          : 0;
  const std::size_t room = size_ - offset_ - name_offset;
  if (name_bytes > room) {
    done_ = true;
    return std::nullopt;
  }
  if (next_offset == 0) {
    done_ = true;
  } else {
    offset_ += next_offset;
  }

  const unsigned char* name_at = record + name_offset;
  const std::size_t units = name_bytes / sizeof(WCHAR);
  if (reinterpret_cast<std::uintptr_t>(name_at) % alignof(WCHAR) == 0) {
    return DirRecord{attributes, reparse_tag,
                     NameView(reinterpret_cast<const WCHAR*>(name_at), units)};
  }
  aligned_name_.resize(units);
  std::memcpy(aligned_name_.data(), name_at, units * sizeof(WCHAR));
  return DirRecord{attributes, reparse_tag, NameView(aligned_name_.data(), units)};
}

bool is_dot_or_dot_dot(NameView name) {
  return (name.size() == 1 && name[0] == u'.') ||
         (name.size() == 2 && name[0] == u'.' && name[1] == u'.');
}

bool is_real_dir(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return !(reparse && IsReparseTagNameSurrogate(reparse_tag));
}

SysError no_listing_class() {
  return SysError::fixed(ErrorKind::other,
                         "the file system lists this directory in no form the program reads");
}

Result<bool> RecordReader::read(HANDLE dir, RecordRead read, void* buffer, DWORD size) {
  if (!chosen_ && layout_ == RecordLayout::id_both && full_class_volumes().contains(dir)) {
    layout_ = RecordLayout::full;
  }
  for (;;) {
    const bool restart = read == RecordRead::restart;
    const FILE_INFO_BY_HANDLE_CLASS read_class =
        layout_ == RecordLayout::full
            ? (restart ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo)
            : (restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo);
    if (GetFileInformationByHandleEx(dir, read_class, buffer, size)) {
      chosen_ = true;
      return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_FILES ||
        (read != RecordRead::next && error == ERROR_FILE_NOT_FOUND)) {
      chosen_ = true;
      return false;
    }
    // A refused class has read nothing, so the other one starts where it would have.
    if (!chosen_ && refuses_class(error)) {
      if (layout_ == RecordLayout::id_both) {
        layout_ = RecordLayout::full;
        full_class_volumes().add(dir);
        continue;
      }
      return no_listing_class();
    }
    return SysError::os(static_cast<int>(error));
  }
}

Result<FileKind> kind_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return SysError::os(static_cast<int>(GetLastError()));
  }
  const bool reparse = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return FileKind{info.FileAttributes, reparse ? info.ReparseTag : 0};
}

std::optional<SysError> not_a_real_dir(const FileKind& kind) {
  if ((kind.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return SysError::os(ERROR_DIRECTORY);
  if (!is_real_dir(kind.attributes, kind.reparse_tag)) {
    return SysError::os(static_cast<int>(error_reparse_point_encountered));
  }
  return std::nullopt;
}

Result<SubDir::Identity> identity_of(HANDLE handle) {
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    static_assert(sizeof id.FileId.Identifier == 2 * sizeof(std::uint64_t));
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    // A file system without 128-bit IDs may answer with an ID of 0, which tells nothing.
    if (low != 0 || high != 0) return SubDir::Identity{id.VolumeSerialNumber, low, high};
  } else if (const DWORD error = GetLastError(); !refuses_class(error)) {
    return SysError::os(static_cast<int>(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return SysError::os(static_cast<int>(GetLastError()));
  }
  return SubDir::Identity{info.dwVolumeSerialNumber,
                          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<std::vector<std::u16string>> names_on_volume(HANDLE handle) {
  std::u16string path(128, u'\0');
  for (;;) {
    const DWORD got = GetFinalPathNameByHandleW(handle, win32_units(path.data()),
                                                static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (got == 0) return SysError::os(static_cast<int>(GetLastError()));
    // Too small, it tells the size it needs, the terminating null included.
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    path.resize(got);
  }
  std::vector<std::u16string> names;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find(u'\\', at), path.size());
    if (end > at) names.emplace_back(path, at, end - at);
    at = end + 1;
  }
  return names;
}

// Opens the entry `name` of the directory behind `dir` as itself: a link or junction is
// opened, never followed, and no reparse point on the way to the name is crossed.
Result<HANDLE> open_child(HANDLE dir, NameView name, ACCESS_MASK access) {
  constexpr std::size_t max_name_units = 0xFFFE / sizeof(WCHAR);
  if (name.size() > max_name_units) {
    return SysError::os(ERROR_FILENAME_EXCED_RANGE);
  }
  UNICODE_STRING object_name;
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = const_cast<PWSTR>(name.data());

  for (;;) {
    const ULONG attributes_word = reparse_attribute.load(std::memory_order_relaxed);
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = dir;
    attributes.ObjectName = &object_name;
    attributes.Attributes = attributes_word;
    attributes.SecurityDescriptor = nullptr;
    attributes.SecurityQualityOfService = nullptr;
    IO_STATUS_BLOCK io{};
    io.Status = STATUS_PENDING;
    io.Information = 0;
    HANDLE handle = nullptr;
    const NTSTATUS status = NtCreateFile(&handle, access, &attributes, &io, nullptr, 0, share_all,
                                         FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                         nullptr, 0);
    if (NT_SUCCESS(status)) {
      return handle;
    }
    if (status == STATUS_DELETE_PENDING) {
      return SysError::os(ERROR_DELETE_PENDING);
    }
    // Systems that predate the flag refuse it as a whole; the open itself still never
    // follows the final name, so going on without the flag keeps links unfollowed.
    if (status == STATUS_INVALID_PARAMETER && attributes_word == OBJ_DONT_REPARSE) {
      reparse_attribute.store(0, std::memory_order_relaxed);
      continue;
    }
    return SysError::os(static_cast<int>(RtlNtStatusToDosError(status)));
  }
}

}  // namespace windows_dir

}  // namespace ts

// What an open handle tells about its file: GetFileInformationByHandle, the
// FileAttributeTagInfo and FileIdInfo classes of GetFileInformationByHandleEx (whose
// dispatch is in sim_delete), and GetFinalPathNameByHandleW.
//
// All answer from the node the handle was opened on, wherever its name is by now (a
// renamed directory's handle still answers for it): the attributes as a listing shows
// them (FILE_ATTRIBUTE_NORMAL for none), the reparse tag of a reparse point and 0 for any
// other entry, the volume's serial number and the node's file index, which the node keeps
// for its whole life; the final path is the one the node has now. FileIdInfo gives the
// 64-bit serial number, whose low half GetFileInformationByHandle shows, and the 128-bit
// ID: the index with a high half of 0, or, on a ReFS-like volume, the node's unique id as
// its high half; on a FAT-like volume, which has no such IDs, 0. Times are not simulated
// and read as zero.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fs_model.h"

namespace {

using winsim::fs::Node;
using winsim::fs::OpenFile;

constexpr DWORD error_bad_length = 24;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A volume's serial number: fixed for the volume, different between volumes.
DWORD serial_of(const winsim::fs::Volume& volume) {
  std::uint32_t hash = 2166136261u;
  for (char16_t unit : volume.name) {
    hash = (hash ^ winsim::fold_case(unit)) * 16777619u;
  }
  return hash;
}

// The high half of a volume's 64-bit serial number: fixed for the volume too.
DWORD serial_high_of(const winsim::fs::Volume& volume) {
  std::uint32_t hash = 2166136261u;
  for (char16_t unit : volume.name) hash = (hash ^ unit) * 16777619u;
  return hash ^ 0xFFFFFFFFu;
}

}  // namespace

namespace winsim::fs {

DWORD shown_attributes(const Node& node) {
  return node.attributes != 0 ? node.attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL read_id_info(const OpenFile& file, void* buffer, DWORD size) {
  const Node& node = *file.node;
  if (node.volume->file_id_info_refusal != STATUS_SUCCESS) {
    return fail(win32_error(node.volume->file_id_info_refusal));
  }
  if (buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (size < sizeof(FILE_ID_INFO)) return fail(error_bad_length);
  if ((file.access & FILE_READ_ATTRIBUTES) == 0) return fail(win32_error(STATUS_ACCESS_DENIED));
  FILE_ID_INFO info;
  std::memset(&info, 0, sizeof info);
  info.VolumeSerialNumber =
      (std::uint64_t{serial_high_of(*node.volume)} << 32) | serial_of(*node.volume);
  // A FAT-like file system has no 128-bit IDs, and leaves the ID 0.
  if (!node.volume->fat_like) {
    const std::uint64_t high = node.volume->refs_like ? node.id : 0;
    std::memcpy(info.FileId.Identifier, &node.file_index, sizeof node.file_index);
    std::memcpy(info.FileId.Identifier + sizeof node.file_index, &high, sizeof high);
  }
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

BOOL read_attribute_tag_info(const OpenFile& file, void* buffer, DWORD size) {
  if (buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return fail(error_bad_length);
  if ((file.access & (FILE_READ_ATTRIBUTES | FILE_READ_DATA)) == 0) {
    return fail(win32_error(STATUS_ACCESS_DENIED));
  }
  const Node& node = *file.node;
  FILE_ATTRIBUTE_TAG_INFO info;
  std::memset(&info, 0, sizeof info);
  info.FileAttributes = winsim::fs::shown_attributes(node);
  info.ReparseTag = (node.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? node.reparse_tag : 0;
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

}  // namespace winsim::fs

extern "C" {

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                       LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  const winsim::LayerLock lock;
  const std::shared_ptr<OpenFile> file =
      winsim::find_handle_as<OpenFile>(hFile, winsim::HandleKind::file);
  const std::u16string_view name = file != nullptr ? std::u16string_view(file->node->name) : u"";
  if (const winsim::Fault* fault = winsim::enter("GetFileInformationByHandle", name)) {
    return fail(fault->win32());
  }
  if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (lpFileInformation == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if ((file->access & FILE_READ_ATTRIBUTES) == 0) {
    return fail(winsim::win32_error(STATUS_ACCESS_DENIED));
  }
  const Node& node = *file->node;
  BY_HANDLE_FILE_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  info.dwFileAttributes = winsim::fs::shown_attributes(node);
  info.dwVolumeSerialNumber = serial_of(*node.volume);
  const std::uint64_t size = node.is_dir() ? 0 : node.data.size();
  info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info.nFileSizeLow = static_cast<DWORD>(size);
  info.nNumberOfLinks = node.linked() ? 1 : 0;
  info.nFileIndexHigh = static_cast<DWORD>(node.file_index >> 32);
  info.nFileIndexLow = static_cast<DWORD>(node.file_index);
  *lpFileInformation = info;
  return TRUE;
}

// Only the normalized name without the drive (or share), the one form the program asks
// for: other forms fail as an invalid parameter. A file whose name is gone has no path
// here and fails as not found, where the documentation says nothing.
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                       DWORD dwFlags) {
  const winsim::LayerLock lock;
  const std::shared_ptr<OpenFile> file =
      winsim::find_handle_as<OpenFile>(hFile, winsim::HandleKind::file);
  const std::u16string_view name = file != nullptr ? std::u16string_view(file->node->name) : u"";
  const auto failed = [](DWORD error) -> DWORD {
    SetLastError(error);
    return 0;
  };
  if (const winsim::Fault* fault = winsim::enter("GetFinalPathNameByHandleW", name)) {
    return failed(fault->win32());
  }
  if (file == nullptr) return failed(ERROR_INVALID_HANDLE);
  if (dwFlags != (FILE_NAME_NORMALIZED | VOLUME_NAME_NONE)) return failed(ERROR_INVALID_PARAMETER);
  const Node& node = *file->node;
  if (!node.linked()) return failed(ERROR_FILE_NOT_FOUND);
  // Node::path() is the volume's name and the names down to the node.
  const std::u16string path = node.path().substr(node.volume->name.size());
  if (cchFilePath < path.size() + 1 || lpszFilePath == nullptr) {
    return static_cast<DWORD>(path.size() + 1);
  }
  std::memcpy(lpszFilePath, path.data(), path.size() * sizeof(WCHAR));
  lpszFilePath[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

}  // extern "C"

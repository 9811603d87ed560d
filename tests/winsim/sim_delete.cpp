// The simulated handle-based calls that delete a tree: the dispatch of
// GetFileInformationByHandleEx (whose directory reads are in sim_dir_query), basic
// information, dispositions (SetFileInformationByHandle and NtSetInformationFile),
// relative opens with NtCreateFile, DuplicateHandle and SwitchToThread.
//
// Every call logs itself through winsim::enter with the name it is about (the entry's or the
// directory's own name, or the relative name opened) and, as its number, the information
// class or the access mask, so that faults can target one entry and one step.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "fs_model.h"
#include "winsim/delete.h"

namespace winsim {

namespace {

struct DeleteState {
  bool refuse_dont_reparse = false;
  std::function<void(unsigned)> yield_hook;
  unsigned yields = 0;
  std::function<void(std::u16string_view)> open_hook;
};

DeleteState& state() {
  require_lock("the deletion calls' controls");
  static DeleteState instance;
  return instance;
}

void reset_delete() { state() = DeleteState{}; }

const ResetHook reset_hook(&reset_delete);

}  // namespace

void refuse_dont_reparse(bool on) {
  const LayerLock lock;
  state().refuse_dont_reparse = on;
}

void on_yield(std::function<void(unsigned)> hook) {
  const LayerLock lock;
  state().yield_hook = std::move(hook);
}

void on_open(std::function<void(std::u16string_view name)> hook) {
  const LayerLock lock;
  state().open_hook = std::move(hook);
}

}  // namespace winsim

namespace {

using winsim::fs::Lookup;
using winsim::fs::Node;
using winsim::fs::NodePtr;
using winsim::fs::OpenFile;
using winsim::fs::OpenRequest;

constexpr DWORD error_bad_length = 24;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL fail_status(NTSTATUS status) { return fail(winsim::win32_error(status)); }

std::shared_ptr<OpenFile> open_file(HANDLE handle) {
  return winsim::find_handle_as<OpenFile>(handle, winsim::HandleKind::file);
}

std::u16string_view name_of(const std::shared_ptr<OpenFile>& file) {
  return file != nullptr ? std::u16string_view(file->node->name) : std::u16string_view();
}

DWORD listed_attributes(const Node& node) {
  return node.attributes != 0 ? node.attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL read_basic_info(const OpenFile& file, void* buffer, DWORD size) {
  if (buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (size < sizeof(FILE_BASIC_INFO)) return fail(error_bad_length);
  if ((file.access & FILE_READ_ATTRIBUTES) == 0) return fail_status(STATUS_ACCESS_DENIED);
  FILE_BASIC_INFO info;
  std::memset(&info, 0, sizeof info);
  info.FileAttributes = listed_attributes(*file.node);
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

BOOL write_basic_info(OpenFile& file, const void* buffer, DWORD size) {
  if (buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (size < sizeof(FILE_BASIC_INFO)) return fail(error_bad_length);
  if ((file.access & FILE_WRITE_ATTRIBUTES) == 0) return fail_status(STATUS_ACCESS_DENIED);
  FILE_BASIC_INFO info;
  std::memcpy(&info, buffer, sizeof info);
  // 0 leaves the attributes as they are; the times are not simulated.
  if (info.FileAttributes == 0) return TRUE;
  const bool dir = file.node->is_dir();
  if ((!dir && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) ||
      (dir && (info.FileAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0)) {
    return fail_status(STATUS_INVALID_PARAMETER);
  }
  constexpr DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  constexpr DWORD kept = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  Node& node = *file.node;
  node.attributes = (node.attributes & kept) | (info.FileAttributes & settable);
  return TRUE;
}

// The dispositions answer with the native status, which NtSetInformationFile returns and
// SetFileInformationByHandle maps. The Win32 and native structures have the same layout
// and flag values.
NTSTATUS set_disposition_info(OpenFile& file, const void* buffer, DWORD size) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (size < sizeof(FILE_DISPOSITION_INFO)) return STATUS_INFO_LENGTH_MISMATCH;
  FILE_DISPOSITION_INFO info;
  std::memcpy(&info, buffer, sizeof info);
  return winsim::fs::set_disposition(file, info.DeleteFile != 0, false, false);
}

NTSTATUS set_disposition_info_ex(OpenFile& file, const void* buffer, DWORD size) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (size < sizeof(FILE_DISPOSITION_INFO_EX)) return STATUS_INFO_LENGTH_MISMATCH;
  FILE_DISPOSITION_INFO_EX info;
  std::memcpy(&info, buffer, sizeof info);
  constexpr DWORD simulated = FILE_DISPOSITION_FLAG_DELETE |
                              FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                              FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if ((info.Flags & ~simulated) != 0) return STATUS_INVALID_PARAMETER;
  if ((info.Flags & FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE) != 0 &&
      file.node->volume->fat_like) {
    return STATUS_INVALID_PARAMETER;
  }
  return winsim::fs::set_disposition(
      file, (info.Flags & FILE_DISPOSITION_FLAG_DELETE) != 0,
      (info.Flags & FILE_DISPOSITION_FLAG_POSIX_SEMANTICS) != 0,
      (info.Flags & FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE) != 0);
}

BOOL win32_answer(NTSTATUS status) { return NT_SUCCESS(status) ? TRUE : fail_status(status); }

bool is_current_process(HANDLE handle) { return handle == GetCurrentProcess(); }

}  // namespace

extern "C" {

BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile,
                                         FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                         LPVOID lpFileInformation, DWORD dwBufferSize) {
  const winsim::LayerLock lock;
  const std::shared_ptr<OpenFile> file = open_file(hFile);
  if (const winsim::Fault* fault = winsim::enter("GetFileInformationByHandleEx", name_of(file),
                                                 FileInformationClass)) {
    return fail(fault->win32());
  }
  if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
  switch (FileInformationClass) {
    case FileBasicInfo:
      return read_basic_info(*file, lpFileInformation, dwBufferSize);
    case FileAttributeTagInfo:
      return winsim::fs::read_attribute_tag_info(*file, lpFileInformation, dwBufferSize);
    case FileIdInfo:
      return winsim::fs::read_id_info(*file, lpFileInformation, dwBufferSize);
    case FileIdBothDirectoryInfo:
    case FileIdBothDirectoryRestartInfo:
    case FileFullDirectoryInfo:
    case FileFullDirectoryRestartInfo:
      return winsim::fs::read_directory(*file, FileInformationClass, lpFileInformation,
                                        dwBufferSize);
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL WINAPI SetFileInformationByHandle(HANDLE hFile,
                                       FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                       LPVOID lpFileInformation, DWORD dwBufferSize) {
  const winsim::LayerLock lock;
  const std::shared_ptr<OpenFile> file = open_file(hFile);
  if (const winsim::Fault* fault = winsim::enter("SetFileInformationByHandle", name_of(file),
                                                 FileInformationClass)) {
    return fail(fault->win32());
  }
  if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
  switch (FileInformationClass) {
    case FileBasicInfo:
      return write_basic_info(*file, lpFileInformation, dwBufferSize);
    case FileDispositionInfo:
      return win32_answer(set_disposition_info(*file, lpFileInformation, dwBufferSize));
    case FileDispositionInfoEx:
      return win32_answer(set_disposition_info_ex(*file, lpFileInformation, dwBufferSize));
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

NTSTATUS NTAPI NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                    PVOID FileInformation, ULONG Length,
                                    FILE_INFORMATION_CLASS FileInformationClass) {
  const winsim::LayerLock lock;
  const std::shared_ptr<OpenFile> file = open_file(FileHandle);
  if (const winsim::Fault* fault = winsim::enter("NtSetInformationFile", name_of(file),
                                                 FileInformationClass)) {
    return fault->native();
  }
  if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
  if (file == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status;
  switch (FileInformationClass) {
    case FileDispositionInformation:
      status = set_disposition_info(*file, FileInformation, Length);
      break;
    case FileDispositionInformationEx:
      status = set_disposition_info_ex(*file, FileInformation, Length);
      break;
    default:
      // Not simulated.
      return STATUS_INVALID_INFO_CLASS;
  }
  IoStatusBlock->Status = status;
  IoStatusBlock->Information = 0;
  return status;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                            DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
  const winsim::LayerLock lock;
  (void)dwDesiredAccess;
  (void)bInheritHandle;
  if (const winsim::Fault* fault =
          winsim::enter("DuplicateHandle", name_of(open_file(hSourceHandle)))) {
    return fail(fault->win32());
  }
  // One process is simulated; handles of other processes do not exist.
  if (!is_current_process(hSourceProcessHandle) || !is_current_process(hTargetProcessHandle)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  winsim::HandleKind kind;
  if (!winsim::handle_kind(hSourceHandle, kind) || kind == winsim::HandleKind::find) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (lpTargetHandle == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // The handles share one open object, which holds the access; a duplicate with other
  // rights is not simulated.
  if ((dwOptions & DUPLICATE_SAME_ACCESS) == 0) return fail(ERROR_NOT_SUPPORTED);
  if (const NTSTATUS room = winsim::handle_room(); room != STATUS_SUCCESS) {
    return fail_status(room);
  }
  *lpTargetHandle = winsim::add_handle(kind, winsim::find_handle(hSourceHandle, kind));
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) winsim::close_handle(hSourceHandle);
  return TRUE;
}

BOOL WINAPI SwitchToThread(void) {
  const winsim::LayerLock lock;
  winsim::enter("SwitchToThread");
  winsim::DeleteState& s = winsim::state();
  ++s.yields;
  // A copy, so that the hook may replace or remove itself.
  const std::function<void(unsigned)> hook = s.yield_hook;
  if (hook) hook(s.yields);
  return TRUE;
}

NTSTATUS NTAPI NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                            PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                            ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                            PVOID EaBuffer, ULONG EaLength) {
  const winsim::LayerLock lock;
  (void)AllocationSize;
  std::u16string_view name;
  const UNICODE_STRING* object_name =
      ObjectAttributes != nullptr ? ObjectAttributes->ObjectName : nullptr;
  const bool name_ok = object_name != nullptr && object_name->Length % 2 == 0 &&
                       object_name->Length <= object_name->MaximumLength &&
                       (object_name->Length == 0 || object_name->Buffer != nullptr);
  if (name_ok) name = std::u16string_view(object_name->Buffer, object_name->Length / 2);
  if (const winsim::Fault* fault = winsim::enter("NtCreateFile", name, DesiredAccess)) {
    return fault->native();
  }
  // A copy, so that the hook may replace or remove itself.
  if (const std::function<void(std::u16string_view)> hook = winsim::state().open_hook) {
    hook(name);
  }
  if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES) || !name_ok) {
    return STATUS_INVALID_PARAMETER;
  }
  const bool dont_reparse = (ObjectAttributes->Attributes & OBJ_DONT_REPARSE) != 0;
  if (dont_reparse && winsim::state().refuse_dont_reparse) return STATUS_INVALID_PARAMETER;
  // Extended attributes are not simulated.
  if (EaBuffer != nullptr || EaLength != 0) return STATUS_INVALID_PARAMETER;

  const bool as_link = (CreateOptions & FILE_OPEN_REPARSE_POINT) != 0;
  Lookup target;
  if (ObjectAttributes->RootDirectory != nullptr) {
    const std::shared_ptr<OpenFile> dir = open_file(ObjectAttributes->RootDirectory);
    if (dir == nullptr) return STATUS_INVALID_HANDLE;
    if (!dir->node->is_dir()) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    target = winsim::fs::lookup_from(dir->node, name, !as_link, dont_reparse);
  } else {
    target = winsim::fs::lookup_nt(name, !as_link);
  }

  OpenRequest request;
  request.access = DesiredAccess;
  request.share = ShareAccess;
  request.disposition = CreateDisposition;
  request.options = CreateOptions;
  request.attributes = FileAttributes;
  std::shared_ptr<OpenFile> file;
  ULONG_PTR information = 0;
  const NTSTATUS status = winsim::fs::open(target, request, file, information);
  IoStatusBlock->Status = status;
  IoStatusBlock->Information = information;
  if (!NT_SUCCESS(status)) return status;
  *FileHandle = winsim::add_handle(winsim::HandleKind::file, std::move(file));
  return STATUS_SUCCESS;
}

}  // extern "C"

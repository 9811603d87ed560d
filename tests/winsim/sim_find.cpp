// Simulated directory searches: FindFirstFileW, FindNextFileW, FindClose.
//
// A search opens its directory like the system does (list access, sharing everything), so
// it takes part in share checks and keeps the directory's pending delete waiting. The
// entries are those the directory holds when the search starts, in listing order; an entry
// whose name is gone by the time its turn comes is skipped. The name filter knows '*' and
// '?' and compares case-insensitively; the legacy rules for "*.*" and the like are not
// simulated.
//
// Each record is filled completely, as the system does: dwReserved0 carries the reparse
// tag of a reparse point and, for any other entry, a value with the name-surrogate bit
// set, since the documentation calls the field undefined there. The short name is filler.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs_model.h"

namespace winsim {

namespace {

using fs::ListingEntry;
using fs::OpenFile;

// What dwReserved0 holds for an entry that is no reparse point.
constexpr DWORD undefined_reserved0 = IO_REPARSE_TAG_SYMLINK;

class FindObject final : public HandleObject {
 public:
  FindObject(std::u16string pattern, std::shared_ptr<OpenFile> dir,
             std::vector<ListingEntry> entries)
      : pattern_(std::move(pattern)), dir_(std::move(dir)), entries_(std::move(entries)) {}

  std::string describe() const override { return "search " + printable(pattern_); }
  const std::u16string& pattern() const { return pattern_; }

  // The next entry still in its directory, or null at the end.
  const ListingEntry* next() {
    while (next_ < entries_.size()) {
      const ListingEntry& entry = entries_[next_++];
      const bool dot = entry.name == u"." || entry.name == u"..";
      if (dot || entry.node->parent == dir_->node.get()) return &entry;
    }
    return nullptr;
  }

 private:
  std::u16string pattern_;
  std::shared_ptr<OpenFile> dir_;
  std::vector<ListingEntry> entries_;
  std::size_t next_ = 0;
};

bool matches(std::u16string_view filter, std::u16string_view name) {
  if (filter.empty()) return name.empty();
  if (filter.front() == u'*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (matches(filter.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (filter.front() != u'?' && fold_case(filter.front()) != fold_case(name.front())) return false;
  return matches(filter.substr(1), name.substr(1));
}

void fill(const ListingEntry& entry, WIN32_FIND_DATAW& data) {
  const fs::Node& node = *entry.node;
  std::memset(&data, 0, sizeof data);
  data.dwFileAttributes = node.attributes != 0 ? node.attributes : FILE_ATTRIBUTE_NORMAL;
  const FILETIME time{0xD53E8000u, 0x01D9A1B2u};
  data.ftCreationTime = time;
  data.ftLastAccessTime = time;
  data.ftLastWriteTime = time;
  const std::uint64_t size = node.is_dir() ? 0 : node.data.size();
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  data.dwReserved0 = (node.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? node.reparse_tag
                                                                           : undefined_reserved0;
  const std::size_t units = std::min<std::size_t>(entry.name.size(), MAX_PATH);
  std::memcpy(data.cFileName, entry.name.data(), units * sizeof(WCHAR));
  if (units < MAX_PATH) data.cFileName[units] = u'\0';
  const char16_t filler[] = u"FILLER~1";
  std::memcpy(data.cAlternateFileName, filler, sizeof filler);
}

}  // namespace

}  // namespace winsim

extern "C" {

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  using namespace winsim;
  const std::u16string_view pattern =
      lpFileName != nullptr ? std::u16string_view(lpFileName) : std::u16string_view();
  if (const Fault* fault = enter("FindFirstFileW", pattern)) {
    SetLastError(fault->win32());
    return INVALID_HANDLE_VALUE;
  }
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string nt;
  NTSTATUS status = fs::nt_path_from_win32(pattern, nt);
  if (!NT_SUCCESS(status)) {
    SetLastError(win32_error(status));
    return INVALID_HANDLE_VALUE;
  }
  const std::size_t split = nt.rfind(u'\\');
  const std::u16string filter = nt.substr(split + 1);
  if (filter.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The directory part keeps its separator when it is a root (\??\C:\).
  std::u16string dir_path = nt.substr(0, split);
  if (dir_path.find(u'\\', 4) == std::u16string::npos ||
      (dir_path.size() >= 8 && dir_path.substr(4, 4) == u"UNC\\" &&
       std::count(dir_path.begin() + 8, dir_path.end(), u'\\') < 2)) {
    dir_path.push_back(u'\\');
  }
  fs::Lookup target = fs::lookup_nt(dir_path, true);
  // A missing directory is a missing path here, not a file that matched nothing.
  if (target.status == STATUS_OBJECT_NAME_NOT_FOUND) target.status = STATUS_OBJECT_PATH_NOT_FOUND;
  fs::OpenRequest request;
  request.access = FILE_LIST_DIRECTORY | SYNCHRONIZE;
  request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  request.options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
  std::shared_ptr<fs::OpenFile> dir;
  ULONG_PTR information = 0;
  status = fs::open(target, request, dir, information);
  if (!NT_SUCCESS(status)) {
    SetLastError(win32_error(status));
    return INVALID_HANDLE_VALUE;
  }
  std::vector<fs::ListingEntry> entries;
  for (fs::ListingEntry& entry : fs::listing_entries(dir->node)) {
    if (matches(filter, entry.name)) entries.push_back(std::move(entry));
  }
  auto search = std::make_shared<FindObject>(std::u16string(pattern), std::move(dir),
                                             std::move(entries));
  const fs::ListingEntry* first = search->next();
  if (first == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  fill(*first, *lpFindFileData);
  return add_handle(HandleKind::find, std::move(search));
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  using namespace winsim;
  auto search = find_handle_as<FindObject>(hFindFile, HandleKind::find);
  const std::u16string_view pattern = search ? std::u16string_view(search->pattern()) : u"";
  if (const Fault* fault = enter("FindNextFileW", pattern)) {
    SetLastError(fault->win32());
    return FALSE;
  }
  if (search == nullptr || lpFindFileData == nullptr) {
    SetLastError(search == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const fs::ListingEntry* entry = search->next();
  if (entry == nullptr) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  fill(*entry, *lpFindFileData);
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
  using namespace winsim;
  auto search = find_handle_as<FindObject>(hFindFile, HandleKind::find);
  const std::u16string_view pattern = search ? std::u16string_view(search->pattern()) : u"";
  if (const Fault* fault = enter("FindClose", pattern)) {
    SetLastError(fault->win32());
    return FALSE;
  }
  if (search == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  close_handle(hFindFile);
  return TRUE;
}

}  // extern "C"

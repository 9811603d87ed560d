// list_dir on Windows over real directories made with the Win32 API: the entries and their
// types, the forms a root may take (relative, drive-relative, forward slashes, extended
// length, longer than 260 units) and the paths the entries get from them, and failures;
// and, within a walk's context, sub-directories whose names Win32 path normalisation
// would change; the two classes of records a listing reads, and the identity of a
// directory. These run on a real system, under Wine and on the simulated layer alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/win_tree.h"
#include "sweep/fs.h"
#include "sweep/windows/dir_handle_windows.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"

namespace ts {
namespace {

using test::CurrentDir;
using test::WinTree;

struct Seen {
  std::string name;
  bool is_dir;
  std::string path;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend auto operator<=>(const Seen& a, const Seen& b) {
    return std::tie(a.name, a.is_dir, a.path) <=> std::tie(b.name, b.is_dir, b.path);
  }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.name << (seen.is_dir ? " dir " : " other ") << seen.path << "}";
}

// Every entry a listing delivers, in name order; failed reads are counted. A listing that
// never ends is cut off, so a fault there fails the test instead of hanging it.
std::vector<Seen> drain(DirListing& listing, int* failed_reads = nullptr) {
  std::vector<Seen> seen;
  for (int step = 0; step < 10000; ++step) {
    ListItem item = listing.next();
    if (std::holds_alternative<ListingEnd>(item)) {
      std::sort(seen.begin(), seen.end());
      return seen;
    }
    if (const DirEntry* entry = std::get_if<DirEntry>(&item)) {
      seen.push_back(Seen{std::string(entry->name()), entry->is_dir(),
                          std::string(entry->path().bytes())});
    } else if (failed_reads != nullptr) {
      ++*failed_reads;
    }
  }
  ADD_FAILURE() << "the listing did not end";
  return seen;
}

std::vector<Seen> list(const std::string& root) {
  Result<DirListing> listing = list_dir(Path(root));
  if (!listing.ok()) {
    ADD_FAILURE() << "list_dir(" << root << ") failed: "
                  << (listing.error().is_os() ? listing.error().code() : -1);
    return {};
  }
  return drain(listing.value());
}

std::string text(const std::u16string& units) { return wtf8_from_units(units); }

std::string with_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

class ListDirWindows : public test::WindowsTest {};

TEST_F(ListDirWindows, DeliversEveryEntryOnceWithItsType) {
  WinTree tree;
  for (const char16_t* dir : {u"src", u".cargo", u"...", u"..x", u"target"}) {
    tree.dir(dir);
  }
  tree.file(u"Cargo.toml");
  tree.file(u".hidden", FILE_ATTRIBUTE_HIDDEN);
  tree.file(u"system", FILE_ATTRIBUTE_SYSTEM);
  tree.file(u"src\\main.rs");

  const std::string root = text(tree.root());
  auto entry = [&](std::string name, bool is_dir) {
    return Seen{name, is_dir, root + "\\" + name};
  };
  std::vector<Seen> expected = {
      entry(".cargo", true),   entry(".hidden", false), entry("...", true),
      entry("..x", true),      entry("Cargo.toml", false),
      entry("src", true),      entry("system", false),  entry("target", true)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list(root), expected);
}

// The names and types of a directory's entries, read through its handle in one class
// in batches of a small buffer, as the program's walker reads them.
std::vector<Seen> read_in_class(const std::u16string& dir, windows_dir::RecordLayout layout) {
  const HANDLE handle =
      CreateFileW(win32_units(u"\\\\?\\" + dir), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  if (handle == INVALID_HANDLE_VALUE) return {};
  const bool full = layout == windows_dir::RecordLayout::full;
  std::vector<std::uint64_t> buffer(512 / sizeof(std::uint64_t));
  std::vector<Seen> seen;
  for (bool first = true;; first = false) {
    const FILE_INFO_BY_HANDLE_CLASS read_class =
        full ? (first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo)
             : (first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo);
    if (!GetFileInformationByHandleEx(handle, read_class, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
      break;
    }
    windows_dir::RecordWalker walker(reinterpret_cast<const unsigned char*>(buffer.data()),
                                     buffer.size() * sizeof buffer[0], layout);
    while (const std::optional<windows_dir::DirRecord> record = walker.next()) {
      if (windows_dir::is_dot_or_dot_dot(record->name)) continue;
      const std::u16string name(program_units(record->name.data()), record->name.size());
      seen.push_back(Seen{text(name), (record->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, ""});
    }
  }
  CloseHandle(handle);
  std::sort(seen.begin(), seen.end());
  return seen;
}

// The full-information class, which a listing falls back on where the class with file
// IDs is refused, reads the same entries through the program's walker, whatever the
// lengths of the names and so the placement of the records.
TEST_F(ListDirWindows, BothRecordClassesReadTheSameEntries) {
  WinTree tree;
  tree.dir(u"d");
  std::vector<Seen> made;
  for (int length = 1; length <= 24; ++length) {
    const std::u16string name(static_cast<std::size_t>(length),
                              static_cast<char16_t>(u'a' + length % 26));
    const bool dir = length % 3 == 0;
    if (dir) {
      tree.dir(u"d\\" + name);
    } else {
      tree.file(u"d\\" + name);
    }
    made.push_back(Seen{text(name), dir, ""});
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(read_in_class(tree.path(u"d"), windows_dir::RecordLayout::id_both), made);
  EXPECT_EQ(read_in_class(tree.path(u"d"), windows_dir::RecordLayout::full), made);
}

// The identity of a directory, asked through two handles of its own, is the same; that of
// another directory differs.
TEST_F(ListDirWindows, IdentityTellsADirectoryFromAnother) {
  WinTree tree;
  tree.dir(u"a");
  tree.dir(u"b");
  const auto identity = [&](const char16_t* name) -> std::optional<SubDir::Identity> {
    const HANDLE handle = CreateFileW(win32_units(u"\\\\?\\" + tree.path(name)),
                                      FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    Result<SubDir::Identity> got = windows_dir::identity_of(handle);
    CloseHandle(handle);
    if (!got.ok()) return std::nullopt;
    return got.value();
  };
  const std::optional<SubDir::Identity> a = identity(u"a");
  const std::optional<SubDir::Identity> a_again = identity(u"a");
  const std::optional<SubDir::Identity> b = identity(u"b");
  ASSERT_TRUE(a && a_again && b);
  EXPECT_EQ(*a, *a_again);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->device, b->device);
}

TEST_F(ListDirWindows, DirectoryWithOnlyDotEntriesHasNone) {
  WinTree tree;
  tree.dir(u"empty");
  Result<DirListing> listing = list_dir(Path(text(tree.path(u"empty"))));
  ASSERT_TRUE(listing.ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<ListingEnd>(listing.value().next()));
  }
}

// Every form of a root lists the same directory, and the entries' paths keep the root's
// own text.
TEST_F(ListDirWindows, EveryFormOfARootListsTheSameDirectory) {
  WinTree tree;
  tree.dir(u"proj");
  tree.dir(u"proj\\app");
  tree.file(u"proj\\Cargo.toml");
  const std::string proj = text(tree.path(u"proj"));
  const std::string drive = proj.substr(0, 2);  // "X:" of the tree's drive
  ASSERT_EQ(drive[1], ':') << "the tree should be on a drive: " << proj;
  const std::string rooted = proj.substr(2);    // "\...\proj"
  const std::string verbatim = "\\\\?\\" + proj;
  const std::size_t last = verbatim.rfind('\\');
  const std::string doubled = verbatim.substr(0, last) + "\\" + verbatim.substr(last);

  struct Row {
    std::string root;
    std::string app_path;
  };
  const Row absolute[] = {
      {proj, proj + "\\app"},
      {proj + "\\", proj + "\\app"},
      {with_slashes(proj), with_slashes(proj) + "\\app"},
      {with_slashes(proj) + "/", with_slashes(proj) + "/app"},
      {rooted, rooted + "\\app"},
      {verbatim, verbatim + "\\app"},
      {doubled, verbatim + "\\app"},
  };
  const Row from_proj[] = {
      {".", ".\\app"},
      {".\\", ".\\app"},
      {drive, drive + "app"},
  };
  const Row from_root[] = {
      {"proj", "proj\\app"},
      {"proj/", "proj/app"},
      {drive + "proj", drive + "proj\\app"},
      {".\\proj\\..\\proj", ".\\proj\\..\\proj\\app"},
  };
  auto check = [&](const Row& row) {
    const std::string cargo = row.app_path.substr(0, row.app_path.size() - 3) + "Cargo.toml";
    const std::vector<Seen> expected = {{"Cargo.toml", false, cargo}, {"app", true, row.app_path}};
    EXPECT_EQ(list(row.root), expected) << "root " << row.root;
  };
  for (const Row& row : absolute) check(row);
  {
    CurrentDir here(tree.path(u"proj"));
    for (const Row& row : from_proj) check(row);
  }
  {
    CurrentDir here(tree.root());
    for (const Row& row : from_root) check(row);
  }
}

TEST_F(ListDirWindows, RootLongerThanTheClassicLimit) {
  WinTree tree;
  std::u16string relative;
  for (int i = 0; i < 6; ++i) {
    if (!relative.empty()) relative += u'\\';
    relative += std::u16string(50, static_cast<char16_t>(u'a' + i));
    tree.dir(relative);
  }
  tree.dir(relative + u"\\inner");
  tree.file(relative + u"\\Cargo.toml");
  tree.file(relative + u"\\inner\\deep.txt");
  const std::string root = text(tree.path(relative));
  ASSERT_GT(root.size(), 260u);

  for (const std::string& form : {root, with_slashes(root)}) {
    const std::vector<Seen> expected = {{"Cargo.toml", false, form + "\\Cargo.toml"},
                                        {"inner", true, form + "\\inner"}};
    EXPECT_EQ(list(form), expected) << "root " << form;
    // The child path, longer still, lists as well.
    const std::vector<Seen> inner = {{"deep.txt", false, form + "\\inner\\deep.txt"}};
    EXPECT_EQ(list(form + "\\inner"), inner);
  }
}

TEST_F(ListDirWindows, ListingKeepsItsOwnCopyOfThePath) {
  WinTree tree;
  tree.dir(u"app");
  Result<DirListing> listing = list_dir(Path(text(tree.root())));
  ASSERT_TRUE(listing.ok());
  const std::vector<Seen> expected = {{"app", true, text(tree.path(u"app"))}};
  EXPECT_EQ(drain(listing.value()), expected);
}

TEST_F(ListDirWindows, HandleIsReleasedAtTheEndAndWhenDropped) {
  WinTree tree;
  for (const char16_t* name : {u"a", u"b", u"c"}) tree.file(name);
  const std::optional<DWORD> before = test::process_handle_count();
  if (!before) GTEST_SKIP() << "this system does not count the handles of a process";
  {
    Result<DirListing> listing = list_dir(Path(text(tree.root())));
    ASSERT_TRUE(listing.ok());
    EXPECT_TRUE(std::holds_alternative<DirEntry>(listing.value().next()));
    EXPECT_GT(test::process_handle_count(), before);
  }
  EXPECT_EQ(test::process_handle_count(), before) << "a dropped listing keeps its handle";

  Result<DirListing> listing = list_dir(Path(text(tree.root())));
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(drain(listing.value()).size(), 3u);
  EXPECT_EQ(test::process_handle_count(), before) << "an ended listing keeps its handle";
}

TEST_F(ListDirWindows, FailuresCarryTheSystemsCode) {
  WinTree tree;
  tree.file(u"file");
  struct Row {
    std::string path;
    int code;
  };
  // A root is opened as a directory's path, missing\, and the separator after the last
  // name only asks for a directory.
  const Row rows[] = {
      {"", ERROR_PATH_NOT_FOUND},
      {text(tree.path(u"missing")), ERROR_FILE_NOT_FOUND},
      {text(tree.path(u"missing\\deeper")), ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    Result<DirListing> listing = list_dir(Path(row.path));
    ASSERT_FALSE(listing.ok()) << row.path;
    EXPECT_TRUE(listing.error().is_os()) << row.path;
    EXPECT_EQ(listing.error().code(), row.code) << row.path;
  }
  // A file is no directory; the code differs between systems.
  EXPECT_FALSE(list_dir(Path(text(tree.path(u"file")))).ok());

  Result<DirListing> nul = list_dir(Path(text(tree.root()) + std::string(1, '\0') + "x"));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::invalid_input);
}

// Within a walk, each sub-directory is reached by the name its parent's listing gave,
// and so is a directory to delete: "proj." is not "proj", nor "two. ." "two. ".
TEST_F(ListDirWindows, SubDirectoriesAreReachedByTheirListedNames) {
  WinTree tree;
  const std::u16string names[] = {u"proj", u"proj.", u"two. ", u"two. .", u"...", u"x "};
  for (const std::u16string& name : names) {
    tree.dir(name);
    tree.file(name + u"\\in " + name);
  }
  ListingContext context;
  Result<DirListing> root = list_dir(SubDir::root(Path(text(tree.root()))), context);
  ASSERT_TRUE(root.ok());
  std::vector<SubDir> dirs;
  for (int step = 0; step < 100; ++step) {
    ListItem item = root.value().next();
    if (std::holds_alternative<ListingEnd>(item)) break;
    if (const DirEntry* entry = std::get_if<DirEntry>(&item)) {
      Result<SubDir> dir = root.value().sub_dir_to_delete(*entry);
      ASSERT_TRUE(dir.ok()) << entry->name();
      dirs.push_back(std::move(dir.value()));
    }
  }
  ASSERT_EQ(dirs.size(), std::size(names));
  for (const SubDir& dir : dirs) {
    const Path path = path_of(dir, context);
    Result<DirListing> listing = list_dir(dir, context);
    ASSERT_TRUE(listing.ok()) << path.bytes();
    const std::string name(path.bytes().substr(text(tree.root()).size() + 1));
    EXPECT_EQ(name, dir.name());
    const std::vector<Seen> expected = {
        {"in " + name, false, std::string(path.bytes()) + "\\in " + name}};
    EXPECT_EQ(drain(listing.value()), expected);
  }
  // Deleting "proj." leaves "proj", and "two. ." leaves "two. ".
  for (const SubDir& dir : dirs) {
    const Path full = path_of(dir, context);
    const std::string_view path = full.bytes();
    if (path.ends_with("\\proj.") || path.ends_with("\\two. .")) {
      EXPECT_TRUE(remove_tree(dir, context).ok()) << path;
    }
  }
  for (const std::u16string& name : names) {
    const DWORD attributes =
        GetFileAttributesW(win32_units(u"\\\\?\\" + tree.path(name + u"\\in " + name)));
    EXPECT_EQ(attributes == INVALID_FILE_ATTRIBUTES, name == u"proj." || name == u"two. .")
        << text(name);
  }
}

}  // namespace
}  // namespace ts

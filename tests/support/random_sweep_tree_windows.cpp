#include "support/random_sweep_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <map>

#include "sweep/wtf8.h"

namespace ts::test {

namespace {

bool names_file(const std::string& line, const std::string& file) {
  return line == file || line.starts_with(file + " ");
}

std::u16string number(unsigned n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// Names as a case-insensitive file system compares them; the generator's names differ in
// more than the case of letters beyond ASCII.
std::u16string folded(std::u16string path) {
  for (char16_t& u : path) {
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u - u'A' + u'a');
  }
  return path;
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  RandomSweepTree make(int dirs) {
    const unsigned roots = pick(2, 3);
    for (unsigned r = 0; r < roots; ++r) {
      const std::u16string root = u"r" + number(r);
      tree_.roots.push_back(root);
      dir(root, {});
      // A root may be a project itself.
      if (chance(30)) project(root, {});
    }
    static const std::u16string names[] = {
        u"a",   u"src",     u"deps", u"x y",          u"target", u"\u00e9", u"\u65e5\u672c",
        u"...", u"\u00dcn\u00efcode", u"\xD83D\xDE00", u"b.d"};
    for (int n = 0; n < dirs; ++n) {
      const Dir parent = parents_[pick(0, static_cast<unsigned>(parents_.size() - 1))];
      std::u16string name = names[pick(0, std::size(names) - 1)];
      if (chance(60)) name += number(static_cast<unsigned>(n));
      const std::u16string path = parent.path + u"\\" + name;
      if (!dir(path, parent.outer)) continue;
      const std::u16string tag = number(static_cast<unsigned>(n));
      if (chance(35)) {
        project(path, parent.outer);
      } else if (chance(10) && dir(path + u"\\target", parent.outer)) {
        // A "target" with no manifest beside it is walked like any directory.
        file(path + u"\\target\\out" + tag, parent.outer);
      }
      if (chance(40)) file(path + u"\\file" + tag, parent.outer);
      // Near misses of the names the sweep decides by.
      if (chance(8)) file(path + u"\\cargo.toml", parent.outer);
      if (chance(6) && dir(path + u"\\Target", parent.outer)) {
        file(path + u"\\Target\\out" + tag, parent.outer);
      }
      if (chance(5)) file(path + u"\\target", parent.outer);
    }
    return std::move(tree_);
  }

 private:
  struct Dir {
    std::u16string path;
    std::u16string outer;  // the outermost target deleted with this directory, if any
  };

  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
  unsigned pick(unsigned low, unsigned high) {
    return std::uniform_int_distribution<unsigned>(low, high)(random_);
  }

  DWORD file_attributes() {
    const unsigned roll = pick(0, 9);
    if (roll == 0) return FILE_ATTRIBUTE_READONLY;
    if (roll == 1) return FILE_ATTRIBUTE_HIDDEN;
    if (roll == 2) return FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    return FILE_ATTRIBUTE_NORMAL;
  }

  // An entry whose name is taken already is left out; a directory may be named again.
  bool add(const std::u16string& path, bool is_dir, DWORD attributes) {
    const auto [at, added] = made_.emplace(folded(path), is_dir);
    if (!added) return at->second && is_dir;
    tree_.entries.push_back(RandomSweepEntry{path, is_dir, attributes});
    return true;
  }

  // Only some directories get more made in them: were a target's build output among
  // them, most of the tree would end up inside targets.
  bool dir(const std::u16string& path, const std::u16string& outer, bool parent = true) {
    if (!add(path, true, FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (parent) parents_.push_back(Dir{path, outer});
    return true;
  }

  void file(const std::u16string& path, const std::u16string& outer) {
    if (add(path, false, file_attributes()) && !outer.empty()) {
      tree_.holdable.push_back(HoldableFile{path, outer});
    }
  }

  void project(const std::u16string& path, const std::u16string& outer) {
    const std::u16string target = path + u"\\target";
    add(path + u"\\Cargo.toml", false, FILE_ATTRIBUTE_NORMAL);
    if (!dir(target, outer.empty() ? target : outer)) return;
    const std::u16string deleted_with = outer.empty() ? target : outer;
    file(target + u"\\.rustc_info.json", deleted_with);
    // Build output as deep as a profile's dependencies lie, a few files at each level.
    std::u16string level = target;
    const unsigned depth = pick(1, 6);
    for (unsigned d = 0; d < depth; ++d) {
      level += d % 2 == 0 ? u"\\debug" : u"\\d\u00e9ps";
      if (!dir(level, deleted_with, false)) break;
      const unsigned files = pick(0, 4);
      for (unsigned f = 0; f < files; ++f) {
        const std::u16string suffix = f % 2 == 0 ? u".rlib" : u"\u00b7\u6587.d";
        file(level + u"\\o" + number(f) + suffix, deleted_with);
      }
    }
    // Side by side sub-trees, and now and then one directory of many files.
    const unsigned sides = pick(0, 3);
    for (unsigned s = 0; s < sides; ++s) {
      const std::u16string side = target + u"\\build" + number(s);
      if (!dir(side, deleted_with, false)) continue;
      const unsigned files = chance(15) ? pick(40, 150) : pick(0, 6);
      for (unsigned f = 0; f < files; ++f) file(side + u"\\f" + number(f), deleted_with);
    }
  }

  std::mt19937 random_;
  RandomSweepTree tree_;
  std::map<std::u16string, bool> made_;  // folded path: whether it is a directory
  std::vector<Dir> parents_;
};

std::u16string extended(const std::u16string& path) {
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    return u"\\\\?\\UNC\\" + path.substr(2);
  }
  return u"\\\\?\\" + path;
}

void list_into(const std::u16string& dir, const std::string& relative,
               std::vector<std::string>& out) {
  const HANDLE handle =
      CreateFileW(win32_units(extended(dir)), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open " << wtf8_from_units(dir) << " to list it: " << GetLastError();
    return;
  }
  // 8-byte aligned, as the records are.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  std::vector<std::u16string> subdirs;
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(
            handle, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
            buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        ADD_FAILURE() << "cannot list " << wtf8_from_units(dir) << ": " << error;
      }
      break;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t offset = 0;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      const std::u16string name(reinterpret_cast<const char16_t*>(record->FileName),
                                record->FileNameLength / sizeof(char16_t));
      if (name != u"." && name != u"..") {
        const bool is_dir = (record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        std::string line = relative + wtf8_from_units(name);
        if (is_dir) {
          subdirs.push_back(name);
          line += "\\";
        } else {
          if (record->FileAttributes & FILE_ATTRIBUTE_READONLY) line += " r";
          if (record->FileAttributes & FILE_ATTRIBUTE_HIDDEN) line += " h";
        }
        out.push_back(line);
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  CloseHandle(handle);
  for (const std::u16string& name : subdirs) {
    list_into(dir + u"\\" + name, relative + wtf8_from_units(name) + "\\", out);
  }
}

}  // namespace

RandomSweepTree random_sweep_tree(std::uint32_t seed, int dirs) { return Generator(seed).make(dirs); }

void make_random_sweep_tree(const RandomSweepTree& tree, const std::u16string& base) {
  for (const RandomSweepEntry& entry : tree.entries) {
    const std::u16string path = extended(base + u"\\" + entry.path);
    if (entry.dir) {
      EXPECT_TRUE(CreateDirectoryW(win32_units(path), nullptr))
          << wtf8_from_units(entry.path) << ": " << GetLastError();
      continue;
    }
    const HANDLE handle = CreateFileW(win32_units(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      entry.attributes, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE)
        << wtf8_from_units(entry.path) << ": " << GetLastError();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
}

std::vector<std::string> list_win_tree(const std::u16string& dir) {
  std::vector<std::string> out;
  list_into(dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

bool lists_file(const std::vector<std::string>& listing, const std::string& file) {
  return std::any_of(listing.begin(), listing.end(),
                     [&](const std::string& line) { return names_file(line, file); });
}

std::vector<std::string> left_outside(const std::vector<std::string>& listing,
                                      const std::string& target, const std::string& kept) {
  const std::string inside = target + "\\";
  std::vector<std::string> left;
  for (const std::string& line : listing) {
    const bool on_the_way = line.ends_with("\\") ? kept.starts_with(line) : names_file(line, kept);
    if (!line.starts_with(inside) || (!kept.empty() && on_the_way)) left.push_back(line);
  }
  return left;
}

}  // namespace ts::test

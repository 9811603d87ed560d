#include "support/random_win_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "support/win_tree.h"
#include "sweep/windows/win32.h"
#include "sweep/wtf8.h"

namespace ts::test {

namespace {

std::u16string number(std::uint32_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

RandomWinTree::RandomWinTree(std::u16string top, std::uint32_t seed, std::size_t entries)
    : top_(std::move(top)), state_(seed * 2654435761u + 1) {
  std::size_t budget = entries;
  make_dir(u"", 1, budget);
}

RandomWinTree::~RandomWinTree() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    const std::u16string path = full(it->relative);
    if (GetFileAttributesW(win32_units(path)) == INVALID_FILE_ATTRIBUTES) continue;
    set_attributes(path, FILE_ATTRIBUTE_NORMAL);
    const BOOL removed = it->dir ? RemoveDirectoryW(win32_units(path))
                                 : DeleteFileW(win32_units(path));
    if (!removed) {
      ADD_FAILURE() << "cannot remove " << wtf8_from_units(path) << ": " << GetLastError();
    }
  }
}

std::vector<std::u16string> RandomWinTree::left() const {
  std::vector<std::u16string> found;
  for (const Made& made : made_) {
    if (GetFileAttributesW(win32_units(full(made.relative))) != INVALID_FILE_ATTRIBUTES) {
      found.push_back(made.relative);
    }
  }
  return found;
}

std::u16string RandomWinTree::full(const std::u16string& relative) const {
  std::u16string path = u"\\\\?\\" + top_;
  if (!relative.empty()) path += u"\\" + relative;
  return path;
}

// A directory with a few files, or now and then a wide one with a few hundred; a few
// sub-directories while the depth allows, and now and then a deep chain of single ones.
void RandomWinTree::make_dir(const std::u16string& relative, std::size_t depth,
                             std::size_t& budget) {
  // A generator of its own (a linear congruential one), the same on every system.
  const auto next = [this](std::uint32_t below) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % below;
  };
  if (!CreateDirectoryW(win32_units(full(relative)), nullptr)) {
    ADD_FAILURE() << "CreateDirectoryW " << wtf8_from_units(full(relative)) << ": "
                  << GetLastError();
    return;
  }
  made_.push_back(Made{relative, true});
  depth_ = std::max(depth_, depth);
  const std::u16string prefix = relative.empty() ? relative : relative + u"\\";
  std::size_t files = next(6);
  if (next(8) == 0) files = 40 + next(160);
  for (std::size_t f = 0; f < files && budget > 0; ++f, --budget) {
    static constexpr const char16_t* stems[] = {u"lib-", u".fingerprint-", u"dep-", u"out-"};
    const std::u16string name = stems[next(4)] + number(static_cast<std::uint32_t>(made_.size()));
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (next(10) == 0) attributes = FILE_ATTRIBUTE_READONLY;
    if (next(10) == 0) attributes = (attributes & FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_HIDDEN;
    const HANDLE handle = CreateFileW(win32_units(full(prefix + name)), GENERIC_WRITE, 0,
                                      nullptr, CREATE_NEW, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "CreateFileW " << wtf8_from_units(full(prefix + name)) << ": "
                    << GetLastError();
      return;
    }
    CloseHandle(handle);
    made_.push_back(Made{prefix + name, false});
    files_.push_back(prefix + name);
  }
  const std::size_t subs = depth < 5 ? next(4) : (next(3) == 0 ? 1 : 0);
  for (std::size_t s = 0; s < subs && budget > 0; ++s, --budget) {
    const std::u16string name = (next(6) == 0 ? u".d-" : u"d-") +
                                number(static_cast<std::uint32_t>(made_.size()));
    make_dir(prefix + name, depth + 1, budget);
  }
  // Now and then a deep chain, as a build script's output nests.
  if (depth == 2 && next(3) == 0 && budget > 0) {
    std::u16string chain = prefix + u"chain";
    for (std::uint32_t level = 0, levels = 6 + next(6); level < levels && budget > 0;
         ++level, --budget) {
      if (!CreateDirectoryW(win32_units(full(chain)), nullptr)) break;
      made_.push_back(Made{chain, true});
      depth_ = std::max<std::size_t>(depth_, depth + 1 + level);
      chain += u"\\n" + number(level);
    }
  }
  // A read-only directory: the classic disposition refuses it as it does a file.
  if (!relative.empty() && next(12) == 0) {
    set_attributes(full(relative), FILE_ATTRIBUTE_READONLY);
  }
}

}  // namespace ts::test

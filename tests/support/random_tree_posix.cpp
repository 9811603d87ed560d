#include "support/random_tree_posix.h"

#include <map>
#include <random>

namespace ts::test {

RandomTree random_tree(std::uint32_t seed, int dirs, const std::string& outside) {
  std::mt19937 random(seed);
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  RandomTree tree;
  std::map<std::string, bool> made;  // path: whether it is a directory
  std::vector<std::string> parents;
  // An entry whose name is taken already is left out; a directory may be named again.
  const auto add = [&](const std::string& path, bool is_dir, const std::string& text) {
    const auto found = made.find(path);
    if (found != made.end()) return found->second && is_dir;
    made.emplace(path, is_dir);
    tree.entries.push_back(text);
    if (is_dir) parents.push_back(path);
    return true;
  };
  const auto dir = [&](const std::string& path) { return add(path, true, path + "/"); };
  const auto file = [&](const std::string& path) { add(path, false, path); };
  const auto link = [&](const std::string& path, const std::string& to) {
    add(path, false, path + " -> " + to);
  };
  dir("root");
  const char* const names[] = {"a", "b", "src", "target", "deps", "x y", "Cargo.toml", "t2"};
  for (int n = 0; n < dirs; ++n) {
    const std::string parent =
        parents[std::uniform_int_distribution<std::size_t>(0, parents.size() - 1)(random)];
    std::string name = names[std::uniform_int_distribution<int>(0, 7)(random)];
    if (chance(60)) name += std::to_string(n);
    const std::string path = parent + "/" + name;
    if (!dir(path)) continue;
    const std::string tag = std::to_string(n);
    if (chance(25)) file(path + "/Cargo.toml");
    if (chance(4)) link(path + "/target", outside);
    if (chance(30) && dir(path + "/target") && chance(50)) file(path + "/target/out" + tag);
    if (chance(40)) file(path + "/file" + tag);
    if (chance(8)) link(path + "/up" + tag, "..");
    if (chance(8)) link(path + "/out" + tag, outside);
    if (chance(5)) link(path + "/gone" + tag, "nowhere");
    if (chance(4)) tree.locked.push_back(path);
    // Near misses of the names the walk decides by.
    if (chance(6)) file(path + "/cargo.toml");
    if (chance(5) && dir(path + "/Target")) file(path + "/Target/out" + tag);
    if (chance(4)) file(path + "/target");
    // A directory wider than a walk reads ahead at once, some of its sub-directories
    // projects and some with directories of their own.
    if (chance(2) && dir(path + "/wide" + tag)) {
      const int width = std::uniform_int_distribution<int>(66, 130)(random);
      for (int i = 0; i < width; ++i) {
        const std::string sub = path + "/wide" + tag + "/w" + std::to_string(i);
        if (!dir(sub)) continue;
        if (chance(8)) {
          file(sub + "/Cargo.toml");
          if (dir(sub + "/target")) file(sub + "/target/out");
        }
        if (chance(8)) dir(sub + "/inner");
      }
    }
    // A chain deeper than the directories a walk keeps open, a project at its bottom or
    // beside its top, made before the project so that many file systems list it first.
    if (chance(3)) {
      std::string bottom = path + "/chain" + tag;
      const int depth = std::uniform_int_distribution<int>(10, 75)(random);
      for (int level = 0; level < depth && dir(bottom); ++level) bottom += "/c";
      const std::string project = chance(50) ? bottom : path + "/after" + tag;
      if (dir(project)) {
        file(project + "/Cargo.toml");
        if (dir(project + "/target")) file(project + "/target/out" + tag);
      }
    }
  }
  return tree;
}

}  // namespace ts::test

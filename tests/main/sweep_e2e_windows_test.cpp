// The built program sweeping real trees: every form a root can take, as it reaches the
// announced paths; a tree of Cargo build output as builds leave it; and removals that
// fail and stop the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/program_windows.h"
#include "sweep/windows/win32.h"

namespace ts::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view unhandled = "an operation failed and its failure was not handled: ";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The system's text for an error code, as the report shows it: without the line end.
std::string system_message(DWORD code) {
  WCHAR* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<WCHAR*>(&text), 0, nullptr);
  std::string message;
  for (DWORD i = 0; i < length; ++i) {
    // The messages that matter here are ASCII.
    message.push_back(static_cast<char>(text[i]));
  }
  LocalFree(text);
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
    message.pop_back();
  }
  return message;
}

// A name's hash part, as the build tools make them: 16 hex digits.
std::string hash_of(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  unsigned long long value = (n + 1) * 0x9E3779B97F4A7C15ull;
  std::string hash;
  for (int i = 0; i < 16; ++i, value >>= 4) hash.push_back(digits[value & 15]);
  return hash;
}

class SweepEndToEnd : public ProgramTest {
 protected:
  Finished run(const std::vector<std::string>& roots, const std::u16string& current_dir = {}) {
    return run_program(roots, current_dir);
  }

  // A project with build output in the directory dir, which exists.
  static void small_project(const std::u16string& dir) {
    make_dir(dir);
    make_file(dir + u"\\Cargo.toml");
    make_dir(dir + u"\\target");
    make_dir(dir + u"\\target\\debug");
    make_file(dir + u"\\target\\debug\\app.exe");
  }

  // Makes an entry below the tree (rel ending in '\' for a directory) with its missing
  // parents, and records it.
  void add(const std::string& rel, DWORD attributes = 0) {
    for (std::size_t end = rel.find('\\'); end != std::string::npos;
         end = rel.find('\\', end + 1)) {
      if (made_.insert(rel.substr(0, end + 1)).second) make_dir(at16(rel.substr(0, end)));
    }
    if (rel.back() == '\\') {
      const std::u16string dir = at16(rel.substr(0, rel.size() - 1));
      if (attributes != 0) {
        EXPECT_TRUE(SetFileAttributesW(win32_units(dir), attributes))
            << rel << ": " << GetLastError();
      }
      return;
    }
    made_.insert(rel);
    make_file(at16(rel), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
  }

  // The output of two profiles' builds in target (relative to the tree) of a package
  // named bin with the given dependencies.
  void build_output(const std::string& target, const std::string& bin,
                    const std::vector<std::string>& crates) {
    add(target + "\\CACHEDIR.TAG");
    add(target + "\\.rustc_info.json");
    for (const std::string profile : {"debug", "release"}) {
      const std::string out = target + "\\" + profile + "\\";
      add(out + ".cargo-lock", FILE_ATTRIBUTE_HIDDEN);
      add(out + ".fingerprint\\", FILE_ATTRIBUTE_HIDDEN);
      add(out + "examples\\");
      add(out + bin + ".exe");
      add(out + bin + ".d");
      add(out + bin + ".pdb");
      for (std::size_t i = 0; i < crates.size(); ++i) {
        const std::string& crate = crates[i];
        const std::string id = crate + "-" + hash_of(i + profile.size() * 100);
        add(out + "deps\\lib" + id + ".rlib");
        add(out + "deps\\lib" + id + ".rmeta");
        add(out + "deps\\" + id + ".d");
        add(out + ".fingerprint\\" + id + "\\lib-" + crate);
        add(out + ".fingerprint\\" + id + "\\lib-" + crate + ".json");
        add(out + ".fingerprint\\" + id + "\\dep-lib-" + crate);
        add(out + ".fingerprint\\" + id + "\\invoked.timestamp");
        if (i % 3 == 0) {
          // A build script: the script itself, and what its run left.
          const std::string script = out + "build\\" + crate + "-" + hash_of(i + 1000) + "\\";
          add(script + "build-script-build.exe");
          add(script + "build_script_build-" + hash_of(i + 2000) + ".d");
          const std::string run = out + "build\\" + crate + "-" + hash_of(i + 3000) + "\\";
          for (const char* name : {"invoked.timestamp", "output", "root-output", "stderr"}) {
            add(run + name);
          }
          add(run + "out\\generated.rs");
        }
      }
    }
    const std::string session =
        target + "\\debug\\incremental\\" + bin + "-" + hash_of(7) + "\\s-gx3kq0ab9z-1qv8m2c-";
    add(session + "working.lock");
    for (const char* name : {"dep-graph.bin", "query-cache.bin", "work-products.bin"}) {
      add(session + "working\\" + name);
    }
    for (int cgu = 0; cgu < 4; ++cgu) {
      add(session + "working\\" + bin + "." + hash_of(cgu).substr(0, 8) + "-cgu.0" +
          std::to_string(cgu) + ".rcgu.o");
    }
  }

  // Every entry below the tree, relative to it, directories ending in '\'.
  std::set<std::string> remaining() const {
    std::set<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree_)) {
      std::string rel = entry.path().lexically_relative(tree_).string();
      if (entry.is_directory()) rel += '\\';
      entries.insert(rel);
    }
    return entries;
  }

  std::set<std::string> made_;
};

TEST_F(SweepEndToEnd, EachRootFormReachesTheAnnouncedPathAsWritten) {
  ASSERT_EQ(tree_[1], ':') << tree_;
  // The drive in both cases: the letter is matched without regard to case.
  std::string drive = tree_.substr(0, 2);
  std::string lower_drive = drive;
  drive[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  lower_drive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(drive[0])));
  const std::string forms = at("forms");
  make_dir(units_of(forms));
  std::string slashed = forms;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::u16string long16 = long_dir(2, 150);
  const std::string long_root(long16.begin(), long16.end());
  ASSERT_GT(long_root.size(), 260u);

  struct Row {
    std::string root;
    std::string current_dir;  // the child's; empty: the test's own
    std::string parent;       // where the project app is
    std::string announced;
  };
  const Row rows[] = {
      // A bare drive names the current directory of that drive, which for the drive the
      // process is on is its own current directory.
      {drive, forms, forms, drive + "app\\target"},
      {lower_drive, forms, forms, lower_drive + "app\\target"},
      {".", forms, forms, ".\\app\\target"},
      {slashed, "", forms, slashed + "\\app\\target"},
      {slashed + "/", "", forms, slashed + "/app\\target"},
      {forms + "\\", "", forms, forms + "\\app\\target"},
      {"\\\\?\\" + tree_ + "\\\\forms", "", forms, "\\\\?\\" + forms + "\\app\\target"},
      {long_root, "", long_root, long_root + "\\app\\target"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root);
    const std::u16string app = units_of(row.parent + "\\app");
    small_project(app);
    const Finished done = run({row.root}, units_of(row.current_dir));
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.out, shown(row.announced) + "\n");
    EXPECT_EQ(done.err, "");
    EXPECT_FALSE(exists(app + u"\\target"));
    EXPECT_TRUE(exists(app + u"\\Cargo.toml"));
    // The next row makes the project again.
    EXPECT_TRUE(DeleteFileW(win32_units(u"\\\\?\\" + app + u"\\Cargo.toml"))) << GetLastError();
    EXPECT_TRUE(RemoveDirectoryW(win32_units(u"\\\\?\\" + app))) << GetLastError();
  }
}

TEST_F(SweepEndToEnd, CargoBuildOutputGoesAndEverythingElseStays) {
  add("README.md");
  add(".git\\HEAD");
  add(".git\\objects\\pack\\pack-" + hash_of(1) + ".idx");

  // A package with its build output, in which a packaging check left a project of its own.
  for (const char* name : {"Cargo.toml", "Cargo.lock", ".gitignore", "src\\lib.rs",
                           "benches\\parse.rs", "src\\target\\mod.rs"}) {
    add(std::string("parser\\") + name);
  }
  build_output("parser\\target", "parser", {"memchr", "regex", "regex-syntax", "aho-corasick"});
  for (const char* name :
       {"Cargo.toml", "Cargo.toml.orig", "src\\lib.rs", "target\\debug\\libparser.rlib"}) {
    add(std::string("parser\\target\\package\\parser-0.1.0\\") + name);
  }

  // A workspace: members without output of their own, and a project with its own inside.
  for (const char* name :
       {"Cargo.toml", "Cargo.lock", ".cargo\\config.toml", "crates\\engine\\Cargo.toml",
        "crates\\engine\\src\\lib.rs", "crates\\render\\Cargo.toml", "crates\\render\\build.rs",
        "crates\\render\\src\\lib.rs", "tools\\editor\\Cargo.toml",
        "tools\\editor\\src\\main.rs"}) {
    add(std::string("game\\") + name);
  }
  build_output("game\\target", "game",
               {"serde", "serde_derive", "syn", "quote", "proc-macro2", "unicode-ident", "libc",
                "cfg-if", "log", "itoa", "ryu", "bitflags", "winapi", "smallvec"});
  build_output("game\\tools\\editor\\target", "editor", {"clap", "anstyle"});

  // A "target" where there is no project is searched like any directory.
  add("docs\\book.toml");
  add("docs\\target\\index.html");
  add("docs\\target\\demo\\Cargo.toml");
  add("docs\\target\\demo\\src\\main.rs");
  add("docs\\target\\demo\\target\\debug\\demo.exe");
  // So are hidden directories, and names unlike the manifest's are no manifest.
  add("Hidden Stash\\", FILE_ATTRIBUTE_HIDDEN);
  add("Hidden Stash\\notes.txt", FILE_ATTRIBUTE_HIDDEN);
  add("Hidden Stash\\old\\Cargo.toml");
  add("Hidden Stash\\old\\target\\release\\old.exe", FILE_ATTRIBUTE_HIDDEN);
  add("legacy\\cargo.toml");
  add("legacy\\target\\keep.o");
  add("game\\crates\\engine\\Target\\keep.o");
  ASSERT_GT(made_.size(), 500u);

  const std::vector<std::string> targets = {
      "parser\\target", "game\\target", "game\\tools\\editor\\target", "docs\\target\\demo\\target",
      "Hidden Stash\\old\\target"};
  const Finished done = run({tree_});
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");

  // Each target once, in an order that depends on the listings, but a project's own
  // target goes before anything beneath the project is looked at.
  std::vector<std::string> announced = lines_of(done.out);
  const auto game = std::find(announced.begin(), announced.end(), shown(at("game\\target")));
  const auto editor =
      std::find(announced.begin(), announced.end(), shown(at("game\\tools\\editor\\target")));
  EXPECT_LT(game, editor) << done.out;
  std::vector<std::string> expected;
  for (const std::string& target : targets) expected.push_back(shown(at(target)));
  std::sort(announced.begin(), announced.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(announced, expected) << done.out;
  EXPECT_TRUE(done.out.ends_with('\n')) << done.out;

  std::set<std::string> kept;
  for (const std::string& entry : made_) {
    const bool output = std::any_of(targets.begin(), targets.end(), [&](const std::string& t) {
      return entry.starts_with(t + "\\");
    });
    if (!output) kept.insert(entry);
  }
  EXPECT_EQ(remaining(), kept);
}

// A read-only file in a target goes on every volume: with POSIX deletion, which ignores
// the attribute, or (under Wine, on FAT and on shares) with the classic disposition once
// its attribute is cleared. Read-only files outside the targets keep it.
TEST_F(SweepEndToEnd, ReadOnlyFilesInATargetDoNotStopTheRun) {
  project("a\\p");
  project("b\\q");
  make_file(at16("b\\q\\target\\debug\\locked.rlib"), FILE_ATTRIBUTE_READONLY);
  const std::u16string fingerprint = at16("b\\q\\target\\debug\\.fingerprint");
  make_dir(fingerprint);
  make_file(fingerprint + u"\\x", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(SetFileAttributesW(win32_units(u"\\\\?\\" + fingerprint), FILE_ATTRIBUTE_READONLY));
  make_dir(at16("b\\q\\src"));
  make_file(at16("b\\q\\src\\main.rs"), FILE_ATTRIBUTE_READONLY);
  const Finished done = run({at("a"), at("b")});
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out, line_of("a\\p") + line_of("b\\q"));
  EXPECT_FALSE(has_output("a\\p"));
  EXPECT_FALSE(has_output("b\\q"));
  const std::u16string kept = u"\\\\?\\" + at16("b\\q\\src\\main.rs");
  EXPECT_NE(GetFileAttributesW(win32_units(kept)) & FILE_ATTRIBUTE_READONLY, 0u);
}

// A file held open without delete sharing stops the run with the report, which names the
// held file and why it refused.
TEST_F(SweepEndToEnd, AFailedRemovalStopsTheRun) {
  project("a\\p");
  project("b\\q");
  project("c\\r");
  const std::string locked = "b\\q\\target\\debug\\locked.rlib";
  const Handle holder = held_file(at16(locked));
  const Finished done = run({at("a"), at("b"), at("c")});
  EXPECT_EQ(done.status, 101u);
  EXPECT_EQ(done.out, line_of("a\\p") + line_of("b\\q"));
  const std::vector<std::string> lines = lines_of(done.err);
  ASSERT_EQ(lines.size(), 5u) << done.err;
  EXPECT_TRUE(lines[0].starts_with("thread 'main' stopped at ")) << lines[0];
  EXPECT_EQ(lines[1], std::string(unhandled) +
                          "Failed to remove directory: " + shown(at("b\\q\\target")));
  EXPECT_EQ(lines[2], "caused by: " + system_message(ERROR_SHARING_VIOLATION) + " (os error " +
                          std::to_string(ERROR_SHARING_VIOLATION) + ") at " + shown(at(locked)));
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(lines[4].starts_with("note: ")) << lines[4];
  EXPECT_FALSE(has_output("a\\p"));
  EXPECT_TRUE(exists(at16(locked)));
  EXPECT_TRUE(has_output("c\\r"));  // the root after the failure is never swept
}

// An open of a file or a directory without delete sharing, by this process, which to the
// program is another one. It is let go after hold_for, or when it goes, whichever comes
// first.
class TimedHolder {
 public:
  TimedHolder(const std::u16string& path, bool dir, std::chrono::milliseconds hold_for)
      : handle_(CreateFileW(win32_units(u"\\\\?\\" + path), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            dir ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr)),
        opened_(handle_.get() != nullptr),
        thread_([this, hold_for] {
          std::unique_lock<std::mutex> lock(mutex_);
          done_.wait_for(lock, hold_for, [this] { return gone_; });
          handle_.reset();
        }) {}
  TimedHolder(const TimedHolder&) = delete;
  TimedHolder& operator=(const TimedHolder&) = delete;
  ~TimedHolder() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

  bool opened() const { return opened_; }

 private:
  Handle handle_;
  const bool opened_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool gone_ = false;
  std::thread thread_;
};

// Another program holds an entry of a target, a sub-directory of it or the target itself,
// without delete sharing. One that lets go after 600 ms holds nothing back; one that holds
// on for 15 s, longer than the program waits, stops the run, and the report names what
// was held and why it refused.
TEST_F(SweepEndToEnd, HoldersThatLetGoSoonDoNotStopTheRun) {
  struct Row {
    std::string held;  // below the project
    bool dir;
  };
  const Row rows[] = {
      {"target\\debug\\app.o", false},
      {"target\\debug\\deps", true},
      {"target", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (const bool soon : {true, false}) {
      SCOPED_TRACE(row.held + (soon ? ", let go after 600 ms" : ", held for 15 s"));
      const std::string name = "p" + std::to_string(n++);
      project(name);
      make_dir(at16(name + "\\target\\debug\\deps"));
      make_file(at16(name + "\\target\\debug\\deps\\app.d"));
      const std::string held = name + "\\" + row.held;
      const TimedHolder holder(at16(held), row.dir,
                               std::chrono::milliseconds(soon ? 600 : 15000));
      ASSERT_TRUE(holder.opened()) << GetLastError();
      const Finished done = run({at(name)});
      EXPECT_EQ(done.out, line_of(name));
      if (soon) {
        EXPECT_EQ(done.status, 0u) << done.err;
        EXPECT_EQ(done.err, "");
        EXPECT_FALSE(has_output(name));
        continue;
      }
      EXPECT_EQ(done.status, 101u);
      const std::vector<std::string> lines = lines_of(done.err);
      ASSERT_EQ(lines.size(), 5u) << done.err;
      EXPECT_EQ(lines[1], std::string(unhandled) +
                              "Failed to remove directory: " + shown(at(name + "\\target")));
      EXPECT_EQ(lines[2], "caused by: " + system_message(ERROR_SHARING_VIOLATION) +
                              " (os error " + std::to_string(ERROR_SHARING_VIOLATION) +
                              ") at " + shown(at(held)));
      EXPECT_TRUE(exists(at16(held)));
    }
  }
}

}  // namespace
}  // namespace ts::test

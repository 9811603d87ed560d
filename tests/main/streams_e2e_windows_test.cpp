// The built program with its standard streams on files, pipes and null handles: the
// prompted root as it arrives on standard input, the announced lines as they reach a
// file, and a standard output whose reader has gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/win32.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view prompt = "Enter the path: ";

// A file of the build as this process names it: the build system gives host paths, which
// the Windows side reaches through the drive that maps the host's root.
std::u16string windows_path(std::string_view built) {
  std::u16string path;
  if (built.starts_with('/')) path = u"Z:";
  for (char c : built) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

std::u16string units_of(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The display form of a path with no quote, control or escaped character.
std::string shown(std::string_view path) {
  std::string text = "\"";
  for (char c : path) {
    if (c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  return text + "\"";
}

// Owns one handle of this process.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    reset();
    h_ = other.h_;
    other.h_ = nullptr;
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The ends of a pipe; only the child's end is inheritable.
struct Pipe {
  Handle read;
  Handle write;
};

Pipe make_pipe(bool child_reads) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0)) << GetLastError();
  Pipe pipe{Handle(r), Handle(w)};
  const HANDLE child_end = child_reads ? r : w;
  EXPECT_TRUE(SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  return pipe;
}

enum class In { file, pipe, null };
enum class Out { file, null, gone_reader, same_as_stdout };

struct Launch {
  std::vector<std::string> roots;  // none: the program prompts
  std::string input;               // standard input's whole content
  In in = In::file;
  Out out = Out::file;
  Out err = Out::file;
};

struct Finished {
  DWORD status = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

class StreamsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = static_cast<std::uint64_t>(GetTickCount64());
    root_ = fs::temp_directory_path() /
            ("ts-streams-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(stamp));
    fs::create_directories(root_ / "io");
    fs::create_directories(root_ / "tree");
    tree_ = (root_ / "tree").string();
    for (char c : tree_) {
      // shown() and the expectations below rely on it.
      ASSERT_TRUE(c >= ' ' && c <= '~' && c != '"') << tree_;
    }
  }

  void TearDown() override { remove_tree(u"\\\\?\\" + root_.u16string()); }

  // Removes a tree of plain files and directories, however long its paths (path is in
  // the extended-length form).
  static void remove_tree(const std::u16string& path) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(ts::win32_units(path + u"\\*"), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::u16string name(ts::program_units(found.cFileName));
        if (name == u"." || name == u"..") continue;
        const std::u16string child = path + u"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(child);
        } else {
          DeleteFileW(ts::win32_units(child));
        }
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    RemoveDirectoryW(ts::win32_units(path));
  }

  std::string at(std::string_view rel) const { return tree_ + "\\" + std::string(rel); }

  void project(std::string_view rel) {
    const fs::path dir = fs::path(at(rel));
    fs::create_directories(dir / "target" / "debug");
    std::ofstream(dir / "Cargo.toml") << "[package]\n";
    std::ofstream(dir / "target" / "debug" / "app.o") << "output";
  }
  bool has_output(std::string_view rel) const { return fs::exists(fs::path(at(rel)) / "target"); }
  std::string line_of(std::string_view rel) const {
    return shown(at(std::string(rel) + "\\target")) + "\n";
  }

  // A project at the bottom of directories whose names make its path longer than
  // max_path, made through the extended-length form. Returns its path as the program shows
  // it, without the prefix.
  std::u16string long_project(std::size_t depth, std::size_t name_length) {
    std::u16string dir = u"\\\\?\\" + units_of(tree_);
    for (std::size_t i = 0; i < depth; ++i) {
      dir += u"\\" + std::u16string(name_length, static_cast<char16_t>(u'a' + i));
      EXPECT_TRUE(CreateDirectoryW(ts::win32_units(dir), nullptr)) << GetLastError();
    }
    const Handle manifest(CreateFileW(ts::win32_units(dir + u"\\Cargo.toml"), GENERIC_WRITE, 0,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_NE(manifest.get(), nullptr) << GetLastError();
    EXPECT_TRUE(CreateDirectoryW(ts::win32_units(dir + u"\\target"), nullptr)) << GetLastError();
    return dir.substr(4);
  }
  // Opens a new file for writing that no one may delete while the handle is open.
  static Handle held_file(const std::u16string& path) {
    Handle held(CreateFileW(ts::win32_units(u"\\\\?\\" + path), GENERIC_WRITE, FILE_SHARE_READ,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_NE(held.get(), nullptr) << GetLastError();
    return held;
  }
  static bool exists(const std::u16string& path) {
    return GetFileAttributesW(ts::win32_units(u"\\\\?\\" + path)) != INVALID_FILE_ATTRIBUTES;
  }

  Finished run(const Launch& launch) {
    const fs::path in_path = root_ / "io" / "stdin";
    const fs::path out_path = root_ / "io" / "stdout";
    const fs::path err_path = root_ / "io" / "stderr";
    std::ofstream(in_path, std::ios::binary) << launch.input;

    SECURITY_ATTRIBUTES inherit = {};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    auto open_file = [&](const fs::path& path, bool output) {
      return Handle(
          CreateFileW(ts::win32_units(path.u16string()), output ? GENERIC_WRITE : GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                      output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    };

    Handle child_in;
    Pipe in_pipe;
    if (launch.in == In::file) child_in = open_file(in_path, false);
    if (launch.in == In::pipe) {
      in_pipe = make_pipe(true);
      DWORD written = 0;
      if (!launch.input.empty()) {
        EXPECT_TRUE(WriteFile(in_pipe.write.get(), launch.input.data(),
                              static_cast<DWORD>(launch.input.size()), &written, nullptr));
      }
      in_pipe.write.reset();  // the end of the input
    }
    std::vector<Pipe> gone;
    auto output = [&](Out kind, const fs::path& path) -> Handle {
      if (kind == Out::file) return open_file(path, true);
      if (kind == Out::null) return Handle();
      Pipe pipe = make_pipe(false);
      pipe.read.reset();  // the reader has gone before anything is written
      return std::move(pipe.write);
    };
    Handle child_out = output(launch.out, out_path);
    Handle child_err;
    if (launch.err != Out::same_as_stdout) child_err = output(launch.err, err_path);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = launch.in == In::pipe ? in_pipe.read.get() : child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = launch.err == Out::same_as_stdout ? child_out.get() : child_err.get();

    const std::u16string program = windows_path(TARGETSWEEP_EXE);
    std::u16string line = u"\"" + program + u"\"";
    for (const std::string& root : launch.roots) line += u" \"" + units_of(root) + u"\"";

    Finished done;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(ts::win32_units(program), ts::win32_units(line.data()), nullptr, nullptr,
                        TRUE, 0, nullptr, nullptr, &startup, &child)) {
      ADD_FAILURE() << "cannot start the program: error " << GetLastError();
      return done;
    }
    // Only the child may hold its ends now, so that a gone reader stays gone.
    child_in.reset();
    in_pipe.read.reset();
    child_out.reset();
    child_err.reset();
    CloseHandle(child.hThread);
    if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) {
      TerminateProcess(child.hProcess, 1);
      ADD_FAILURE() << "the program did not end";
    }
    GetExitCodeProcess(child.hProcess, &done.status);
    CloseHandle(child.hProcess);
    if (launch.out == Out::file) done.out = read_file(out_path);
    if (launch.err == Out::file) done.err = read_file(err_path);
    return done;
  }

  fs::path root_;
  std::string tree_;
};

TEST_F(StreamsEndToEnd, ThePromptedRootIsTheFirstLineTrimmed) {
  for (In in : {In::file, In::pipe}) {
    SCOPED_TRACE(in == In::file ? "file" : "pipe");
    project("typed\\app");
    project("second\\app");
    Launch launch;
    launch.in = in;
    // What follows the first line feed is never used, even when it arrived with it.
    launch.input = "  " + at("typed") + "\t\r\n" + at("second") + "\n";
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.err, prompt);
    EXPECT_EQ(done.out, line_of("typed\\app"));
    EXPECT_FALSE(has_output("typed\\app"));
    EXPECT_TRUE(has_output("second\\app"));
  }
}

TEST_F(StreamsEndToEnd, InputWithoutAFinalLineFeedIsTheWholeLine) {
  project("app");
  Launch launch;
  launch.in = In::pipe;
  launch.input = at("app");
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, line_of("app"));
  EXPECT_FALSE(has_output("app"));
}

TEST_F(StreamsEndToEnd, EmptyOrAbsentInputIsAnEmptyRoot) {
  project("app");
  for (In in : {In::file, In::pipe, In::null}) {
    Launch launch;
    launch.in = in;
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.err, prompt);
    EXPECT_EQ(done.out, "");
  }
  EXPECT_TRUE(has_output("app"));
}

TEST_F(StreamsEndToEnd, InputThatIsNotUtf8EndsInTheFatalReport) {
  project("app");
  Launch launch;
  launch.input = at("app") + "\xFF\xFE\n";
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101u);
  EXPECT_EQ(done.out, "");
  EXPECT_TRUE(done.err.starts_with(prompt)) << done.err;
  EXPECT_NE(done.err.find("stream did not contain valid UTF-8"), std::string::npos) << done.err;
  EXPECT_TRUE(has_output("app"));
}

TEST_F(StreamsEndToEnd, Utf8OutputReachesAFileUnchanged) {
  const std::string name = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\xA6\x80";
  const fs::path dir = fs::path(root_ / "tree") / fs::u8path(name);
  fs::create_directories(dir / "target");
  std::ofstream(dir / "Cargo.toml") << "[package]\n";
  Launch launch;
  launch.roots = {tree_};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out, shown(tree_ + "\\" + name + "\\target") + "\n");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(StreamsEndToEnd, ALineLongerThanTheBufferIsWrittenWhole) {
  const std::u16string project_dir = long_project(6, 200);
  project("short");
  Launch launch;
  launch.roots = {tree_};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  std::string long_path(project_dir.begin(), project_dir.end());
  const std::string long_line = shown(long_path + "\\target") + "\n";
  ASSERT_GT(long_line.size(), 1024u);
  // The walk takes the last directory listed first; either order is whole lines.
  EXPECT_TRUE(done.out == long_line + line_of("short") || done.out == line_of("short") + long_line)
      << done.out.size() << " bytes: " << done.out.substr(0, 200);
  EXPECT_FALSE(exists(project_dir + u"\\target"));
  EXPECT_FALSE(has_output("short"));
}

TEST_F(StreamsEndToEnd, ALongLineIsOutBeforeItsDeletionStarts) {
  // Standard output and standard error share one file, so the order of their writes is
  // kept. The deletion fails on a file held open, and the fatal report follows the line:
  // had the line waited in the buffer, the flush after the report would put it last.
  const std::u16string project_dir = long_project(6, 200);
  const Handle held = held_file(project_dir + u"\\target\\held.o");
  Launch launch;
  launch.roots = {tree_};
  launch.err = Out::same_as_stdout;
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101u);
  const std::string shown_target =
      shown(std::string(project_dir.begin(), project_dir.end()) + "\\target");
  ASSERT_GT(shown_target.size(), 1024u);
  EXPECT_TRUE(done.out.starts_with(shown_target + "\nthread 'main' "))
      << done.out.substr(0, 100) << "...";
  EXPECT_NE(done.out.find("Failed to remove directory: " + shown_target + "\n"), std::string::npos);
  EXPECT_TRUE(exists(project_dir + u"\\target\\held.o"));
}

TEST_F(StreamsEndToEnd, AStandardOutputWhoseReaderHasGoneStopsBeforeTheDeletion) {
  project("app");
  Launch launch;
  launch.roots = {at("app")};
  launch.out = Out::gone_reader;
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101u);
  // The system's message for ERROR_NO_DATA lies between; its wording is the system's.
  const std::size_t head = done.err.find("\nfailed printing to stdout: ");
  const std::size_t tail = done.err.find(" (os error 232)\n");
  EXPECT_NE(head, std::string::npos) << done.err;
  EXPECT_NE(tail, std::string::npos) << done.err;
  EXPECT_LT(head + 28, tail) << done.err;
  EXPECT_TRUE(has_output("app"));
}

TEST_F(StreamsEndToEnd, EachMissingStreamVanishesOnItsOwn) {
  // No standard output: the line vanishes, the deletion happens.
  project("a");
  Launch no_out;
  no_out.roots = {at("a")};
  no_out.out = Out::null;
  Finished done = run(no_out);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(has_output("a"));

  // No standard error: the prompt vanishes, the typed root is swept and announced.
  project("b");
  Launch no_err;
  no_err.input = at("b") + "\n";
  no_err.err = Out::null;
  done = run(no_err);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(done.out, line_of("b"));
  EXPECT_FALSE(has_output("b"));
}

}  // namespace

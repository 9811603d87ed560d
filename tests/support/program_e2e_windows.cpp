// The process side of support/program_windows.h, for the cross build only.
#include <cstdint>
#include <fstream>

#include "support/program_windows.h"

namespace ts::test {

namespace {

namespace fs = std::filesystem;

// Makes C:\t into \\?\C:\t, which turns off Win32 path normalisation: a trailing dot or space
// survives and the usual length limit does not apply. The path must therefore already be absolute
// and use backslashes.
std::u16string extended(const std::u16string& path) { return u"\\\\?\\" + path; }

// Removes a tree of plain files and directories, however long its paths, read-only files
// included (path is in the extended-length form). A link or junction is removed as itself.
void remove_tree(const std::u16string& path) {
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW(win32_units(path + u"\\*"), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::u16string name(program_units(found.cFileName));
      // Following these entries would recurse into the same directory or climb out of the tree.
      if (name == u"." || name == u"..") continue;
      const std::u16string child = path + u"\\" + name;
      const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      // Descending through a directory link would delete what it points to, perhaps outside the
      // tree; RemoveDirectoryW takes away only the link.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && link) {
        RemoveDirectoryW(win32_units(child));
      } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(child);
      } else if (!DeleteFileW(win32_units(child))) {
        // DeleteFileW refuses a read-only file, so the attribute is cleared before a second try.
        SetFileAttributesW(win32_units(child), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(win32_units(child));
      }
    } while (FindNextFileW(find, &found));
    // The search handle has to be closed first, as the directory cannot go away while it is open.
    FindClose(find);
  }
  RemoveDirectoryW(win32_units(path));
}

}  // namespace

// Both ends start out not inheritable and only the child's end is made so. If the child also
// inherited the test's write end, its reads would never reach end of file.
Pipe make_pipe(bool child_reads) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0)) << GetLastError();
  Pipe pipe{Handle(r), Handle(w)};
  const HANDLE child_end = child_reads ? r : w;
  EXPECT_TRUE(SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  return pipe;
}

Handle open_for_child(const fs::path& path, bool output) {
  SECURITY_ATTRIBUTES inherit = {};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  // Output files are created or emptied, while input files must exist. The handle is inheritable
  // through the security attributes, and the sharing flags let the test open the file again
  // meanwhile.
  return Handle(CreateFileW(win32_units(path.u16string()), output ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                            output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
}

Child::Child(std::string_view what, const std::u16string& program, std::u16string line,
             const std::optional<StdHandles>& handles, const std::u16string& current_dir) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (handles) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles->in;
    startup.hStdOutput = handles->out;
    startup.hStdError = handles->err;
  }
  PROCESS_INFORMATION child = {};
  // CreateProcessW may write into the command line, which is why it is a copy. Under
  // Wine, a start has once been seen to fail with ERROR_INTERNAL_ERROR while many tests
  // started programs at once; nothing was started then, so a second try is safe.
  const std::u16string original_line = line;
  bool started = false;
  for (int attempt = 1; attempt <= 2 && !started; ++attempt) {
    // The failed attempt may have altered the buffer, so each one starts from the untouched copy.
    line = original_line;
    started = CreateProcessW(win32_units(program), win32_units(line.data()), nullptr, nullptr,
                             handles ? TRUE : FALSE, 0, nullptr,
                             current_dir.empty() ? nullptr : win32_units(current_dir), &startup,
                             &child) != FALSE;
    // Any other error is final; leaving at once also keeps its code for the message below.
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) {
    ADD_FAILURE() << "cannot start " << what << ": error " << GetLastError();
    return;
  }
  // Closing the thread's handle does not affect the running thread; only the process handle is
  // needed, for wait().
  CloseHandle(child.hThread);
  process_ = Handle(child.hProcess);
}

// Gives the exit code, or nothing if the program never started or had to be ended after 60000 ms,
// that is one minute.
std::optional<DWORD> Child::wait() {
  if (!started()) return std::nullopt;
  std::optional<DWORD> status;
  if (WaitForSingleObject(process_.get(), 60000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(process_.get(), &code)) status = code;
  } else {
    // A program left running could keep files open in the test's directory and so hinder its
    // removal.
    TerminateProcess(process_.get(), 1);
    ADD_FAILURE() << "the program did not end";
  }
  process_.reset();
  return status;
}

void ProgramTest::SetUp() {
  const auto stamp = static_cast<std::uint64_t>(GetTickCount64());
  const std::string suite =
      testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  // Suite, process ID and tick count keep test processes running side by side apart: suite S in
  // process 1234 at tick 5000 gets ts-S-1234-5000.
  root_ = fs::temp_directory_path() / ("ts-" + suite + "-" + std::to_string(GetCurrentProcessId()) +
                                       "-" + std::to_string(stamp));
  fs::create_directories(root_ / "io");
  // The tree is a sibling of io, so the captured output files never lie inside what the program is
  // given to sweep.
  fs::create_directories(root_ / "tree");
  tree_ = (root_ / "tree").string();
  for (char c : tree_) {
    // shown() and the expectations of the tests rely on it.
    ASSERT_TRUE(c >= ' ' && c <= '~' && c != '"' && c != '\'') << tree_;
  }
}

void ProgramTest::TearDown() {
  const std::u16string root = root_.u16string();
  // remove_tree reports no failures itself; the check after it finds whatever could not be
  // deleted.
  remove_tree(extended(root));
  EXPECT_FALSE(exists(root)) << "the test's directory was left behind";
}

Finished ProgramTest::run_program(const std::vector<std::string>& roots,
                                  const std::u16string& current_dir) const {
  const std::filesystem::path out_path = root_ / "io" / "stdout";
  const std::filesystem::path err_path = root_ / "io" / "stderr";
  // Output goes to files rather than pipes, so the program cannot block on a full pipe and the
  // test can wait for its end before reading.
  Handle out = open_for_child(out_path, true);
  Handle err = open_for_child(err_path, true);
  StdHandles handles;
  handles.out = out.get();
  handles.err = err.get();
  const std::u16string program = windows_path(TARGETSWEEP_EXE);
  Child child("the program", program, command_line(program, roots), handles, current_dir);
  // The child has its own inherited copies by now, so the test's can be closed.
  out.reset();
  err.reset();
  Finished done;
  // Without an exit code, the status keeps the default that Finished gives it.
  done.status = child.wait().value_or(done.status);
  done.out = read_file(out_path);
  done.err = read_file(err_path);
  return done;
}

void ProgramTest::project(std::string_view rel) {
  const fs::path dir = fs::path(at(rel));
  fs::create_directories(dir / "target" / "debug");
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // program looks at it.
  std::ofstream(dir / "Cargo.toml") << "[package]\n";
  std::ofstream(dir / "target" / "debug" / "app.o") << "output";
}

bool ProgramTest::has_output(std::string_view rel) const {
  return fs::exists(fs::path(at(rel)) / "target");
}

std::string ProgramTest::line_of(std::string_view rel) const {
  return shown(at(std::string(rel) + "\\target")) + "\n";
}

void ProgramTest::make_dir(const std::u16string& path) {
  // CreateDirectoryW makes one level only and fails on an existing directory, so parents come
  // first and each directory is made once.
  EXPECT_TRUE(CreateDirectoryW(win32_units(extended(path)), nullptr)) << GetLastError();
}

void ProgramTest::make_file(const std::u16string& path, DWORD attributes) {
  const Handle file(CreateFileW(win32_units(extended(path)), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                attributes, nullptr));
  EXPECT_NE(file.get(), nullptr) << GetLastError();
}

// Going through extended() keeps "proj." from being answered for by its neighbour "proj".
bool ProgramTest::exists(const std::u16string& path) {
  return GetFileAttributesW(win32_units(extended(path))) != INVALID_FILE_ATTRIBUTES;
}

Handle ProgramTest::held_file(const std::u16string& path) {
  // Sharing is for reading only, without FILE_SHARE_DELETE, so the file cannot be deleted or
  // renamed while the returned handle is open.
  Handle held(CreateFileW(win32_units(extended(path)), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_NE(held.get(), nullptr) << GetLastError();
  return held;
}

std::u16string ProgramTest::long_dir(std::size_t depth, std::size_t name_length) const {
  std::u16string dir = units_of(tree_);
  for (std::size_t i = 0; i < depth; ++i) {
    // Each level has its own letter: depth 3 and length 2 give \aa\bb\cc below the tree. Up to a
    // depth of 26 the names stay within a to z.
    dir += u"\\" + std::u16string(name_length, static_cast<char16_t>(u'a' + i));
    make_dir(dir);
  }
  return dir;
}

}  // namespace ts::test

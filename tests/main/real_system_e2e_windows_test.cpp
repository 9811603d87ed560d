// The built program on what only a real Windows offers: junctions and directory links,
// POSIX deletion on NTFS while another process holds a file, entries whose deletion is
// pending, read-only files under POSIX deletion, and a real console behind a pseudo
// console. Each test asks the system first whether it offers what the test needs, and
// skips with the reason where it does not, as under Wine; on a real Windows on NTFS they
// all run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/program_windows.h"
#include "sweep/windows/win32.h"

namespace ts::test {
namespace {

namespace fs = std::filesystem;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD fsctl_set_reparse_point = 0x000900A4;  // FSCTL_SET_REPARSE_POINT

std::u16string extended(const std::u16string& path) { return u"\\\\?\\" + path; }

// A junction at link (a new directory) to the directory target, both absolute paths;
// false where the system cannot make one.
bool make_junction(const std::u16string& link, const std::u16string& target) {
  if (!CreateDirectoryW(win32_units(extended(link)), nullptr)) return false;
  const Handle dir(CreateFileW(win32_units(extended(link)), GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (dir.get() == nullptr) return false;
  // The mount point's reparse data: tag, data length, a reserved word, then the offsets
  // and lengths of the substitute and print names, and the names themselves.
  const std::u16string substitute = u"\\??\\" + target;
  const std::u16string& print = target;
  const auto substitute_bytes = static_cast<USHORT>(substitute.size() * 2);
  const auto print_bytes = static_cast<USHORT>(print.size() * 2);
  const USHORT names_bytes = static_cast<USHORT>(substitute_bytes + 2 + print_bytes + 2);
  std::vector<unsigned char> data(8 + 8 + names_bytes, 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const USHORT data_length = static_cast<USHORT>(8 + names_bytes);
  const USHORT fields[] = {0, substitute_bytes, static_cast<USHORT>(substitute_bytes + 2),
                           print_bytes};
  std::memcpy(data.data(), &tag, 4);
  std::memcpy(data.data() + 4, &data_length, 2);
  std::memcpy(data.data() + 8, fields, sizeof fields);
  std::memcpy(data.data() + 16, substitute.data(), substitute_bytes);
  std::memcpy(data.data() + 16 + substitute_bytes + 2, print.data(), print_bytes);
  DWORD returned = 0;
  if (!DeviceIoControl(dir.get(), fsctl_set_reparse_point, data.data(),
                       static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr)) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(win32_units(extended(link)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A symbolic link to a directory; false where the system cannot make one (without the
// privilege or developer mode, or without links at all).
bool make_dir_link(const std::u16string& link, const std::u16string& target) {
  if (!CreateSymbolicLinkW(
          win32_units(extended(link)), win32_units(target),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(win32_units(extended(link)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Text as a console shows it, without its control sequences (CSI and OSC) and carriage
// returns.
std::string without_control_sequences(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
    } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == ']') {
      i += 2;
      while (i < text.size() && text[i] != '\a') ++i;
    } else if (c != '\r') {
      plain.push_back(c);
    }
  }
  return plain;
}

class RealSystem : public ProgramTest {
 public:
  // For the helpers of several tests.
  void project_at(std::string_view rel) { project(rel); }
  void make_dir_at(std::string_view rel) { make_dir(at16(rel)); }
  void make_file_at(std::string_view rel) { make_file(at16(rel)); }
  bool exists_at(std::string_view rel) const { return exists(at16(rel)); }
  bool has_output_at(std::string_view rel) const { return has_output(rel); }
  std::string line_of_at(std::string_view rel) const { return line_of(rel); }
  std::string at_of(std::string_view rel) const { return at(rel); }
  std::u16string at16_of(std::string_view rel) const { return at16(rel); }
  const std::string& tree_root() const { return tree_; }

  Finished run(const std::vector<std::string>& roots) {
    return run_program(roots);
  }

 protected:
  // Whether this volume deletes with POSIX semantics that let a read-only file go, as
  // NTFS does: a read-only probe file is deleted so.
  bool posix_deletion_ignores_read_only() const {
    const std::u16string probe = units_of((root_ / "io" / "probe").string());
    make_file(probe, FILE_ATTRIBUTE_READONLY);
    const Handle file(CreateFileW(win32_units(probe), DELETE, share_all, nullptr, OPEN_EXISTING,
                                  0, nullptr));
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    return SetFileInformationByHandle(file.get(), FileDispositionInfoEx, &info, sizeof info);
  }

  // Whether an open of a file whose classic deletion waits for another handle is refused,
  // as Windows refuses it (Wine opens such a file as if nothing were pending).
  bool reports_pending_deletes() const {
    const std::u16string probe = units_of((root_ / "io" / "pending-probe").string());
    make_file(probe);
    const Handle holder = pending_delete(probe);
    const Handle again(CreateFileW(win32_units(probe), GENERIC_READ, share_all, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    return again.get() == nullptr && GetLastError() == ERROR_ACCESS_DENIED;
  }

  // An open of path that has set its classic deletion, which waits for the handle's close.
  static Handle pending_delete(const std::u16string& path) {
    Handle handle(CreateFileW(win32_units(extended(path)), DELETE | GENERIC_READ, share_all,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    EXPECT_TRUE(SetFileInformationByHandle(handle.get(), FileDispositionInfo, &classic,
                                           sizeof classic))
        << GetLastError();
    return handle;
  }
};

// Links inside a target are deleted as links, a target that is itself a link is no
// target, and a link elsewhere in the tree is never entered: what the links lead to stays.
// make_link makes one kind of link, or says that the system cannot.
void expect_links_never_entered(RealSystem& test,
                                bool (*make_link)(const std::u16string&, const std::u16string&),
                                const char* cannot) {
  test.project_at("outside\\behind");
  test.make_file_at("outside\\keep");
  test.project_at("tree\\inside");
  test.make_dir_at("tree\\linked");
  test.make_file_at("tree\\linked\\Cargo.toml");
  const bool made =
      make_link(test.at16_of("tree\\inside\\target\\link"), test.at16_of("outside")) &&
      make_link(test.at16_of("tree\\linked\\target"), test.at16_of("outside")) &&
      make_link(test.at16_of("tree\\elsewhere"), test.at16_of("outside"));
  if (!made) GTEST_SKIP() << cannot;
  const Finished done = test.run({test.at_of("tree")});
  EXPECT_EQ(done.status, 0u) << done.err;
  EXPECT_EQ(done.out, test.line_of_at("tree\\inside"));
  EXPECT_EQ(done.err, "");
  EXPECT_FALSE(test.has_output_at("tree\\inside"));
  EXPECT_TRUE(test.exists_at("tree\\linked\\target"));
  EXPECT_TRUE(test.exists_at("tree\\elsewhere"));
  EXPECT_TRUE(test.exists_at("outside\\keep"));
  EXPECT_TRUE(test.has_output_at("outside\\behind"));
}

TEST_F(RealSystem, JunctionsAreNeverEntered) {
  expect_links_never_entered(*this, &make_junction, "this system cannot make junctions");
}

TEST_F(RealSystem, DirectoryLinksAreNeverEntered) {
  expect_links_never_entered(*this, &make_dir_link,
                             "this system cannot make directory links here (they need links "
                             "on the volume, and the privilege or developer mode)");
}

// On NTFS a POSIX deletion takes the name at once, though another process holds the file
// open with delete sharing; that process keeps its file, read-only attribute included:
// POSIX deletion never needs to clear it.
TEST_F(RealSystem, PosixDeletionWhileAnotherProcessHoldsTheFile) {
  if (!posix_deletion_ignores_read_only()) {
    GTEST_SKIP() << "this volume has no POSIX deletion that ignores the read-only attribute";
  }
  project("p");
  const std::u16string held = at16("p\\target\\debug\\held.exe");
  make_file(held, FILE_ATTRIBUTE_READONLY);
  const Handle holder(CreateFileW(win32_units(extended(held)), GENERIC_READ | FILE_READ_ATTRIBUTES,
                                  share_all, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(holder.get(), nullptr) << GetLastError();
  const Finished done = run({at("p")});
  EXPECT_EQ(done.status, 0u) << done.err;
  EXPECT_EQ(done.out, line_of("p"));
  EXPECT_FALSE(has_output("p"));
  FILE_BASIC_INFO basic{};
  ASSERT_TRUE(GetFileInformationByHandleEx(holder.get(), FileBasicInfo, &basic, sizeof basic));
  EXPECT_NE(basic.FileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
}

// An entry whose deletion another process has set waits for that process: one that lets
// go within about two seconds gets the target deleted; one that does not stops the run,
// and the report names the pending entry.
TEST_F(RealSystem, PendingDeletesAreWaitedFor) {
  if (!reports_pending_deletes()) {
    GTEST_SKIP() << "this system does not report pending deletes";
  }
  project("a\\p");
  const std::u16string soon = at16("a\\p\\target\\debug\\soon.o");
  make_file(soon);
  Handle releasing = pending_delete(soon);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    releasing.reset();
  });
  const Finished first = run({at("a")});
  release.join();
  EXPECT_EQ(first.status, 0u) << first.err;
  EXPECT_FALSE(has_output("a\\p"));

  project("b\\q");
  const std::string never = "b\\q\\target\\debug\\never.o";
  make_file(at16(never));
  const Handle holding = pending_delete(at16(never));
  const Finished second = run({at("b")});
  EXPECT_EQ(second.status, 101u);
  EXPECT_NE(second.err.find(") at " + shown(at(never)) + "\n"), std::string::npos) << second.err;
}

// A directory in a target is the current directory of another process, which Windows
// holds open without delete sharing, as a shell left in target\debug holds it. That
// process (the program itself, waiting at its prompt) ends 600 ms later: the run waits
// for the directory as for a held file, then empties and deletes it.
TEST_F(RealSystem, DirectoryHeldByAnotherProcessIsWaitedFor) {
  project("p");
  const std::u16string deps = at16("p\\target\\debug\\deps");
  make_dir(deps);
  make_file(deps + u"\\app.d");
  Pipe input = make_pipe(true);
  Pipe prompt = make_pipe(false);
  const std::u16string program = windows_path(TARGETSWEEP_EXE);
  Child holder("the process in the directory", program, command_line(program, {}),
               StdHandles{input.read.get(), nullptr, prompt.write.get()}, deps);
  ASSERT_TRUE(holder.started());
  input.read.reset();
  prompt.write.reset();
  // Once it prompts, the process has long made the directory its current one.
  std::string shown_prompt;
  char buffer[64];
  DWORD got = 0;
  while (shown_prompt.size() < 16 &&
         ReadFile(prompt.read.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    shown_prompt.append(buffer, got);
  }
  ASSERT_EQ(shown_prompt, "Enter the path: ");
  const Handle probe(CreateFileW(win32_units(extended(deps)), DELETE, share_all, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const bool held = probe.get() == nullptr && GetLastError() == ERROR_SHARING_VIOLATION;
  if (!held) {
    input.write.reset();
    holder.wait();
    GTEST_SKIP() << "this system does not hold a process's current directory open against "
                    "deletion";
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    input.write.reset();  // the prompt reads the end of its input, and the process ends
  });
  const Finished done = run({at("p")});
  release.join();
  EXPECT_EQ(holder.wait(), std::optional<DWORD>(0));
  EXPECT_EQ(done.status, 0u) << done.err;
  EXPECT_EQ(done.out, line_of("p"));
  EXPECT_FALSE(has_output("p"));
}

// A pseudo console with a program started on it. What the console shows is read as it
// comes, so that the console never blocks; shown() gives it without control sequences
// once the console is closed.
class PseudoConsole {
 public:
  using CreateFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
  using CloseFn = void(WINAPI*)(HPCON);

  // Empty when the console was made; else why not.
  std::string make() {
    const HMODULE kernel = GetModuleHandleW(win32_units(u"kernel32.dll"));
    const auto create = reinterpret_cast<CreateFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "CreatePseudoConsole")));
    close_ = reinterpret_cast<CloseFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "ClosePseudoConsole")));
    if (create == nullptr || close_ == nullptr) return "this system has no pseudo consoles";
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, nullptr, 0)) return "no pipe";
    typing_ = Handle(in_write);
    if (!CreatePipe(&out_read, &out_write, nullptr, 0)) {
      CloseHandle(in_read);
      return "no pipe";
    }
    showing_ = Handle(out_read);
    // Wide enough that no announced line wraps.
    const HRESULT made = create(COORD{1000, 50}, in_read, out_write, 0, &console_);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (FAILED(made)) {
      console_ = nullptr;
      return "this system cannot make a pseudo console";
    }
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(showing_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        const std::lock_guard<std::mutex> held(lock_);
        raw_.append(buffer, got);
      }
    });
    return {};
  }

  ~PseudoConsole() { close(); }

  // Starts program with the whole command line, suspended, on the console.
  bool start(const std::u16string& program, std::u16string line, PROCESS_INFORMATION& child) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    bool started = false;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_,
                                  sizeof console_, nullptr, nullptr)) {
      STARTUPINFOEXW startup{};
      startup.StartupInfo.cb = sizeof startup;
      startup.lpAttributeList = list;
      started = CreateProcessW(win32_units(program), win32_units(line.data()), nullptr, nullptr,
                               FALSE, EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                               nullptr, &startup.StartupInfo, &child) != FALSE;
    }
    DeleteProcThreadAttributeList(list);
    return started;
  }

  // Whether the console has shown text, waiting up to a minute for it.
  bool wait_for(std::string_view text) {
    for (int waited = 0; waited < 600; ++waited) {
      {
        const std::lock_guard<std::mutex> held(lock_);
        if (without_control_sequences(raw_).find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool type(std::string_view keys) {
    DWORD written = 0;
    return WriteFile(typing_.get(), keys.data(), static_cast<DWORD>(keys.size()), &written,
                     nullptr) &&
           written == keys.size();
  }

  // Closing the console ends its output, and with it the reader.
  void close() {
    if (console_ != nullptr) {
      close_(console_);
      console_ = nullptr;
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string shown() {
    const std::lock_guard<std::mutex> held(lock_);
    return without_control_sequences(raw_);
  }

 private:
  CloseFn close_ = nullptr;
  HPCON console_ = nullptr;
  Handle typing_;
  Handle showing_;
  std::thread reader_;
  std::mutex lock_;
  std::string raw_;
};

// Whether a program's console output reaches a pseudo console here: a command
// interpreter's echo is looked for on one.
bool pseudo_consoles_carry_output() {
  PseudoConsole console;
  if (!console.make().empty()) return false;
  std::u16string system(MAX_PATH, u'\0');
  const UINT length = GetSystemDirectoryW(win32_units(system.data()), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  system.resize(length);
  const std::u16string shell = system + u"\\cmd.exe";
  PROCESS_INFORMATION child{};
  if (!console.start(shell, u"cmd.exe /c echo pseudo-console-probe", child)) return false;
  const Handle process(child.hProcess);
  const Handle thread(child.hThread);
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), 30000);
  console.close();
  return console.shown().find("pseudo-console-probe") != std::string::npos;
}

// What a run of the program on a pseudo console showed, or why it could not run.
struct ConsoleRun {
  std::string skipped;  // why the run could not be made; empty when it was
  bool ended = false;
  DWORD status = 0xFFFFFFFF;
  std::string shown;
};

// Runs the program without roots on a pseudo console and types typed_root at the prompt.
// With leave_raw, the console is first left without line input, echo and Ctrl-C handling,
// as an earlier program may leave it: this process attaches to the console for that,
// which it only does while its own output goes elsewhere (as under ctest).
ConsoleRun run_on_pseudo_console(const std::string& typed_root, bool leave_raw) {
  ConsoleRun result;
  DWORD mode = 0;
  if (leave_raw && (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                    GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))) {
    result.skipped = "this test's own output is a console, which it cannot leave for a moment";
    return result;
  }
  if (!pseudo_consoles_carry_output()) {
    result.skipped = "a program's console output does not reach a pseudo console here";
    return result;
  }
  PseudoConsole console;
  result.skipped = console.make();
  if (!result.skipped.empty()) return result;
  const std::u16string program = windows_path(TARGETSWEEP_EXE);
  PROCESS_INFORMATION child{};
  if (!console.start(program, command_line(program, {}), child)) {
    ADD_FAILURE() << "cannot start the program on a pseudo console: " << GetLastError();
    return result;
  }
  const Handle process(child.hProcess);
  const Handle thread(child.hThread);
  if (leave_raw) {
    bool mode_left = false;
    FreeConsole();
    if (AttachConsole(child.dwProcessId)) {
      const Handle input(CreateFileW(win32_units(u"CONIN$"), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr));
      mode_left = input.get() != nullptr && SetConsoleMode(input.get(), ENABLE_WINDOW_INPUT);
      FreeConsole();
    }
    // Back to the console this process had, so that later children share it.
    AttachConsole(ATTACH_PARENT_PROCESS);
    if (!mode_left) {
      TerminateProcess(process.get(), 1);
      result.skipped = "this system cannot set the mode of another process's console";
      return result;
    }
  }
  ResumeThread(thread.get());
  EXPECT_TRUE(console.wait_for("Enter the path: ")) << console.shown();
  EXPECT_TRUE(console.type(typed_root + "\r"));
  result.ended = WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0;
  if (!result.ended) TerminateProcess(process.get(), 1);
  GetExitCodeProcess(process.get(), &result.status);
  console.close();
  result.shown = console.shown();
  return result;
}

void expect_prompt_answered(RealSystem& test, bool leave_raw) {
  test.project_at("p");
  const ConsoleRun run = run_on_pseudo_console(test.tree_root(), leave_raw);
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  ASSERT_TRUE(run.ended) << "the program did not end: " << run.shown;
  EXPECT_EQ(run.status, 0u) << run.shown;
  EXPECT_NE(run.shown.find("Enter the path: "), std::string::npos) << run.shown;
  EXPECT_NE(run.shown.find(test.line_of_at("p")), std::string::npos) << run.shown;
  EXPECT_FALSE(test.has_output_at("p"));
}

// The prompt and the announced line on a real console, reached through a pseudo console,
// and the typed line read from it.
TEST_F(RealSystem, PromptOnARealConsole) { expect_prompt_answered(*this, false); }

// The same on a console left without line input: the program still reads a whole line.
TEST_F(RealSystem, PromptOnAConsoleLeftWithoutLineInput) { expect_prompt_answered(*this, true); }

}  // namespace
}  // namespace ts::test

#include "support/program_run_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ts::test {

namespace {

constexpr auto patience = std::chrono::seconds(60);

// A pipe of one page, filled with NUL bytes; gives its write end and keeps its read end
// in reader.
int full_pipe(int& reader) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  reader = ends[0];
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  const int flags = ::fcntl(ends[1], F_GETFL);
  ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
  const std::string page(4096, '\0');
  while (::write(ends[1], page.data(), page.size()) > 0) {
  }
  ::fcntl(ends[1], F_SETFL, flags);
  return ends[1];
}

// Whether the process waits inside a write to its standard output.
bool waits_to_write_stdout(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fd;
  return static_cast<bool>(in >> number >> fd) && number == std::to_string(SYS_write) &&
         fd == "0x1";
}

std::string read_file_from_start(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

}  // namespace

ProgramRun::ProgramRun(const std::vector<std::string>& args, bool held) : held_(held) {
  int out_write = -1;
  if (held) {
    out_write = full_pipe(out_);
  } else {
    out_write = out_ = ::memfd_create("stdout", MFD_CLOEXEC);
  }
  err_ = ::memfd_create("stderr", MFD_CLOEXEC);
  if (out_write < 0 || err_ < 0) {
    ADD_FAILURE() << "no output for the program: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> argv_text = {TARGETSWEEP_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_, STDERR_FILENO);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (held) ::close(out_write);
  if (spawned != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
  }
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool ProgramRun::wait_until_held() {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (started() && held_ && std::chrono::steady_clock::now() < deadline) {
    if (waits_to_write_stdout(pid_)) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return false;  // it ended first
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

void ProgramRun::release() {
  if (!held_) return;
  // Taking the filler out leaves room for the program's lines.
  char filler[4096];
  for (size_t taken = 0; taken < sizeof filler;) {
    const ssize_t got = ::read(out_, filler, sizeof filler - taken);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    taken += static_cast<size_t>(got);
  }
}

ProgramRun::Ended ProgramRun::wait() {
  Ended ended;
  if (!started()) return ended;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  if (held_) {
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable = {out_, POLLIN, 0};
      if (::poll(&readable, 1, 100) == 0) continue;
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      ended.out.append(buffer, static_cast<size_t>(got));
    }
    // Filler the program did not let be read yet, if it was never released.
    const size_t text = ended.out.find_first_not_of('\0');
    ended.out.erase(0, text == std::string::npos ? ended.out.size() : text);
  }
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << "the program did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pid_ = -1;
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  if (!held_) ended.out = read_file_from_start(out_);
  ended.err = read_file_from_start(err_);
  return ended;
}

}  // namespace ts::test

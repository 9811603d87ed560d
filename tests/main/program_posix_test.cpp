// The built program run as a user runs it: real trees, real descriptors, exit statuses.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/project_chain_posix.h"
#include "support/random_tree_posix.h"
#include "support/temp_tree.h"

extern char** environ;

namespace ts {
namespace {

namespace fs = std::filesystem;

constexpr const char* program = TARGETSWEEP_EXE;
constexpr const char* prompt = "Enter the path: ";
constexpr const char* unhandled = "an operation failed and its failure was not handled: ";
constexpr const char* note =
    "note: set `TARGETSWEEP_BACKTRACE=1` in the environment to see a stack trace";

// held_pipe: a pipe of one page, full before the program starts, so that the program
// waits at its first line until the test has done what it does then and reads on.
enum class Out { file, closed, dev_full, gone_reader, held_pipe };

struct Launch {
  std::vector<std::string> args;  // after the program's name
  std::string input;              // the whole of standard input, from a file
  bool stdin_closed = false;
  std::optional<std::string> stdin_from;  // a path to open instead of the input file
  Out out = Out::file;
  Out err = Out::file;
  std::vector<std::string> env;  // NAME=value, added to the environment
  std::string cwd;               // empty: the test's own
  rlim_t address_space = 0;      // 0: no limit
  rlim_t open_files = 0;         // 0: the test's own limit
  int processors = 0;            // 0: the test's own; else the first so many it may use
  // With Out::held_pipe: run while the program waits to write its first line.
  std::function<void()> while_held;
};

struct Finished {
  int status = -1;  // exit status, or -1 when a signal ended the process
  int signal = 0;
  std::string out;
  std::string err;
  off_t stdin_offset = -1;  // how far the process moved the shared stdin offset
  bool held = false;        // with Out::held_pipe: it was seen waiting to write
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool set_immutable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags |= FS_IMMUTABLE_FL;
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

class Program : public testing::Test {
 protected:
  void SetUp() override { temp_.add({"io/", "tree/"}); }

  // A path in the tree the runs work on; the run's own files are kept beside it.
  std::string at(const std::string& rel) const { return temp_.path("tree/" + rel); }
  std::string io(const std::string& name) const { return temp_.path("io/" + name); }
  bool exists(const std::string& rel) const {
    return fs::exists(fs::symlink_status(at(rel)));
  }
  // A Cargo project with some build output.
  void project(const std::string& rel) {
    const std::string manifest = "tree/" + rel + "/Cargo.toml";
    const std::string output = "tree/" + rel + "/target/debug/app.o";
    temp_.add({manifest, output});
  }
  // The announced line of a project's build-output directory.
  std::string line(const std::string& rel) const { return "\"" + at(rel + "/target") + "\"\n"; }

  // The tree's removal clears the flag again.
  bool make_immutable(const std::string& rel) { return set_immutable(at(rel)); }

  Finished run(const Launch& launch) {
    Finished done;
    const std::string in_path = io("stdin");
    const std::string out_path = io("stdout");
    const std::string err_path = io("stderr");
    std::ofstream(in_path, std::ios::binary) << launch.input;

    int in_fd = -1;
    if (!launch.stdin_closed) {
      in_fd = open(launch.stdin_from ? launch.stdin_from->c_str() : in_path.c_str(), O_RDONLY);
      EXPECT_GE(in_fd, 0);
    }
    int held_reader = -1;
    const int out_fd = launch.out == Out::held_pipe ? full_pipe(held_reader)
                                                    : open_output(launch.out, out_path);
    const int err_fd = open_output(launch.err, err_path);

    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("TARGETSWEEP_BACKTRACE=")) continue;
      env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
      // Only calls that are safe between fork and exec.
      place(in_fd, STDIN_FILENO);
      place(out_fd, STDOUT_FILENO);
      place(err_fd, STDERR_FILENO);
      if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
      if (launch.address_space != 0) {
        const rlimit limit = {launch.address_space, launch.address_space};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
      }
      if (launch.processors != 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
        cpu_set_t first;
        CPU_ZERO(&first);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < launch.processors; ++cpu) {
          if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &first);
            ++taken;
          }
        }
        if (sched_setaffinity(0, sizeof first, &first) != 0) _exit(126);
      }
      if (launch.open_files != 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = launch.open_files;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      // The program must survive a gone reader by itself, not by an inherited setting.
      signal(SIGPIPE, SIG_DFL);
      execve(program, argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);

    int wait_status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string piped;
    if (held_reader >= 0) {
      close(out_fd);
      // Only the program holds the pipe now: it is read to its end once the test has done
      // its part, while the program runs on.
      while (!(done.held = waits_to_write_stdout(pid))) {
        if (waitpid(pid, &wait_status, WNOHANG) != 0) {
          ended = true;
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (done.held && launch.while_held) launch.while_held();
      char buffer[4096];
      for (;;) {
        pollfd readable = {held_reader, POLLIN, 0};
        if (poll(&readable, 1, 100) == 0) {
          if (std::chrono::steady_clock::now() > deadline) break;
          continue;
        }
        const ssize_t got = read(held_reader, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
        if (got > 0) piped.append(buffer, static_cast<size_t>(got));
      }
      close(held_reader);
      const size_t filler = piped.find_first_not_of('\0');
      done.out = piped.substr(filler == std::string::npos ? piped.size() : filler);
    }
    while (!ended && waitpid(pid, &wait_status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
        ADD_FAILURE() << "the program did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wait_status)) done.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) done.signal = WTERMSIG(wait_status);

    if (in_fd >= 0) {
      done.stdin_offset = lseek(in_fd, 0, SEEK_CUR);
      close(in_fd);
    }
    for (int fd : {held_reader >= 0 ? -1 : out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
    if (launch.out == Out::file) done.out = read_file(out_path);
    if (launch.err == Out::file) done.err = read_file(err_path);
    return done;
  }

  test::TempTree temp_;

 private:
  static int open_output(Out kind, const std::string& path) {
    switch (kind) {
      case Out::file:
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      case Out::dev_full:
        return open("/dev/full", O_WRONLY);
      case Out::gone_reader: {
        int ends[2];
        if (pipe(ends) != 0) return -1;
        close(ends[0]);
        return ends[1];
      }
      case Out::closed:
      case Out::held_pipe:  // made by full_pipe
        break;
    }
    return -1;
  }

  // A pipe of one page, filled with NUL bytes; gives its write end and keeps its read end
  // in reader.
  static int full_pipe(int& reader) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    reader = ends[0];
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    const int flags = fcntl(ends[1], F_GETFL);
    fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string page(4096, '\0');
    while (write(ends[1], page.data(), page.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, flags);
    return ends[1];
  }

  // Whether the process waits inside a write to its standard output.
  static bool waits_to_write_stdout(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    return static_cast<bool>(in >> number >> fd) && number == std::to_string(SYS_write) &&
           fd == "0x1";
  }

  // In the child: fd becomes the standard descriptor, or it is closed when fd is -1.
  static void place(int fd, int standard) {
    if (fd < 0) {
      close(standard);
    } else if (fd != standard) {
      dup2(fd, standard);
    }
  }

  std::vector<std::string> immutable_;
};

// The report's first line names the thread and a place in the tree's own sources.
void expect_place_line(const std::string& first) {
  static const std::regex shape("thread 'main' stopped at (src/main/[a-z_]+\\.cpp):(\\d+):(\\d+):");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  std::ifstream source(std::string(TARGETSWEEP_SOURCE_DIR) + "/" + m[1].str());
  ASSERT_TRUE(source) << m[1];
  std::string text;
  for (int n = std::stoi(m[2]); n > 0; --n) std::getline(source, text);
  EXPECT_NE(text.find("fatal_stop("), std::string::npos) << "line: " << text;
  EXPECT_LE(std::stoul(m[3]), text.size());
}

TEST_F(Program, PromptedRootIsTrimmedAndSwept) {
  project("w/app");
  project("w/lib");
  Launch launch;
  launch.input = "  " + at("w") + "\t\r\nignored\n";
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, prompt);
  // The listing's order decides which project comes first.
  EXPECT_TRUE(done.out == line("w/app") + line("w/lib") ||
              done.out == line("w/lib") + line("w/app"))
      << done.out;
  EXPECT_FALSE(exists("w/app/target"));
  EXPECT_FALSE(exists("w/lib/target"));
  EXPECT_TRUE(exists("w/app/Cargo.toml"));
}

TEST_F(Program, PromptedLineWithoutARootSweepsNothing) {
  // An empty root must not fall back to the working directory, nor keep its blanks: both
  // of these hold a project the run would delete.
  project("cwd");
  project("cwd/   ");
  struct Row {
    const char* name;
    std::string input;
    bool closed;
  };
  const Row rows[] = {
      {"end of input at once", "", false},
      {"empty line", "\n", false},
      {"spaces", "   \n", false},
      {"spaces without a line feed", "   ", false},
      {"blanks and CR LF", " \t \r\n", false},
      {"stdin closed", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Launch launch;
    launch.input = row.input;
    launch.stdin_closed = row.closed;
    launch.cwd = at("cwd");
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, prompt);
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(exists("cwd/target"));
    EXPECT_TRUE(exists("cwd/   /target"));
  }
}

TEST_F(Program, ArgumentsMeanNoPromptAndStdinIsNeverRead) {
  project("cwd");
  project("typed");
  project("given");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Row rows[] = {
      {"one empty argument", {""}, ""},
      {"one root", {at("given")}, line("given")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Launch launch;
    launch.args = row.args;
    launch.input = at("typed") + "\n";
    launch.cwd = at("cwd");
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.out, row.out);
    EXPECT_EQ(done.stdin_offset, 0);
    EXPECT_TRUE(exists("typed/target"));
    EXPECT_TRUE(exists("cwd/target"));
  }
}

// The version of project() in the top CMakeLists.txt.
std::string project_version() {
  std::ifstream in(std::string(TARGETSWEEP_SOURCE_DIR) + "/CMakeLists.txt");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(project\(targetsweep VERSION (\S+))")));
  return m[1].str();
}

// An argument that looks like an option and names nothing stops the run before any root
// is swept, wherever it stands; help and the version go to standard output.
TEST_F(Program, OptionLikeArgumentsSweepNothing) {
  project("w");
  enum class Expect { usage, version, refusal };
  struct Row {
    std::vector<std::string> args;
    Expect expect;
  };
  const Row rows[] = {
      {{"--dry-run", at("w")}, Expect::refusal},
      {{at("w"), "-n"}, Expect::refusal},
      {{at("w"), "-"}, Expect::refusal},
      {{"--help", at("w")}, Expect::usage},
      {{at("w"), "-h"}, Expect::usage},
      {{"--version"}, Expect::version},
      {{at("w"), "-V", "--dry-run"}, Expect::version},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " ... " + row.args.back());
    Launch launch;
    launch.args = row.args;
    launch.input = at("w") + "\n";
    launch.cwd = io("");
    const Finished done = run(launch);
    EXPECT_TRUE(exists("w/target/debug/app.o"));
    EXPECT_EQ(done.stdin_offset, 0);
    switch (row.expect) {
      case Expect::usage:
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, "");
        EXPECT_TRUE(done.out.starts_with("usage: targetsweep ROOT...\n")) << done.out;
        EXPECT_NE(done.out.find("Exit status: 0 when every root was swept"), std::string::npos);
        break;
      case Expect::version:
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(done.out, "targetsweep " + project_version() + "\n");
        break;
      case Expect::refusal: {
        EXPECT_EQ(done.status, 101);
        EXPECT_EQ(done.out, "");
        const std::string option = row.args[0].starts_with("-") ? row.args[0] : row.args[1];
        const std::vector<std::string> lines = lines_of(done.err);
        ASSERT_EQ(lines.size(), 4u) << done.err;
        expect_place_line(lines[0]);
        EXPECT_EQ(lines[1], "unknown option \"" + option +
                                "\": targetsweep takes no options, and nothing was swept");
        EXPECT_EQ(lines[2], "usage: targetsweep ROOT...  (each path is printed before it is "
                            "deleted; --help tells more)");
        EXPECT_EQ(lines[3], note);
        break;
      }
    }
  }
}

// What exists under an option's name is a root, as every argument was before: a
// directory, a file, a dangling link.
TEST_F(Program, ExistingNamesThatLookLikeOptionsAreRoots) {
  project("cwd/--dry-run");
  temp_.add({"tree/cwd/-h"});
  ASSERT_EQ(symlink("nowhere", at("cwd/-V").c_str()), 0);
  Launch launch;
  launch.args = {"-h", "--dry-run", "-V"};
  launch.cwd = at("cwd");
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out, "\"--dry-run/target\"\n");
  EXPECT_FALSE(exists("cwd/--dry-run/target"));
  EXPECT_TRUE(exists("cwd/--dry-run/Cargo.toml"));
}

TEST_F(Program, RootsAreSweptInArgumentOrder) {
  project("a/p");
  project("b/q");
  project("c/r");
  Launch launch;
  launch.args = {at("b"), at("c"), at("a")};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, line("b/q") + line("c/r") + line("a/p"));
  EXPECT_EQ(done.err, "");
  for (const char* t : {"a/p/target", "b/q/target", "c/r/target"}) EXPECT_FALSE(exists(t));
}

TEST_F(Program, LineLongerThanTheOutputBufferComesOutWhole) {
  std::string deep = "long";
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  project(deep);
  ASSERT_GT(line(deep).size(), 1100u);
  Launch launch;
  launch.args = {at("long")};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, line(deep));
  EXPECT_FALSE(exists(deep + "/target"));
}

TEST_F(Program, ArgumentThatIsNotUtf8StopsTheRun) {
  project("a/p");
  project("b/q");
  const std::string bad = at("bad") + "\xFF";
  project("bad\xFF");
  Launch launch;
  launch.args = {at("a"), bad, at("b")};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101);
  EXPECT_EQ(done.out, line("a/p"));
  EXPECT_FALSE(exists("a/p/target"));
  EXPECT_TRUE(exists("bad\xFF/target"));
  EXPECT_TRUE(exists("b/q/target"));
  const std::vector<std::string> lines = lines_of(done.err);
  ASSERT_EQ(lines.size(), 3u) << done.err;
  expect_place_line(lines[0]);
  EXPECT_EQ(lines[1], unhandled + ("\"" + at("bad") + "\\xff\""));
  EXPECT_EQ(lines[2], note);
}

TEST_F(Program, FailedDeletionStopsTheRun) {
  project("a/p");
  project("b/q");
  project("c/r");
  temp_.add({"tree/b/q/target/locked/file"});
  if (!make_immutable("b/q/target/locked")) {
    GTEST_SKIP() << "cannot set the immutable attribute here (needs root and a file system "
                    "that supports it), so no deletion can be made to fail";
  }
  Launch launch;
  launch.args = {at("a"), at("b"), at("c")};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101);
  EXPECT_EQ(done.out, line("a/p") + line("b/q"));
  EXPECT_FALSE(exists("a/p/target"));
  EXPECT_TRUE(exists("b/q/target/locked/file"));
  EXPECT_TRUE(exists("c/r/target"));
  const std::vector<std::string> lines = lines_of(done.err);
  ASSERT_EQ(lines.size(), 5u) << done.err;
  expect_place_line(lines[0]);
  EXPECT_EQ(lines[1], unhandled + ("Failed to remove directory: \"" + at("b/q/target") + "\""));
  // Why: the system's word for the error, its number, and the entry that refused, the
  // file the immutable directory would not give up.
  EXPECT_EQ(lines[2], "caused by: " + std::string(std::strerror(EPERM)) + " (os error " +
                          std::to_string(EPERM) + ") at \"" + at("b/q/target/locked/file") +
                          "\"");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], note);
}

// While the program waits to write a line (a reader that stops reading holds it there),
// a directory of the tree is swapped for a link to a project outside it: the project
// whose target the line announces, or a directory the walk has still to list. Deep in the
// tree, and near its top with a low descriptor limit.
TEST_F(Program, DirectorySwappedForALinkWhileTheProgramWaitsToAnnounce) {
  struct Row {
    const char* name;
    int depth;
    rlim_t open_files;
    bool swap_project;  // else the directory still to be listed
  };
  const Row rows[] = {
      {"the project, deep", 70, 0, true},
      {"a directory still to list, deep", 70, 0, false},
      {"the project, low limit", 3, 16, true},
      {"a directory still to list, low limit", 3, 16, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = "r" + std::to_string(n++);
    std::string dir = root;
    for (int level = 1; level < row.depth; ++level) dir += "/d";
    project(dir + "/p");
    temp_.add({"tree/" + dir + "/p/sub/", "tree/" + root + "_out/Cargo.toml",
               "tree/" + root + "_out/target/sentinel", "tree/" + root + "_out/inner/Cargo.toml",
               "tree/" + root + "_out/inner/target/sentinel"});
    const std::string swapped = at(dir + (row.swap_project ? "/p" : "/p/sub"));
    Launch launch;
    launch.args = {at(root)};
    launch.out = Out::held_pipe;
    launch.open_files = row.open_files;
    launch.while_held = [&] {
      ASSERT_EQ(rename(swapped.c_str(), at(root + "_aside").c_str()), 0);
      ASSERT_EQ(symlink(at(root + "_out").c_str(), swapped.c_str()), 0);
    };
    const Finished done = run(launch);
    EXPECT_TRUE(done.held);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.out, line(dir + "/p"));
    EXPECT_TRUE(exists(root + "_out/target/sentinel"));
    EXPECT_TRUE(exists(root + "_out/inner/target/sentinel"));
    // The project announced, moved out of the root meanwhile, is stepped over where it
    // went; when only a directory still to list went, the project is deleted in place.
    if (row.swap_project) {
      EXPECT_TRUE(exists(root + "_aside/target"));
    } else {
      EXPECT_FALSE(exists(dir + "/p/target"));
    }
  }
}

TEST_F(Program, StackTraceOnRequest) {
  struct Row {
    const char* setting;  // nullptr: unset
    bool trace;
  };
  const Row rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"full", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting == nullptr ? "unset" : row.setting);
    Launch launch;
    launch.args = {"\xC3"};
    if (row.setting != nullptr) launch.env = {std::string("TARGETSWEEP_BACKTRACE=") + row.setting};
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 101);
    const std::vector<std::string> lines = lines_of(done.err);
    ASSERT_GE(lines.size(), 3u) << done.err;
    expect_place_line(lines[0]);
    EXPECT_EQ(lines[1], std::string(unhandled) + "\"\\xc3\"");
    if (row.trace) {
      EXPECT_EQ(lines[2], "stack trace:");
      EXPECT_GE(lines.size(), 4u);
      EXPECT_EQ(done.err.find("note:"), std::string::npos);
    } else {
      EXPECT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], note);
    }
  }
}

TEST_F(Program, FailedAnnouncementStopsBeforeTheDeletion) {
  struct Row {
    const char* name;
    Out out;
    const char* message;
  };
  const Row rows[] = {
      {"reader gone", Out::gone_reader, "failed printing to stdout: Broken pipe (os error 32)"},
      {"device full", Out::dev_full,
       "failed printing to stdout: No space left on device (os error 28)"},
  };
  project("a/p");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Launch launch;
    launch.args = {at("a")};
    launch.out = row.out;
    const Finished done = run(launch);
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.status, 101);
    EXPECT_TRUE(exists("a/p/target/debug/app.o"));
    const std::vector<std::string> lines = lines_of(done.err);
    ASSERT_EQ(lines.size(), 3u) << done.err;
    expect_place_line(lines[0]);
    EXPECT_EQ(lines[1], row.message);
    EXPECT_EQ(lines[2], note);
  }
}

TEST_F(Program, ClosedStreamsDropTheirText) {
  project("a/p");
  project("a/q");
  project("typed");
  {
    SCOPED_TRACE("stdout closed");
    Launch launch;
    launch.args = {at("a")};
    launch.out = Out::closed;
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_FALSE(exists("a/p/target"));
    EXPECT_FALSE(exists("a/q/target"));
  }
  {
    SCOPED_TRACE("stderr closed, so the prompt vanishes");
    Launch launch;
    launch.input = at("typed") + "\n";
    launch.err = Out::closed;
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, line("typed"));
    EXPECT_FALSE(exists("typed/target"));
  }
}

TEST_F(Program, PromptThatCannotBeWrittenStopsBeforeReading) {
  project("typed");
  Launch launch;
  launch.input = at("typed") + "\n";
  launch.err = Out::dev_full;
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 101);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.stdin_offset, 0);
  EXPECT_TRUE(exists("typed/target"));
}

TEST_F(Program, FailedReadOfThePromptedLine) {
  project("x");
  struct Row {
    const char* name;
    std::string input;
    bool from_directory;
    std::string description;
  };
  const Row rows[] = {
      {"not UTF-8", at("x") + "\xFF\n", false,
       "error of kind invalid data: stream did not contain valid UTF-8"},
      {"stdin is a directory", "", true, "error of kind os, code 21: Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Launch launch;
    launch.input = row.input;
    if (row.from_directory) launch.stdin_from = at("x");
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 101);
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(exists("x/target"));
    ASSERT_TRUE(done.err.starts_with(prompt)) << done.err;
    const std::vector<std::string> lines = lines_of(done.err.substr(std::string(prompt).size()));
    ASSERT_EQ(lines.size(), 3u) << done.err;
    expect_place_line(lines[0]);
    EXPECT_EQ(lines[1], unhandled + row.description);
    EXPECT_EQ(lines[2], note);
  }
}

TEST_F(Program, RunningOutOfMemoryEndsAtOnce) {
  // A line with no end, read under a small address-space limit: the line cannot grow.
  const std::string endless = io("endless");
  {
    std::ofstream(endless) << "";
  }
  fs::resize_file(endless, std::uintmax_t{1} << 30);  // sparse: NUL bytes, valid UTF-8
  Launch launch;
  launch.stdin_from = endless;
  launch.address_space = rlim_t{96} << 20;
  const Finished done = run(launch);
  EXPECT_EQ(done.status, -1);
  EXPECT_EQ(done.signal, SIGABRT);
  EXPECT_TRUE(std::regex_match(done.err, std::regex("Enter the path: memory allocation of "
                                                    "[1-9][0-9]* bytes failed\n")))
      << done.err;
}

// With too few descriptors to list the tree, the run cannot tell what it did not see:
// it stops with the report rather than count the root as swept.
TEST_F(Program, TooFewDescriptorsToReadTheTreeStopTheRun) {
  project("a/p");
  Launch launch;
  launch.args = {at("a")};
  // The lowest limit at which the program can load its libraries: the one descriptor it
  // needs for that is then the only one left for the walk.
  Finished done;
  for (launch.open_files = 4; launch.open_files < 32; ++launch.open_files) {
    done = run(launch);
    if (done.status != 127) break;
  }
  EXPECT_EQ(done.status, 101);
  EXPECT_EQ(done.out, "");
  EXPECT_TRUE(exists("a/p/target"));
  const std::vector<std::string> lines = lines_of(done.err);
  ASSERT_EQ(lines.size(), 5u) << done.err;
  EXPECT_TRUE(lines[1] == unhandled + ("Failed to read directory: \"" + at("a") + "\"") ||
              lines[1] == unhandled + ("Failed to read directory: \"" + at("a/p") + "\""))
      << lines[1];
  EXPECT_EQ(lines[2], "caused by: " + std::string(std::strerror(EMFILE)) + " (os error " +
                          std::to_string(EMFILE) + ")");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], note);
}

// The program on one, two and all of its processors, under low and ordinary descriptor
// limits: the lines and what remains are those of the run on one processor, whose walk
// is the one-thread walk.
TEST_F(Program, SameRunOnAnyNumberOfProcessorsAndDescriptorLimit) {
  struct Setting {
    int processors;
    rlim_t open_files;
  };
  const Setting settings[] = {{1, 0}, {2, 0}, {0, 0}, {2, 64}, {0, 80}, {0, 1024}};
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> reference;
    for (const Setting& setting : settings) {
      SCOPED_TRACE("processors " + std::to_string(setting.processors) + ", limit " +
                   std::to_string(setting.open_files));
      test::TempTree tree;
      const test::RandomTree generated = test::random_tree(seed, 150, tree.path("elsewhere"));
      tree.add({"elsewhere/Cargo.toml", "elsewhere/target/keep"});
      for (const std::string& entry : generated.entries) tree.add({entry});
      Launch launch;
      launch.args = {tree.path("root")};
      launch.processors = setting.processors;
      launch.open_files = setting.open_files;
      const Finished done = run(launch);
      EXPECT_EQ(done.status, 0) << done.err;
      std::vector<std::string> lines = lines_of(done.out);
      for (std::string& l : lines) {
        if (l.rfind("\"" + tree.root(), 0) == 0) l = "\"" + l.substr(tree.root().size() + 1);
      }
      std::vector<std::string> left = tree.list("root");
      for (std::string& entry : left) {
        const std::size_t found = entry.find(tree.root());
        if (found != std::string::npos) entry.replace(found, tree.root().size(), "ROOT");
      }
      EXPECT_EQ(tree.list("elsewhere"),
                (std::vector<std::string>{"Cargo.toml", "target/", "target/keep"}));
      if (!reference) {
        EXPECT_FALSE(lines.empty());
        reference.emplace(lines, left);
        continue;
      }
      EXPECT_EQ(lines, reference->first);
      EXPECT_EQ(left, reference->second);
    }
  }
}

// The same on deep chains with a project beside every level, or beside every 7th among
// empty directories, at the limits where helpers once took what the walk and the deletion
// needed: on one, four and all processors, the exit status, the lines and what remains of
// the run on one processor at the test's own limit.
class ProgramOnChains : public Program {
 protected:
  void expect_run_alike(const test::ProjectChain& shape);
};

void ProgramOnChains::expect_run_alike(const test::ProjectChain& shape) {
  struct Run {
    int status;
    std::vector<std::string> lines;
    std::vector<std::string> left;
    std::string err;
  };
  const auto run_on = [&](int processors, rlim_t open_files) {
    test::TempTree tree;
    tree.add({"root/"});
    test::add_project_chain(tree.path("root"), shape);
    Launch launch;
    launch.args = {tree.path("root")};
    launch.processors = processors;
    launch.open_files = open_files;
    const Finished done = run(launch);
    Run ran{done.status, lines_of(done.out), tree.list("root"), done.err.substr(0, 300)};
    for (std::string& l : ran.lines) {
      if (l.rfind("\"" + tree.root(), 0) == 0) l = "\"" + l.substr(tree.root().size() + 1);
    }
    return ran;
  };
  const Run reference = run_on(1, 0);
  EXPECT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(reference.lines.size(), (shape.depth + shape.project_every - 1) / shape.project_every);
  for (const int processors : {1, 4, 0}) {
    for (const rlim_t open_files : {rlim_t{96}, rlim_t{112}, rlim_t{128}, rlim_t{160},
                                    rlim_t{1024}}) {
      // The walk on one processor has no helpers: its lowest limit is enough.
      if (processors == 1 && open_files > 96) continue;
      SCOPED_TRACE("processors " + std::to_string(processors) + ", limit " +
                   std::to_string(open_files));
      const Run other = run_on(processors, open_files);
      EXPECT_EQ(other.status, reference.status) << other.err;
      // Whole lists of deep paths would bury the difference.
      EXPECT_TRUE(other.lines == reference.lines);
      EXPECT_TRUE(other.left == reference.left);
    }
  }
}

TEST_F(ProgramOnChains, SameRunOnADeepChainWithAProjectBesideEveryLevel) {
  expect_run_alike(test::ProjectChain{1000, 1, 0});
}

TEST_F(ProgramOnChains, SameRunOnADeeperChainWithEmptyDirectoriesAndSomeProjectsBesideIt) {
  expect_run_alike(test::ProjectChain{1200, 7, 2});
}

}  // namespace
}  // namespace ts

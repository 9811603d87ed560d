#pragma once
// ProgramRun: the built program started on some arguments, for tests that run it beside
// something else. Held, its standard output is a pipe filled to the brim before it
// starts, so that it waits to write its first line (its first announcement) until the test
// releases it; not held, the output goes to a file in memory, as standard error always
// does. A program that has not ended within a minute of wait() is killed, which fails the
// test.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ts::test {

class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args, bool held);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return pid_ > 0; }
  // Held: returns once the program waits to write its first line; false if it ended
  // first, or did not get there within a minute.
  bool wait_until_held();
  // Held: lets the program write on.
  void release();

  struct Ended {
    int status = -1;  // the exit status; -1 when a signal ended the program
    std::string out;
    std::string err;
  };
  // Reads the program's output to its end and waits for the program.
  Ended wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // the held pipe's read end, or the output file
  int err_ = -1;
  bool held_ = false;
};

}  // namespace ts::test

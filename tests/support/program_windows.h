#pragma once
// Support for the Windows tests that run the built program as a user would: on real trees,
// with an exact command line, chosen standard handles and a chosen current directory, and
// read what it printed afterwards.
//
// The text helpers and Handle build in both Windows builds (program_windows.cpp). Child,
// the pipe and file openers and the ProgramTest fixture start processes, which the
// simulated layer cannot, so they exist in the cross build only (program_e2e_windows.cpp).
//
// ProgramTest makes a fresh directory in the temporary folder with io\ (the files that
// stand for the child's streams) and tree\ (what the program sweeps), and removes it
// whatever it holds at the end: paths of any length and read-only files included. The
// tree's path must be printable ASCII without quote characters, which the fixture checks,
// so that shown() is its display form.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/windows/win32.h"

namespace ts::test {

// A file of the build as this process names it: the build system gives host paths, which
// the Windows side reaches through the drive that maps the host's root.
std::u16string windows_path(std::string_view built);

// ASCII text as 16-bit units, one per byte.
std::u16string units_of(std::string_view ascii);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The display form of a path made of printable ASCII with no quote characters.
std::string shown(std::string_view path);

// A command line that starts program with the given arguments: each one between double
// quotes, so that the program's splitting gives each back unchanged.
std::u16string command_line(std::u16string_view program, const std::vector<std::string>& args);

// Owns one handle of this process; INVALID_HANDLE_VALUE is held as no handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  void reset();

 private:
  HANDLE h_ = nullptr;
};

// ---- Cross build only (program_e2e_windows.cpp).

// The ends of a pipe; only the child's end is inheritable.
struct Pipe {
  Handle read;
  Handle write;
};
Pipe make_pipe(bool child_reads);

// An inheritable handle on a file, for a child's standard stream: read from its start, or
// (output) created or emptied and written.
Handle open_for_child(const std::filesystem::path& path, bool output);

// The standard handles a child is given; a null handle stays null.
struct StdHandles {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

// A child process: started at construction, waited for by wait().
class Child {
 public:
  // Starts program with the whole command line `line`. With handles, the child inherits
  // this process's inheritable handles and takes those as its standard ones; without, it
  // inherits nothing. An empty current_dir leaves the child in this process's. A failed
  // start is a test failure that names `what`.
  Child(std::string_view what, const std::u16string& program, std::u16string line,
        const std::optional<StdHandles>& handles = std::nullopt,
        const std::u16string& current_dir = {});

  bool started() const { return process_.get() != nullptr; }

  // Waits up to a minute for the child's end and gives its exit status. A child that has
  // not ended by then is ended here, which is a test failure; it and a child that never
  // started give nothing.
  std::optional<DWORD> wait();

 private:
  Handle process_;
};

// What a run of the program left: its exit status and what it wrote to its streams.
struct Finished {
  DWORD status = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tree's path joined with rel (backslash separated), as the program shows it.
  std::string at(std::string_view rel) const { return tree_ + "\\" + std::string(rel); }
  std::u16string at16(std::string_view rel) const { return units_of(at(rel)); }

  // Runs the program on roots with no standard input and its output streams in files, in
  // current_dir (empty: this process's own).
  Finished run_program(const std::vector<std::string>& roots,
                       const std::u16string& current_dir = {}) const;

  // A Cargo project at rel with some build output.
  void project(std::string_view rel);
  bool has_output(std::string_view rel) const;
  // The line announcing the build-output directory of the project at rel.
  std::string line_of(std::string_view rel) const;

  // Made and looked at through the extended-length form, so any length works; paths are
  // absolute, without the prefix.
  static void make_dir(const std::u16string& path);
  static void make_file(const std::u16string& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL);
  static bool exists(const std::u16string& path);
  // Opens a new file for writing that no one may delete while the handle is open.
  static Handle held_file(const std::u16string& path);

  // A chain of depth directories below the tree, the nth named by name_length times the
  // nth letter, to make paths longer than MAX_PATH. Returns the deepest one's path.
  std::u16string long_dir(std::size_t depth, std::size_t name_length) const;

  std::filesystem::path root_;
  std::string tree_;
};

}  // namespace ts::test

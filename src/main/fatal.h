#pragma once
// The fatal stop: the one way the program ends on a condition it cannot step over. It
// writes the fatal report to standard error (unbuffered; failures of these writes are
// ignored), writes out what standard output still holds (failures ignored too) and ends
// the process with status 101. The report is
//
//   a line naming the thread and the place where the failure was found,
//   the message and a line feed (for a failed removal or a directory that could not be
//   read for want of resources, also the line that says why),
//   a note on asking for a stack trace, or the trace itself when the environment
//   variable TARGETSWEEP_BACKTRACE is set to anything but "" or "0".
//
// The place is the caller's own unless another is passed. None of these return; the
// caller holds no stream lock when it calls them.

#include <source_location>
#include <string_view>

#include "main/std_handles.h"
#include "sweep/path.h"
#include "sweep/sweep.h"
#include "sweep/sys_error.h"

namespace ts {

inline constexpr int fatal_exit_status = 101;

// An element of the argument list that is not valid Unicode.
struct NotUnicode {
  const Path& element;
};

// An argument that has the form of an option and names nothing (main/options.h).
struct UnknownOption {
  const Path& element;
};

// The prompted line could not be read.
struct ReadFailed {
  SysError error;
};

// The prompt or an announced line could not be written.
struct PrintFailed {
  StdStream stream;
  SysError error;
};

[[noreturn]] void fatal_stop(const RemovalError& failure,
                             std::source_location where = std::source_location::current());
[[noreturn]] void fatal_stop(const ShortageError& failure,
                             std::source_location where = std::source_location::current());
[[noreturn]] void fatal_stop(const NotUnicode& failure,
                             std::source_location where = std::source_location::current());
[[noreturn]] void fatal_stop(const UnknownOption& failure,
                             std::source_location where = std::source_location::current());
[[noreturn]] void fatal_stop(const ReadFailed& failure,
                             std::source_location where = std::source_location::current());
[[noreturn]] void fatal_stop(const PrintFailed& failure,
                             std::source_location where = std::source_location::current());

// A compiled file name as the report shows it: from the source tree's "src" folder on,
// so that no build machine's directories appear.
std::string_view source_tree_path(std::string_view file_name);

// The line that says why a removal failed: "caused by: ", the error's text, " at " and the
// display form of the entry that refused, and a line feed.
bool write_removal_cause(const RemovalFailure& cause, TextSink& sink);

// The description of a failed read: the error's kind and message, and for a platform
// error its code and the system's message for it.
bool write_read_error(const SysError& error, TextSink& sink);

}  // namespace ts

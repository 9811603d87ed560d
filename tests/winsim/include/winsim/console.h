#pragma once
// The simulated standard streams as tests build and inspect them: the three standard
// handle slots, consoles that are typed into by script or that record what they show,
// and byte streams (pipes and files) for the native read and write, whose calls can be
// scripted to answer "pending" and finish in the wait on the handle.
//
// After winsim::reset() all three standard slots hold a null handle.
//
// A console input hands over its script one delivery at a time, as a real console in line
// mode hands over one line (or what was typed up to Ctrl-Z): a read takes at most the
// units it asks for and leaves the rest of that delivery for the next read. A delivery
// that ends in Ctrl-Z (0x1A) ends a read only when the read's control record asks to wake
// on Ctrl-Z; otherwise the console keeps waiting, and the delivery runs on into the next
// one. A read past the end of the script fails with ERROR_NOT_READY, which a test will
// notice.
//
// The input's mode is what the program finds, line, echo and processed input unless a
// test set another (as an earlier program may leave it). Without line input a read
// returns each key as it comes, one unit per read, and Enter as a carriage return alone;
// without processed input Ctrl-C arrives as the unit 0x03 instead of interrupting the
// read. SetConsoleMode refuses echo without line input, as the system does.
//
// A byte stream reads its content front to back; when it runs out, a file answers
// STATUS_END_OF_FILE and a pipe STATUS_PIPE_BROKEN (its writer has gone). Writes are
// recorded; a pipe whose reader has gone answers STATUS_PIPE_CLOSING. Each native call
// takes the next scripted step if there is one. A handle opened for synchronous I/O (the
// usual kind) never answers "pending": a step that would wait completes within the call.
// A file opened for overlapped I/O has no current position, so a read or write of it
// without a byte offset fails with STATUS_INVALID_PARAMETER.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace winsim {

// ---- Consoles ------------------------------------------------------------------------

struct ConsoleDelivery {
  enum class Kind {
    units,  // the user typed these units
    abort,  // Ctrl-C or Ctrl-Break: the read succeeds with 0 units, ERROR_OPERATION_ABORTED
    error,  // the read fails with error
  };
  Kind kind = Kind::units;
  std::u16string units;
  DWORD error = 0;

  static ConsoleDelivery typed(std::u16string_view units) {
    return ConsoleDelivery{Kind::units, std::u16string(units), 0};
  }
  static ConsoleDelivery interrupted() { return ConsoleDelivery{Kind::abort, {}, 0}; }
  static ConsoleDelivery failing(DWORD error) { return ConsoleDelivery{Kind::error, {}, error}; }
};

// A console input buffer with what the user will type.
HANDLE add_console_input(std::vector<ConsoleDelivery> script);
// The input's mode as the program will find it, and as it is now.
void set_console_input_mode(HANDLE console, DWORD mode);
DWORD console_input_mode(HANDLE console);

// A read made of a console input: the units it asked for, its control record as given
// (nLength 0 when none was passed), and the input's mode during the read.
struct ConsoleReadRequest {
  DWORD units_asked;
  CONSOLE_READCONSOLE_CONTROL control;
  DWORD mode;
};
std::vector<ConsoleReadRequest> console_reads(HANDLE console);
// The deliveries not yet handed over (a partly taken one counts).
std::size_t console_input_left(HANDLE console);

// A console screen buffer. With units_per_call above 0, each write shows at most that
// many units and reports that it wrote only those.
HANDLE add_console_output(DWORD units_per_call = 0);
// Makes the next writes of the console show at most these many units each (0: none at
// all), one entry per write, before units_per_call applies again.
void limit_console_writes(HANDLE console, std::vector<DWORD> units_per_write);
// Everything the console shows, and each write's units on their own.
std::u16string console_text(HANDLE console);
std::vector<std::u16string> console_writes(HANDLE console);

// ---- Byte streams --------------------------------------------------------------------

enum class StreamKind { file, pipe };
// How the stream's handle was opened: for synchronous I/O (CreateFileW without
// FILE_FLAG_OVERLAPPED, CreatePipe) or for overlapped I/O.
enum class StreamIo { synchronous, overlapped };

// One native call's answer. A step with a status fails with it (or, with a completion
// other than at_once, returns STATUS_PENDING and leaves the status in the block when the
// wait finishes); otherwise at most limit bytes move.
struct NativeStep {
  enum class Completion {
    at_once,     // the call itself finishes
    after_wait,  // the call returns STATUS_PENDING; the wait on the handle finishes it
    never,       // the call returns STATUS_PENDING; the wait returns, the call stays pending
  };
  Completion completion = Completion::at_once;
  std::optional<NTSTATUS> status;
  std::size_t limit = SIZE_MAX;
};

// A file or pipe whose reads give content.
HANDLE add_byte_stream(StreamKind kind, std::string_view content = {},
                       StreamIo io = StreamIo::synchronous);
// A step that never completes cannot be scripted for a synchronous handle.
void script_native_calls(HANDLE stream, std::vector<NativeStep> steps);
// From now on writes fail as on a pipe whose reading end was closed.
void close_reading_end(HANDLE stream);
// What was written, and what reads have not yet taken.
std::string stream_written(HANDLE stream);
std::size_t stream_unread(HANDLE stream);
// Every byte written is also copied to this POSIX descriptor (-1: none), so that a test
// whose process ends inside the program still shows it, e.g. to a death test.
void mirror_stream_writes(HANDLE stream, int fd);

// The length given to each native read or write of the stream, in call order.
std::vector<ULONG> native_lengths(HANDLE stream);

// ---- Messages ------------------------------------------------------------------------

// FormatMessageW knows a few system messages (ending in CR LF, as the system's do); a
// test can add or replace one.
void set_system_message(DWORD code, std::u16string_view text);

// How many buffers FormatMessageW allocated that were not given back with LocalFree.
std::size_t live_local_allocations();

}  // namespace winsim

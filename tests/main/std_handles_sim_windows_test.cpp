// The Windows standard streams over the simulated Win32 layer: console input and output,
// pipes and files through the native calls, missing and stale handles, and the messages
// of failed printing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "main/std_handles.h"
#include "main/std_streams.h"
#include "sweep/windows/win32.h"
#include "support/string_sink.h"
#include "winsim/console.h"
#include "winsim/core.h"

namespace ts {
namespace {

using winsim::ConsoleDelivery;
using winsim::NativeStep;
using winsim::StreamIo;
using winsim::StreamKind;

constexpr std::string_view unpaired_message =
    "Windows stdin in console mode does not support non-UTF-16 input; "
    "encountered unpaired surrogate";
constexpr std::string_view non_utf8_message =
    "Windows stdio in console mode does not support writing non-UTF-8 byte sequences";

// The reader of the tests: the shared line reader over the raw standard input, with a
// buffer of its own so that no state is carried from one test to the next.
class RawInput final : public ByteInput {
 public:
  Result<std::size_t> read_some(char* buf, std::size_t cap) override {
    return ts::read_some(buf, cap);
  }
};

class RawOutput final : public ByteOutput {
 public:
  explicit RawOutput(StdStream which) : which_(which) {}
  Result<std::size_t> write_some(std::string_view bytes) override {
    return ts::write_some(which_, bytes);
  }

 private:
  StdStream which_;
};

struct LineRead {
  bool ok;
  std::string line;
  SysError error = SysError::os(0);
};

LineRead read_one_line() {
  RawInput raw;
  LineReader reader(raw);
  std::string line;
  Result<std::size_t> got = reader.read_line(line);
  if (!got.ok()) return LineRead{false, line, got.error()};
  EXPECT_EQ(got.value(), line.size());
  return LineRead{true, line};
}

std::string utf8_of(std::u16string_view units) { return winsim::printable(units); }

// The next call of function fails with error, for times calls (0: for good).
winsim::Fault failing(const char* function, DWORD error, unsigned times = 1) {
  winsim::Fault fault;
  fault.function = function;
  fault.error = error;
  fault.times = times;
  return fault;
}

class SimStreams : public testing::Test {
 protected:
  void SetUp() override { start_clean(); }
  void TearDown() override {
    EXPECT_EQ(winsim::live_local_allocations(), 0u) << "a message buffer was not freed";
    start_clean();
  }

  static void start_clean() {
    winsim::reset();
    // A read of a missing standard input drops a half pair that an earlier test left
    // held back.
    char buf[16];
    ASSERT_TRUE(ts::read_some(buf, sizeof buf).ok());
  }

  static HANDLE console_in(std::vector<ConsoleDelivery> script) {
    const HANDLE h = winsim::add_console_input(std::move(script));
    SetStdHandle(STD_INPUT_HANDLE, h);
    return h;
  }
};

// ---- Console input -----------------------------------------------------------------------

struct ConsoleLineCase {
  const char* name;
  std::vector<ConsoleDelivery> script;
  std::u16string line;  // what read_line gives, as units
  std::size_t reads;    // how many console reads it takes
};

TEST_F(SimStreams, ConsoleInputGivesTheLineTheUserTyped) {
  const std::u16string many_a(4095, u'a');
  const std::u16string euros(4096, u'\u20AC');  // 3 bytes each: the buffer exactly
  const std::vector<ConsoleLineCase> cases = {
      {"plain line", {ConsoleDelivery::typed(u"C:\\work\r\n")}, u"C:\\work\r\n", 1},
      {"Ctrl-Z at the start ends the input", {ConsoleDelivery::typed(u"\x1A")}, u"", 1},
      {"Ctrl-Z after text delivers the text, Enter ends the line",
       {ConsoleDelivery::typed(u"abc\x1A"), ConsoleDelivery::typed(u"\r\n")},
       u"abc\r\n",
       2},
      {"Ctrl-C interrupts are read again",
       {ConsoleDelivery::interrupted(), ConsoleDelivery::interrupted(),
        ConsoleDelivery::typed(u"x\r\n")},
       u"x\r\n",
       3},
      {"a read of nothing ends the input", {ConsoleDelivery::typed(u"")}, u"", 1},
      {"a pair split between two deliveries",
       {ConsoleDelivery::typed(u"a\xD83D"), ConsoleDelivery::typed(u"\xDE00\r\n")},
       u"a\U0001F600\r\n",
       2},
      {"a delivery of nothing but the first half",
       {ConsoleDelivery::typed(u"\xD83D"), ConsoleDelivery::typed(u"\xDE00\n")},
       u"\U0001F600\n",
       2},
      {"a pair split by the size of a read",
       {ConsoleDelivery::typed(many_a + u"\U0001F600\n")},
       many_a + u"\U0001F600\n",
       2},
      {"a read of 4096 three-byte characters fills the buffer",
       {ConsoleDelivery::typed(euros + u"\n")},
       euros + u"\n",
       2},
      {"a half pair held back at Ctrl-Z is dropped",
       {ConsoleDelivery::typed(u"ab\xD83D"), ConsoleDelivery::typed(u"\x1A")},
       u"ab",
       2},
  };
  for (const ConsoleLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    start_clean();
    const HANDLE console = console_in(c.script);
    const LineRead got = read_one_line();
    ASSERT_TRUE(got.ok) << got.error.message();
    EXPECT_EQ(got.line, utf8_of(c.line));
    EXPECT_EQ(winsim::console_reads(console).size(), c.reads);
  }
}

TEST_F(SimStreams, ConsoleReadsAskForAtMost4096UnitsAndWakeOnCtrlZ) {
  const HANDLE console =
      console_in({ConsoleDelivery::typed(u"x\xD83D"), ConsoleDelivery::typed(u"\xDE00"),
                  ConsoleDelivery::typed(u"\n")});
  ASSERT_TRUE(read_one_line().ok);
  const std::vector<winsim::ConsoleReadRequest> reads = winsim::console_reads(console);
  ASSERT_EQ(reads.size(), 3u);
  // The held-back half takes the first place of the next read.
  EXPECT_EQ(reads[0].units_asked, 4096u);
  EXPECT_EQ(reads[1].units_asked, 4095u);
  EXPECT_EQ(reads[2].units_asked, 4096u);
  for (const winsim::ConsoleReadRequest& r : reads) {
    EXPECT_EQ(r.control.nLength, 16u);
    EXPECT_EQ(r.control.nInitialChars, 0u);
    EXPECT_EQ(r.control.dwCtrlWakeupMask, 1u << 26);
    EXPECT_EQ(r.control.dwControlKeyState, 0u);
  }
}

TEST_F(SimStreams, AHalfPairHeldAtTheEndOfInputIsNotCarriedIntoTheNextRead) {
  // The input ends by Ctrl-Z, or by a read that gives nothing.
  for (std::u16string_view end : {u"\x1A", u""}) {
    start_clean();
    console_in({ConsoleDelivery::typed(u"ab\xD83D"), ConsoleDelivery::typed(end)});
    ASSERT_EQ(read_one_line().line, "ab");
    console_in({ConsoleDelivery::typed(u"z\n")});
    const LineRead next = read_one_line();
    ASSERT_TRUE(next.ok) << next.error.message();
    EXPECT_EQ(next.line, "z\n");
  }
}

TEST_F(SimStreams, UnpairedSurrogatesInConsoleInputFailTheRead) {
  const std::vector<std::u16string> typed = {
      u"a\xDC00"
      u"b\r\n",
      u"\xD800x\r\n", u"ok\xDFFF\r\n"};
  for (const std::u16string& units : typed) {
    SCOPED_TRACE(winsim::printable(units));
    start_clean();
    console_in({ConsoleDelivery::typed(units)});
    const LineRead got = read_one_line();
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.kind(), ErrorKind::invalid_data);
    EXPECT_EQ(got.error.message(), unpaired_message);
    EXPECT_EQ(got.line, "");
  }
}

TEST_F(SimStreams, ConsoleReadFailures) {
  console_in({ConsoleDelivery::failing(ERROR_ACCESS_DENIED)});
  LineRead got = read_one_line();
  ASSERT_FALSE(got.ok);
  ASSERT_TRUE(got.error.is_os());
  EXPECT_EQ(got.error.code(), ERROR_ACCESS_DENIED);

  // A console handle that has become invalid is the end of the input.
  start_clean();
  console_in({ConsoleDelivery::failing(ERROR_INVALID_HANDLE)});
  got = read_one_line();
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.line, "");
}

// An earlier program may leave the console in any mode: without line input each read
// would give one key and Enter only a carriage return, so the line never ended. The line
// is read with line, echo and processed input on, and the console gets its mode back.
TEST_F(SimStreams, ConsoleLeftInAnotherModeStillGivesTheLine) {
  constexpr DWORD line_bits = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
  const DWORD found_modes[] = {
      0,
      ENABLE_PROCESSED_INPUT,
      ENABLE_LINE_INPUT,
      ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT,
      line_bits | ENABLE_INSERT_MODE | ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE,
  };
  for (DWORD found : found_modes) {
    SCOPED_TRACE(found);
    start_clean();
    const HANDLE console = console_in({ConsoleDelivery::interrupted(),
                                       ConsoleDelivery::typed(u"C:\\src\r\n"),
                                       ConsoleDelivery::typed(u"next\r\n")});
    winsim::set_console_input_mode(console, found);
    const LineRead got = read_one_line();
    ASSERT_TRUE(got.ok) << got.error.message();
    // Ctrl-C interrupted the first read instead of arriving as a key.
    EXPECT_EQ(got.line, "C:\\src\r\n");
    const std::vector<winsim::ConsoleReadRequest> reads = winsim::console_reads(console);
    ASSERT_EQ(reads.size(), 2u);
    for (const winsim::ConsoleReadRequest& r : reads) EXPECT_EQ(r.mode, found | line_bits);
    EXPECT_EQ(winsim::console_input_mode(console), found);
    EXPECT_EQ(winsim::console_input_left(console), 1u);
  }
}

// ---- Byte input ----------------------------------------------------------------------------

TEST_F(SimStreams, RedirectedInputIsReadAsBytes) {
  struct Case {
    const char* name;
    StreamKind kind;
    std::string content;
    std::vector<NativeStep> steps;
    std::string line;
    std::size_t left;  // bytes the stream still holds afterwards
    StreamIo io = StreamIo::synchronous;
  };
  NativeStep broken_at_once;
  broken_at_once.status = STATUS_PIPE_BROKEN;
  NativeStep closing_at_once;
  closing_at_once.status = STATUS_PIPE_CLOSING;
  NativeStep stale_at_once;
  stale_at_once.status = STATUS_INVALID_HANDLE;
  NativeStep in_pieces;
  in_pieces.limit = 2;
  NativeStep after_wait;
  after_wait.completion = NativeStep::Completion::after_wait;
  const std::vector<Case> cases = {
      {"the first line only", StreamKind::file, "root\nrest", {}, "root\n", 0},
      {"no final line feed", StreamKind::file, "C:\\x", {}, "C:\\x", 0},
      {"empty file", StreamKind::file, "", {}, "", 0},
      {"pipe whose writer has gone", StreamKind::pipe, "abc", {}, "abc", 0},
      {"pipe broken at once", StreamKind::pipe, "abc", {broken_at_once}, "", 3},
      {"pipe being closed", StreamKind::pipe, "abc", {closing_at_once}, "", 3},
      {"stale handle", StreamKind::pipe, "abc", {stale_at_once}, "", 3},
      {"short reads", StreamKind::pipe, "abc\n", {in_pieces, in_pieces}, "abc\n", 0},
      {"pending read", StreamKind::pipe, "ab\ncd", {after_wait}, "ab\n", 0, StreamIo::overlapped},
      // A synchronous handle waits within the call: no wait of the program's own.
      {"slow synchronous read", StreamKind::pipe, "ab\ncd", {after_wait}, "ab\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_clean();
    const HANDLE stream = winsim::add_byte_stream(c.kind, c.content, c.io);
    winsim::script_native_calls(stream, c.steps);
    SetStdHandle(STD_INPUT_HANDLE, stream);
    const LineRead got = read_one_line();
    ASSERT_TRUE(got.ok) << got.error.message();
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(winsim::stream_unread(stream), c.left);
    EXPECT_EQ(winsim::call_count("WaitForSingleObject"), c.io == StreamIo::overlapped ? 1u : 0u);
    // Every read asks for the whole free buffer.
    for (ULONG length : winsim::native_lengths(stream)) EXPECT_EQ(length, LineReader::buffer_size);
  }
}

TEST_F(SimStreams, APendingReadIsFinishedByWaitingOnTheHandle) {
  NativeStep pending;
  pending.completion = NativeStep::Completion::after_wait;
  const HANDLE stream = winsim::add_byte_stream(StreamKind::pipe, "x\n", StreamIo::overlapped);
  winsim::script_native_calls(stream, {pending});
  SetStdHandle(STD_INPUT_HANDLE, stream);
  EXPECT_EQ(read_one_line().line, "x\n");
  const std::vector<winsim::Call> waits = winsim::calls("WaitForSingleObject");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].number, INFINITE);
}

TEST_F(SimStreams, ByteReadErrorsBecomeWin32Codes) {
  NativeStep denied;
  denied.status = STATUS_ACCESS_DENIED;
  NativeStep denied_after_wait = denied;
  denied_after_wait.completion = NativeStep::Completion::after_wait;
  for (const NativeStep& step : {denied, denied_after_wait}) {
    start_clean();
    const HANDLE stream = winsim::add_byte_stream(StreamKind::pipe, "abc\n", StreamIo::overlapped);
    winsim::script_native_calls(stream, {step});
    SetStdHandle(STD_INPUT_HANDLE, stream);
    const LineRead got = read_one_line();
    ASSERT_FALSE(got.ok);
    ASSERT_TRUE(got.error.is_os());
    EXPECT_EQ(got.error.code(), ERROR_ACCESS_DENIED);
  }
  // A file opened for overlapped I/O keeps no position, and the reads give none: the
  // system turns each down, so such a file cannot end the input early as if empty.
  start_clean();
  SetStdHandle(STD_INPUT_HANDLE,
               winsim::add_byte_stream(StreamKind::file, "ab\n", StreamIo::overlapped));
  const LineRead got = read_one_line();
  ASSERT_FALSE(got.ok);
  ASSERT_TRUE(got.error.is_os());
  EXPECT_EQ(got.error.code(), ERROR_INVALID_PARAMETER);
  // An empty pipe of a reader that does not wait for data ends the input.
  start_clean();
  NativeStep empty;
  empty.status = STATUS_PIPE_EMPTY;
  const HANDLE pipe = winsim::add_byte_stream(StreamKind::pipe, "later\n");
  winsim::script_native_calls(pipe, {empty});
  SetStdHandle(STD_INPUT_HANDLE, pipe);
  const LineRead nothing = read_one_line();
  ASSERT_TRUE(nothing.ok) << nothing.error.message();
  EXPECT_EQ(nothing.line, "");
}

TEST_F(SimStreams, BytesThatAreNotUtf8FailTheLineButNotTheStream) {
  const HANDLE stream = winsim::add_byte_stream(StreamKind::file, "a\xFF\n");
  SetStdHandle(STD_INPUT_HANDLE, stream);
  const LineRead got = read_one_line();
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.error.kind(), ErrorKind::invalid_data);
  EXPECT_EQ(got.error.message(), "stream did not contain valid UTF-8");
}

// ---- Missing and stale handles ---------------------------------------------------------------

TEST_F(SimStreams, MissingOrStaleHandlesReadAsEmptyAndSwallowWrites) {
  const HANDLE closed = winsim::add_byte_stream(StreamKind::pipe, "never read\n");
  ASSERT_TRUE(CloseHandle(closed));
  const std::vector<HANDLE> absent = {nullptr, INVALID_HANDLE_VALUE, closed};
  for (HANDLE h : absent) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(h));
    start_clean();
    for (DWORD slot : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      SetStdHandle(slot, h);
    }
    const LineRead got = read_one_line();
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.line, "");
    for (StdStream which : {StdStream::output, StdStream::error}) {
      const Result<std::size_t> written = write_some(which, "dropped\n");
      ASSERT_TRUE(written.ok());
      EXPECT_EQ(written.value(), 8u);
    }
  }
}

TEST_F(SimStreams, AFailingHandleLookUpCountsAsMissing) {
  winsim::inject(failing("GetStdHandle", ERROR_INVALID_HANDLE, 0));
  const Result<std::size_t> written = write_some(StdStream::output, "abc");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 3u);
  EXPECT_EQ(read_one_line().line, "");
}

TEST_F(SimStreams, EveryWriteLooksTheHandleUpAgain) {
  const HANDLE first = winsim::add_byte_stream(StreamKind::pipe);
  const HANDLE second = winsim::add_console_output();
  SetStdHandle(STD_OUTPUT_HANDLE, first);
  ASSERT_TRUE(write_some(StdStream::output, "one").ok());
  SetStdHandle(STD_OUTPUT_HANDLE, second);
  ASSERT_TRUE(write_some(StdStream::output, "two").ok());
  EXPECT_EQ(winsim::stream_written(first), "one");
  EXPECT_EQ(winsim::console_text(second), u"two");
}

// ---- Console output ----------------------------------------------------------------------------

TEST_F(SimStreams, ConsoleOutputIsWrittenAsUtf16) {
  const HANDLE console = winsim::add_console_output();
  SetStdHandle(STD_ERROR_HANDLE, console);
  const std::string text = "Enter the path: h\xC3\xA9 \xF0\x9F\x98\x80\n";
  const Result<std::size_t> written = write_some(StdStream::error, text);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), text.size());
  EXPECT_EQ(winsim::console_text(console), u"Enter the path: h\u00E9 \U0001F600\n");
}

TEST_F(SimStreams, APartialConsoleWriteReportsTheBytesItsUnitsCameFrom) {
  struct Case {
    const char* name;
    std::string text;
    DWORD takes;                         // units the console takes on the first write
    std::size_t reported;                // bytes the raw write reports
    std::vector<std::u16string> writes;  // what the console got, write by write
  };
  const std::vector<Case> cases = {
      {"stop inside ASCII", "abcdef", 4, 4, {u"abcd"}},
      {"stop after a two-byte character", "h\xC3\xA9llo", 2, 3, {u"h\u00E9"}},
      {"stop between the halves of a pair: the second half follows at once",
       "ab\xF0\x9F\x98\x80"
       "c",
       3,
       6,
       {u"ab\xD83D", u"\xDE00"}},
      {"stop right after a pair",
       "\xF0\x9F\x98\x80"
       "c",
       2,
       4,
       {u"\U0001F600"}},
      {"the console takes nothing", "abc", 0, 0, {u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_clean();
    const HANDLE console = winsim::add_console_output();
    winsim::limit_console_writes(console, {c.takes});
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    const Result<std::size_t> written = write_some(StdStream::output, c.text);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written.value(), c.reported);
    EXPECT_EQ(winsim::console_writes(console), c.writes);
  }
}

TEST_F(SimStreams, AWriterOverAStingyConsoleGetsEverythingOutWhole) {
  // Two units a write: pairs land on splits, and each is rejoined.
  const HANDLE console = winsim::add_console_output(2);
  SetStdHandle(STD_ERROR_HANDLE, console);
  RawOutput raw(StdStream::error);
  StreamWriter err(raw, StreamWriter::Buffering::none);
  const std::u16string units = u"x\U0001F600\U0001F601y\U0001F602\u00E9\n";
  ASSERT_TRUE(err.put_text(utf8_of(units)));
  EXPECT_EQ(winsim::console_text(console), units);
  for (const std::u16string& w : winsim::console_writes(console)) {
    ASSERT_FALSE(w.empty());
    EXPECT_FALSE(w.front() >= 0xDC00 && w.front() <= 0xDFFF && w.size() > 1)
        << "a write that starts with a second half carries more: " << winsim::printable(w);
  }
}

TEST_F(SimStreams, ConsoleWritesTakeAtMost4096BytesOfWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t reported;
  };
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
  std::string pairs_offset = "ab";  // puts a four-byte character across the 4096th byte
  for (int i = 0; i < 1100; ++i) pairs_offset += "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"ASCII", std::string(5000, 'a'), 4096},
      {"three-byte characters", euros, 4095},
      {"four-byte characters", pairs_offset, 4094},
      {"text that ends in a cut character", "ab\xE2\x82", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_clean();
    const HANDLE console = winsim::add_console_output();
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    const Result<std::size_t> written = write_some(StdStream::output, c.text);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value(), c.reported);
    EXPECT_EQ(utf8_of(winsim::console_text(console)), c.text.substr(0, c.reported));
  }
}

TEST_F(SimStreams, ConsoleWritesThatStartWithoutAWholeCharacterFail) {
  const std::vector<std::string> texts = {
      "\xFF"
      "abc",
      "\x80", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF"};
  for (const std::string& text : texts) {
    start_clean();
    const HANDLE console = winsim::add_console_output();
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    const Result<std::size_t> written = write_some(StdStream::output, text);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(written.error().message(), non_utf8_message);
    EXPECT_EQ(winsim::console_text(console), u"");
  }
}

TEST_F(SimStreams, ConsoleWriteFailures) {
  const HANDLE console = winsim::add_console_output();
  SetStdHandle(STD_OUTPUT_HANDLE, console);
  winsim::inject(failing("WriteConsoleW", ERROR_ACCESS_DENIED));
  Result<std::size_t> written = write_some(StdStream::output, "abc");
  ASSERT_FALSE(written.ok());
  ASSERT_TRUE(written.error().is_os());
  EXPECT_EQ(written.error().code(), ERROR_ACCESS_DENIED);

  // A console handle that has become invalid swallows the text.
  winsim::inject(failing("WriteConsoleW", ERROR_INVALID_HANDLE));
  written = write_some(StdStream::output, "abc");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 3u);
  EXPECT_EQ(winsim::console_text(console), u"");
}

// ---- Byte output ---------------------------------------------------------------------------

TEST_F(SimStreams, RedirectedOutputGetsTheBytesUnchanged) {
  const HANDLE stream = winsim::add_byte_stream(StreamKind::file);
  SetStdHandle(STD_OUTPUT_HANDLE, stream);
  const std::string text = "\"C:\\\\w\\\\target\" \xC3\xA9 \xFF\xFE\n";
  const Result<std::size_t> written = write_some(StdStream::output, text);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), text.size());
  EXPECT_EQ(winsim::stream_written(stream), text);
}

TEST_F(SimStreams, NativeWritesReportWhatMovedAndTheirErrors) {
  struct Case {
    const char* name;
    NativeStep step;
    bool reader_gone;
    bool ok;
    std::size_t reported_or_code;
  };
  NativeStep partial;
  partial.limit = 2;
  NativeStep pending = partial;
  pending.completion = NativeStep::Completion::after_wait;
  NativeStep stale;
  stale.status = STATUS_INVALID_HANDLE;
  NativeStep denied_after_wait;
  denied_after_wait.completion = NativeStep::Completion::after_wait;
  denied_after_wait.status = STATUS_ACCESS_DENIED;
  const std::vector<Case> cases = {
      {"partial write", partial, false, true, 2},
      {"pending write finished by the wait", pending, false, true, 2},
      {"stale handle swallows the text", stale, false, true, 5},
      {"reader has gone", NativeStep{}, true, false, ERROR_NO_DATA},
      {"error after the wait", denied_after_wait, false, false, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_clean();
    const HANDLE stream = winsim::add_byte_stream(StreamKind::pipe, {}, StreamIo::overlapped);
    winsim::script_native_calls(stream, {c.step});
    if (c.reader_gone) winsim::close_reading_end(stream);
    SetStdHandle(STD_OUTPUT_HANDLE, stream);
    const Result<std::size_t> written = write_some(StdStream::output, "hello");
    ASSERT_EQ(written.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(written.value(), c.reported_or_code);
    } else {
      ASSERT_TRUE(written.error().is_os());
      EXPECT_EQ(static_cast<std::size_t>(written.error().code()), c.reported_or_code);
    }
  }
}

// ---- Calls still pending after their wait ---------------------------------------------------

// The status the process ends with is the fail-fast one, 0xC0000409; a POSIX parent sees
// its low byte.
constexpr int unfinished_status_seen = 0x09;
constexpr const char* unfinished_line =
    "^fatal runtime error: I/O error: operation failed to complete synchronously\n$";

// Standard error is a pipe whose bytes also reach this process's own standard error,
// where the death test looks for them.
void stderr_to_real_stderr() {
  const HANDLE err = winsim::add_byte_stream(StreamKind::pipe);
  winsim::mirror_stream_writes(err, 2);
  SetStdHandle(STD_ERROR_HANDLE, err);
}

TEST_F(SimStreams, AReadStillPendingAfterItsWaitEndsTheProcess) {
  NativeStep never;
  never.completion = NativeStep::Completion::never;
  const HANDLE stream = winsim::add_byte_stream(StreamKind::pipe, "x\n", StreamIo::overlapped);
  winsim::script_native_calls(stream, {never});
  SetStdHandle(STD_INPUT_HANDLE, stream);
  stderr_to_real_stderr();
  EXPECT_EXIT(read_one_line(), testing::ExitedWithCode(unfinished_status_seen), unfinished_line);
}

TEST_F(SimStreams, AWriteStillPendingAfterItsWaitEndsTheProcess) {
  NativeStep never;
  never.completion = NativeStep::Completion::never;
  const HANDLE stream = winsim::add_byte_stream(StreamKind::pipe, {}, StreamIo::overlapped);
  winsim::script_native_calls(stream, {never});
  SetStdHandle(STD_OUTPUT_HANDLE, stream);
  stderr_to_real_stderr();
  EXPECT_EXIT((void)write_some(StdStream::output, "line\n"),
              testing::ExitedWithCode(unfinished_status_seen), unfinished_line);
}

TEST_F(SimStreams, StandardErrorItselfStillPendingStillEndsTheProcess) {
  NativeStep never;
  never.completion = NativeStep::Completion::never;
  const HANDLE err = winsim::add_byte_stream(StreamKind::pipe, {}, StreamIo::overlapped);
  winsim::script_native_calls(err, {never, never});
  SetStdHandle(STD_ERROR_HANDLE, err);
  EXPECT_EXIT((void)write_some(StdStream::error, "prompt"),
              testing::ExitedWithCode(unfinished_status_seen), "");
}

// ---- Messages of failed printing -------------------------------------------------------------

TEST_F(SimStreams, FailedPrintingShowsTheSystemMessage) {
  struct Case {
    StdStream which;
    SysError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {StdStream::output, SysError::os(ERROR_NO_DATA),
       "failed printing to stdout: The pipe is being closed. (os error 232)"},
      {StdStream::error, SysError::os(ERROR_BROKEN_PIPE),
       "failed printing to stderr: The pipe has been ended. (os error 109)"},
      {StdStream::output, SysError::fixed(ErrorKind::invalid_data, non_utf8_message),
       std::string("failed printing to stdout: ") + std::string(non_utf8_message)},
  };
  for (const Case& c : cases) {
    test::StringSink sink;
    ASSERT_TRUE(write_print_failure(c.which, c.error, sink));
    EXPECT_EQ(sink.text, c.text);
  }
}

TEST_F(SimStreams, SystemMessagesLoseTrailingWhiteSpaceAndArriveAsUtf8) {
  winsim::set_system_message(ERROR_ACCESS_DENIED, u"Acc\u00E8s refus\u00E9. \t\r\n\r\n");
  test::StringSink sink;
  ASSERT_TRUE(put_os_message(ERROR_ACCESS_DENIED, sink));
  EXPECT_EQ(sink.text, "Acc\xC3\xA8s refus\xC3\xA9.");
  const std::vector<winsim::Call> formats = winsim::calls("FormatMessageW");
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(winsim::calls("LocalFree").size(), 1u);
}

TEST_F(SimStreams, ACodeWithoutMessageStillGivesText) {
  test::StringSink sink;
  ASSERT_TRUE(write_error_text(SysError::os(12345), sink));
  EXPECT_NE(sink.text.find(" (os error 12345)"), std::string::npos) << sink.text;
  EXPECT_GT(sink.text.size(), std::string(" (os error 12345)").size());
}

}  // namespace
}  // namespace ts

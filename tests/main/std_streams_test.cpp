/*
 * Checks when StreamWriter passes text on and how LineReader gathers a line, with doubles in
 * memory in place of the real streams. A test queues steps or chunks in a double, drives the
 * writer or reader on top of it, and compares the raw calls that were recorded. One raw call uses
 * up one queued entry, so an entry has to be queued just before the call it is meant for. With
 * nothing queued, output takes everything and input is at its end. The texts of print failures are
 * checked separately through a string sink.
 */
#include "main/std_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "support/string_sink.h"

namespace ts {
namespace {

// Several tests hold 1000 bytes and add 24 or 100 more, which counts on a size of 1024. If the
// size changes, those numbers must change with it.
constexpr std::size_t line_size = StreamWriter::line_buffer_size;

// Records every raw write. Each call takes what its scripted step allows: a byte limit,
// an error, or (with no step left) everything.
class FakeOutput final : public ByteOutput {
 public:
  // An error takes precedence over the limit, and the default limit takes the whole piece.
  struct Step {
    std::size_t limit = SIZE_MAX;
    std::optional<SysError> error;
  };

  Result<std::size_t> write_some(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty()) << "a raw write of nothing";
    Step step;
    if (!steps.empty()) {
      step = steps.front();
      steps.pop_front();
    }
    // A failed call returns before anything is recorded, so it leaves no trace in writes. A step
    // with limit 0, in contrast, records an empty string.
    if (step.error) return *step.error;
    const std::size_t taken = std::min(step.limit, bytes.size());
    writes.emplace_back(bytes.substr(0, taken));
    return taken;
  }

  // For tests in which the text matters but not where it was split.
  std::string all() const {
    std::string joined;
    for (const std::string& w : writes) joined += w;
    return joined;
  }

  std::deque<Step> steps;
  std::vector<std::string> writes;
};

using Writes = std::vector<std::string>;

class LineBufferedWriter : public testing::Test {
 protected:
  // The order of the two members matters: writer is built from raw, so raw must be constructed
  // first and destroyed last.
  FakeOutput raw;
  StreamWriter writer{raw, StreamWriter::Buffering::line};
};

TEST_F(LineBufferedWriter, TextWithoutLineFeedWaitsForFlush) {
  EXPECT_TRUE(writer.put_text("abc"));
  EXPECT_TRUE(writer.put_char(U'\xE9'));
  EXPECT_EQ(raw.writes, Writes{});
  EXPECT_TRUE(writer.flush().ok());
  EXPECT_EQ(raw.writes, Writes{"abc\xC3\xA9"});
  EXPECT_TRUE(writer.flush().ok());
  // The second flush finds an empty buffer and must not make a raw write.
  EXPECT_EQ(raw.writes.size(), 1u);
}

TEST_F(LineBufferedWriter, LineFeedHandsOnBufferAndLineInOneWrite) {
  EXPECT_TRUE(writer.put_text("\"/a/target\""));
  EXPECT_TRUE(writer.put_char(U'\n'));
  EXPECT_EQ(raw.writes, Writes{"\"/a/target\"\n"});
}

TEST_F(LineBufferedWriter, TextAfterTheLastLineFeedStaysBuffered) {
  // The text is divided at the last line feed, not the first, so both complete lines leave in one
  // write and "thr" waits.
  EXPECT_TRUE(writer.put_text("one\ntwo\nthr"));
  EXPECT_EQ(raw.writes, Writes{"one\ntwo\n"});
  EXPECT_TRUE(writer.put_text("ee\n"));
  EXPECT_EQ(raw.writes, (Writes{"one\ntwo\n", "three\n"}));
}

TEST_F(LineBufferedWriter, PieceThatDoesNotFitWritesOutTheBufferFirst) {
  const std::string held(1000, 'a');
  const std::string piece(24, 'b');
  EXPECT_TRUE(writer.put_text(held));
  EXPECT_TRUE(writer.put_text(piece));  // exactly fills the buffer
  EXPECT_EQ(raw.writes, Writes{});
  // The buffer holds 1024 bytes and has no room for one more. Its content goes out first, and "c"
  // takes its place in the buffer.
  EXPECT_TRUE(writer.put_text("c"));
  EXPECT_EQ(raw.writes, Writes{held + piece});
  EXPECT_TRUE(writer.flush().ok());
  EXPECT_EQ(raw.writes.back(), "c");
}

TEST_F(LineBufferedWriter, LargePiecesAreWrittenDirectly) {
  // One byte below the buffer size is still held; a piece of the full size goes straight to the
  // stream. The held text has to leave before it, or the order would be turned round.
  const std::string below(line_size - 1, 'x');
  const std::string at(line_size, 'y');
  EXPECT_TRUE(writer.put_text(below));
  EXPECT_EQ(raw.writes, Writes{});
  EXPECT_TRUE(writer.put_text(at));
  EXPECT_EQ(raw.writes, (Writes{below, at}));
  EXPECT_TRUE(writer.flush().ok());
  EXPECT_EQ(raw.writes.size(), 2u);
}

TEST_F(LineBufferedWriter, LineThatDoesNotFitBesideTheBufferGoesSeparately) {
  const std::string held(1000, 'a');
  const std::string line = std::string(100, 'b') + "\n";
  // 1000 held bytes and a line of 101 make 1101, too many for the buffer, so they are not joined
  // into one write.
  EXPECT_TRUE(writer.put_text(held));
  EXPECT_TRUE(writer.put_text(line));
  EXPECT_EQ(raw.writes, (Writes{held, line}));
}

TEST_F(LineBufferedWriter, LongLineBuiltCharByCharIsOutWhenItsLineFeedIs) {
  // As the display form of a long path arrives: one character per call.
  std::string expected;
  for (int i = 0; i < 1500; ++i) {
    // 750 letters of 1 byte and 750 of 3 bytes make 3000 bytes, so the buffer runs full in the
    // middle of the line more than once.
    const char32_t c = i % 2 == 0 ? U'a' : U'\x20AC';
    ASSERT_TRUE(writer.put_char(c));
    expected += c == U'a' ? "a" : "\xE2\x82\xAC";
  }
  ASSERT_TRUE(writer.put_char(U'\n'));
  expected += "\n";
  EXPECT_EQ(raw.all(), expected);
  // Counted before the flush: if the flush adds a write, the line feed had not pushed out the
  // whole line.
  const std::size_t writes = raw.writes.size();
  EXPECT_TRUE(writer.flush().ok());
  EXPECT_EQ(raw.writes.size(), writes) << "part of the line was still buffered";
  for (const std::string& w : raw.writes) EXPECT_LE(w.size(), line_size);
}

TEST_F(LineBufferedWriter, PartialWritesAreRepeatedUntilComplete) {
  // Three bytes a call, with more steps than needed. The 9 bytes of "abcdefgh\n" take three calls,
  // and being cut short is not an error.
  for (int i = 0; i < 10; ++i) raw.steps.push_back({3, std::nullopt});
  EXPECT_TRUE(writer.put_text("abcd"));
  EXPECT_TRUE(writer.put_text("efgh\nij"));
  EXPECT_EQ(raw.writes, (Writes{"abc", "def", "gh\n"}));
  EXPECT_TRUE(writer.flush().ok());
  EXPECT_EQ(raw.writes.back(), "ij");
  EXPECT_FALSE(writer.last_error());
}

TEST_F(LineBufferedWriter, StreamErrorIsKeptAndTheLatestWins) {
  raw.steps.push_back({SIZE_MAX, SysError::os(EPIPE)});
  EXPECT_FALSE(writer.put_text("line\n"));
  ASSERT_TRUE(writer.last_error());
  EXPECT_TRUE(writer.last_error()->is_os());
  EXPECT_EQ(writer.last_error()->code(), EPIPE);

  // The writer does not give up for good after a failure: the next piece reaches the stream again,
  // and its error replaces the one kept before.
  raw.steps.push_back({SIZE_MAX, SysError::os(ENOSPC)});
  EXPECT_FALSE(writer.put_text(std::string(2 * line_size, 'z')));
  ASSERT_TRUE(writer.last_error());
  EXPECT_EQ(writer.last_error()->code(), ENOSPC);
}

TEST_F(LineBufferedWriter, UnwrittenLineIsWrittenOutBeforeNewText) {
  EXPECT_TRUE(writer.put_text("ab"));
  raw.steps.push_back({1, std::nullopt});
  raw.steps.push_back({SIZE_MAX, SysError::os(EIO)});
  EXPECT_FALSE(writer.put_text("c\n"));  // "a" went out, "bc\n" is left
  EXPECT_EQ(raw.writes, Writes{"a"});
  // "d" has no line feed, but the text left over from the failed line does, so that text goes out
  // now. "d" itself waits for the flush.
  EXPECT_TRUE(writer.put_text("d"));
  EXPECT_EQ(raw.writes, (Writes{"a", "bc\n"}));
  EXPECT_TRUE(writer.flush().ok());
  EXPECT_EQ(raw.writes, (Writes{"a", "bc\n", "d"}));
}

TEST_F(LineBufferedWriter, WriteTakingNothingFails) {
  struct Row {
    const char* name;
    std::string held;
    std::string piece;  // empty: fail on flush
    const char* message;
  };
  // The message tells which text was stuck: a piece on its way straight to the stream, or the
  // content of the buffer. In the "buffer full" row 1000 + 100 bytes exceed 1024, so the held text
  // is written first and fails, and the new piece does not get its turn.
  const Row rows[] = {
      {"direct line", "", "line\n", "failed to write whole buffer"},
      {"direct large piece", "", std::string(line_size, 'x'), "failed to write whole buffer"},
      {"buffer with line", "ab", "c\n", "failed to write the buffered data"},
      {"buffer full", std::string(1000, 'x'), std::string(100, 'y'),
       "failed to write the buffered data"},
      {"flush", "ab", "", "failed to write the buffered data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeOutput out;
    StreamWriter w(out, StreamWriter::Buffering::line);
    if (!row.held.empty()) {
      ASSERT_TRUE(w.put_text(row.held));
    }
    // Queued after the held text, which stays in the buffer without a raw write, so the step meets
    // the write under test.
    out.steps.push_back({0, std::nullopt});
    if (row.piece.empty()) {
      const Status flushed = w.flush();
      ASSERT_FALSE(flushed.ok());
      EXPECT_EQ(flushed.error().message(), row.message);
    } else {
      EXPECT_FALSE(w.put_text(row.piece));
    }
    ASSERT_TRUE(w.last_error());
    EXPECT_EQ(w.last_error()->kind(), ErrorKind::write_zero);
    EXPECT_EQ(w.last_error()->message(), row.message);
  }
}

TEST(UnbufferedWriter, EveryPieceGoesOutAtOnce) {
  FakeOutput raw;
  StreamWriter writer(raw, StreamWriter::Buffering::none);
  EXPECT_TRUE(writer.put_text("Enter the path: "));
  EXPECT_EQ(raw.writes, Writes{"Enter the path: "});
  // The stream takes 1 of the 4 bytes of the character, and the writer sends the other 3 in a
  // second call. A raw write may thus end inside a character.
  raw.steps.push_back({1, std::nullopt});
  EXPECT_TRUE(writer.put_char(U'\x1F600'));
  EXPECT_EQ(raw.writes, (Writes{"Enter the path: ", "\xF0", "\x9F\x98\x80"}));

  raw.steps.push_back({0, std::nullopt});
  EXPECT_FALSE(writer.put_text("x"));
  ASSERT_TRUE(writer.last_error());
  EXPECT_EQ(writer.last_error()->kind(), ErrorKind::write_zero);
  EXPECT_EQ(writer.last_error()->message(), "failed to write whole buffer");
}

TEST(PrintFailure, Messages) {
  test::StringSink message;
  // The wording for the code depends on the system, so the expected text is built from what
  // put_os_message gives here.
  ASSERT_TRUE(put_os_message(32, message));
  test::StringSink a;
  EXPECT_TRUE(write_print_failure(StdStream::output, SysError::os(32), a));
  EXPECT_EQ(a.text, "failed printing to stdout: " + message.text + " (os error 32)");
  // The system's text comes without the line break it may be stored with.
  ASSERT_FALSE(message.text.empty());
  EXPECT_EQ(std::string_view(" \t\r\n").find(message.text.back()), std::string_view::npos);
  test::StringSink b;
  EXPECT_TRUE(write_print_failure(
      StdStream::error, SysError::fixed(ErrorKind::write_zero, "failed to write whole buffer"),
      b));
  EXPECT_EQ(b.text, "failed printing to stderr: failed to write whole buffer");
}

// Hands out scripted chunks of input, then end of input.
class FakeInput final : public ByteInput {
 public:
  // An error takes precedence over the bytes, which are then ignored.
  struct Chunk {
    std::string bytes;
    std::optional<SysError> error;
  };

  Result<std::size_t> read_some(char* buf, std::size_t cap) override {
    caps.push_back(cap);
    if (chunks.empty()) return std::size_t{0};
    Chunk chunk = chunks.front();
    chunks.pop_front();
    if (chunk.error) return *chunk.error;
    // A scripted chunk must fit into one read, since it is copied whole and not split over two.
    EXPECT_LE(chunk.bytes.size(), cap);
    std::memcpy(buf, chunk.bytes.data(), chunk.bytes.size());
    return chunk.bytes.size();
  }

  std::deque<Chunk> chunks;
  std::vector<std::size_t> caps;
};

FakeInput::Chunk bytes(std::string b) { return {std::move(b), std::nullopt}; }
FakeInput::Chunk failure(int code) { return {"", SysError::os(code)}; }

TEST(LineReader, ReadsUpToAndIncludingTheFirstLineFeed) {
  struct Row {
    const char* name;
    std::vector<FakeInput::Chunk> chunks;
    std::string line;
  };
  const Row rows[] = {
      {"one chunk", {bytes("/a b\r\nnext\n")}, "/a b\r\n"},
      {"several chunks", {bytes("/a"), bytes(" b"), bytes("\nnext")}, "/a b\n"},
      {"no line feed", {bytes("/a"), bytes("b")}, "/ab"},
      {"empty input", {}, ""},
      {"empty line", {bytes("\n/x\n")}, "\n"},
      {"character split between reads", {bytes("\xC3"), bytes("\xA9\n")}, "\xC3\xA9\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeInput in;
    in.chunks.assign(row.chunks.begin(), row.chunks.end());
    LineReader reader(in);
    // The text already in the string shows that read_line appends, and that its count covers the
    // new bytes alone.
    std::string line = "kept:";
    Result<std::size_t> got = reader.read_line(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), row.line.size());
    EXPECT_EQ(line, "kept:" + row.line);
    // Each read is offered the whole buffer, also after a short one; the bytes of earlier chunks
    // do not reduce the room.
    for (std::size_t cap : in.caps) EXPECT_EQ(cap, LineReader::buffer_size);
  }
}

TEST(LineReader, LineLongerThanTheBuffer) {
  FakeInput in;
  const std::string first(LineReader::buffer_size, 'a');
  const std::string second(5000, 'b');
  // The first chunk fills the buffer without a line feed, so its bytes must be moved into the line
  // before the second read uses the buffer again.
  in.chunks = {bytes(first), bytes(second + "\nrest")};
  LineReader reader(in);
  std::string line;
  ASSERT_TRUE(reader.read_line(line).ok());
  EXPECT_EQ(line, first + second + "\n");
}

TEST(LineReader, FailuresAndInvalidText) {
  struct Row {
    const char* name;
    std::vector<FakeInput::Chunk> chunks;
    ErrorKind kind;
    int code;             // for os errors
    const char* message;  // for the others
    const char* line_after;
  };
  // Invalid text leaves the string as it was, without even the good "/a" before it. After a failed
  // read, valid bytes that had arrived are kept, which gives "kept/a", while invalid ones are
  // dropped. When both happen the read error is reported, as it is the one that stopped the input.
  const Row rows[] = {
      {"invalid bytes", {bytes("/a\xFF\n")}, ErrorKind::invalid_data, 0,
       "stream did not contain valid UTF-8", "kept"},
      {"truncated character at the end", {bytes("/a\xE2\x82")}, ErrorKind::invalid_data, 0,
       "stream did not contain valid UTF-8", "kept"},
      {"failed read", {bytes("/a"), failure(EIO)}, ErrorKind::os, EIO, "", "kept/a"},
      {"failed read after invalid bytes", {bytes("\xFF"), failure(EIO)}, ErrorKind::os, EIO, "",
       "kept"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeInput in;
    in.chunks.assign(row.chunks.begin(), row.chunks.end());
    LineReader reader(in);
    std::string line = "kept";
    Result<std::size_t> got = reader.read_line(line);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), row.kind);
    if (row.kind == ErrorKind::os) {
      EXPECT_EQ(got.error().code(), row.code);
    } else {
      EXPECT_EQ(got.error().message(), row.message);
    }
    EXPECT_EQ(line, row.line_after);
  }
}

}  // namespace
}  // namespace ts

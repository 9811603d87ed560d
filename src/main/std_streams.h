#pragma once
// The standard streams as the program uses them: writers that are TextSinks and the
// reader of the prompted line. The rules here hold on every platform; the raw calls
// below them come from std_handles.
//
// A writer hands every piece on until the stream has taken all of it. When the stream
// fails, the writer keeps that error (a later one replacing an earlier one) and the call
// reports failure. Standard error is unbuffered. Standard output is line-buffered with
// 1024 bytes: a piece without a line feed waits in the buffer while it fits (one of 1024
// bytes or more is written directly), and a piece holding a line feed is handed on at
// once, with what was buffered, up to its last line feed; so a whole line is out before
// the call that ends it returns.
//
// Each stream has a lock. The TextSink calls do not take it: whoever writes a line or the
// prompt holds it across all the calls for it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "main/std_handles.h"
#include "quote/text_sink.h"
#include "sweep/result.h"

namespace ts {

// Where a writer's bytes go: one raw call, as std_handles' write_some.
class ByteOutput {
 public:
  virtual Result<std::size_t> write_some(std::string_view bytes) = 0;

 protected:
  ~ByteOutput() = default;
};

// Where a reader's bytes come from: one raw call, as std_handles' read_some.
class ByteInput {
 public:
  virtual Result<std::size_t> read_some(char* buf, std::size_t cap) = 0;

 protected:
  ~ByteInput() = default;
};

class StreamWriter final : public TextSink {
 public:
  enum class Buffering { none, line };
  static constexpr std::size_t line_buffer_size = 1024;

  StreamWriter(ByteOutput& out, Buffering buffering);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  bool put_text(std::string_view text) override;
  bool put_char(char32_t c) override;

  // Writes out what is buffered.
  Status flush();

  // The stream's latest error, if it ever failed.
  const std::optional<SysError>& last_error() const { return last_error_; }

  std::mutex& lock() { return lock_; }

 private:
  bool put_line_buffered(std::string_view text);
  bool fail(SysError error);
  // Hands bytes on until all are taken; a call that takes nothing fails with zero_message.
  Status write_all(std::string_view bytes, std::string_view zero_message);
  Status write_out_buffer();
  void append(std::string_view bytes);

  ByteOutput& out_;
  Buffering buffering_;
  std::size_t used_ = 0;
  char buffer_[line_buffer_size];
  std::optional<SysError> last_error_;
  std::mutex lock_;
};

class LineReader {
 public:
  static constexpr std::size_t buffer_size = 12288;

  explicit LineReader(ByteInput& in);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Appends to line every byte up to and including the first line feed, or up to the end
  // of the input, and returns how many bytes were appended. The bytes appended must form
  // valid UTF-8; when they do not, they are taken off again and the read fails, unless
  // the stream itself failed, whose error then stands.
  Result<std::size_t> read_line(std::string& line);

  std::mutex& lock() { return lock_; }

 private:
  ByteInput& in_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::mutex lock_;
};

// The process-wide streams.
StreamWriter& std_out();
StreamWriter& std_err();
LineReader& std_in();

// "failed printing to stdout: " (or stderr) and the error's text: the system's message
// and " (os error N)" for a platform error, the fixed message for the others.
bool write_print_failure(StdStream which, const SysError& error, TextSink& sink);

// The system's message and " (os error N)" for a platform error, the message otherwise.
bool write_error_text(const SysError& error, TextSink& sink);

}  // namespace ts

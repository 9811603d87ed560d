/*
 * Turns raw stream calls, which may move only part of what is asked, into whole writes and whole
 * lines. Output goes from put_text either straight to write_all or through the line buffer, and an
 * error met on the way is kept by fail. Input is read in blocks, from which read_line cuts one
 * line per call, leaving the remainder for the next. The process-wide writers and the reader are
 * built on first use over thin adapters to the raw calls.
 */
#include "main/std_streams.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "main/utf8.h"

namespace ts {

namespace {

constexpr std::string_view whole_write_failed = "failed to write whole buffer";
constexpr std::string_view buffer_write_failed = "failed to write the buffered data";
constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

class StdHandleOutput final : public ByteOutput {
 public:
  explicit StdHandleOutput(StdStream which) : which_(which) {}
  Result<std::size_t> write_some(std::string_view bytes) override {
    // The ts:: is needed because the member of the same name hides the free function.
    return ts::write_some(which_, bytes);
  }

 private:
  StdStream which_;
};

class StdHandleInput final : public ByteInput {
 public:
  Result<std::size_t> read_some(char* buf, std::size_t cap) override {
    return ts::read_some(buf, cap);
  }
};

}  // namespace

StreamWriter::StreamWriter(ByteOutput& out, Buffering buffering)
    : out_(out), buffering_(buffering) {}

bool StreamWriter::put_text(std::string_view text) {
  if (text.empty()) return true;
  if (buffering_ == Buffering::line) return put_line_buffered(text);
  // Without buffering a failure may come after part of the text has gone out; that part is not
  // reported.
  const Status written = write_all(text, whole_write_failed);
  return written.ok() || fail(written.error());
}

bool StreamWriter::put_char(char32_t c) {
  char utf8[4];
  return put_text(std::string_view(utf8, static_cast<std::size_t>(encode_utf8(c, utf8))));
}

Status StreamWriter::flush() {
  const Status written = write_out_buffer();
  if (!written.ok()) fail(written.error());
  return written;
}

bool StreamWriter::put_line_buffered(std::string_view text) {
  const std::size_t last_lf = text.rfind('\n');
  if (last_lf == std::string_view::npos) {
    // A finished line still waiting (its write-out failed earlier) goes before new text.
    if (used_ > 0 && buffer_[used_ - 1] == '\n') {
      const Status written = write_out_buffer();
      if (!written.ok()) return fail(written.error());
    }
    // used_ never exceeds the buffer size, so the subtraction cannot wrap. With 1000 bytes
    // waiting, a piece of 30 does not fit the 24 left, and the buffer is written out first.
    if (text.size() > line_buffer_size - used_) {
      const Status written = write_out_buffer();
      if (!written.ok()) return fail(written.error());
    }
    // The buffer is empty whenever this holds, as such a piece fits beside no waiting byte;
    // writing directly therefore keeps the order.
    if (text.size() >= line_buffer_size) {
      const Status written = write_all(text, whole_write_failed);
      return written.ok() || fail(written.error());
    }
    append(text);
    return true;
  }

  const std::string_view lines = text.substr(0, last_lf + 1);
  const std::string_view rest = text.substr(last_lf + 1);
  if (used_ == 0) {
    const Status written = write_all(lines, whole_write_failed);
    if (!written.ok()) return fail(written.error());
  } else if (lines.size() <= line_buffer_size - used_) {
    // Joining the lines to the waiting text lets one raw call carry both. If the write-out fails,
    // what was not taken stays buffered although the caller is told of a failure.
    append(lines);
    const Status written = write_out_buffer();
    if (!written.ok()) return fail(written.error());
  } else {
    // The waiting text must go first to keep the order; if it fails, the new lines are not tried
    // and are not buffered.
    Status written = write_out_buffer();
    if (written.ok()) written = write_all(lines, whole_write_failed);
    if (!written.ok()) return fail(written.error());
  }
  // The rest holds no line feed, so this recursion goes one level deep, and it starts with an
  // empty buffer.
  return rest.empty() || put_line_buffered(rest);
}

// Always gives false, so that callers can record the error and report failure in one expression.
bool StreamWriter::fail(SysError error) {
  last_error_ = error;
  return false;
}

Status StreamWriter::write_all(std::string_view bytes, std::string_view zero_message) {
  while (!bytes.empty()) {
    Result<std::size_t> taken = out_.write_some(bytes);
    if (!taken.ok()) return taken.error();
    if (taken.value() == 0) return SysError::fixed(ErrorKind::write_zero, zero_message);
    // The cap keeps remove_prefix within the text even if an output reports more than it was
    // given.
    bytes.remove_prefix(std::min(taken.value(), bytes.size()));
  }
  return {};
}

// Stops at the first failure and keeps only the untaken bytes: if 60 of 100 go out before an
// error, the last 40 move to the front and used_ becomes 40, so a later attempt repeats nothing.
Status StreamWriter::write_out_buffer() {
  std::size_t done = 0;
  Status written;
  while (done < used_) {
    Result<std::size_t> taken = out_.write_some(std::string_view(buffer_ + done, used_ - done));
    if (!taken.ok()) {
      written = taken.error();
      break;
    }
    if (taken.value() == 0) {
      written = SysError::fixed(ErrorKind::write_zero, buffer_write_failed);
      break;
    }
    done += std::min(taken.value(), used_ - done);
  }
  // What was taken is gone; what was not stays for the next write-out.
  std::memmove(buffer_, buffer_ + done, used_ - done);
  used_ -= done;
  return written;
}

// The caller must have made sure that the bytes fit; there is no check here.
void StreamWriter::append(std::string_view bytes) {
  std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

LineReader::LineReader(ByteInput& in) : in_(in), buffer_(new char[buffer_size]) {}

Result<std::size_t> LineReader::read_line(std::string& line) {
  const std::size_t start = line.size();
  // A stream error is held back until the bytes read before it have been checked.
  std::optional<SysError> failure;
  for (;;) {
    if (pos_ == end_) {
      Result<std::size_t> got = in_.read_some(buffer_.get(), buffer_size);
      if (!got.ok()) {
        failure = got.error();
        break;
      }
      // At the end of input a last line without a line feed is still returned; a result of 0 means
      // nothing was left.
      if (got.value() == 0) break;
      pos_ = 0;
      end_ = std::min(got.value(), buffer_size);
    }
    const char* from = buffer_.get() + pos_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
    if (lf != nullptr) {
      const std::size_t count = static_cast<std::size_t>(lf - from) + 1;
      line.append(from, count);
      pos_ += count;
      break;
    }
    line.append(from, end_ - pos_);
    pos_ = end_;
  }
  // The check waits for the whole line because a character may be split between two blocks. Text
  // that was in line before the call is not checked.
  if (!is_valid_utf8(std::string_view(line).substr(start))) {
    line.resize(start);
    if (failure) return *failure;
    return SysError::fixed(ErrorKind::invalid_data, not_utf8);
  }
  // Here the valid bytes read before the error stay in line, although the call reports failure.
  if (failure) return *failure;
  return line.size() - start;
}

StreamWriter& std_out() {
  static StdHandleOutput raw(StdStream::output);
  // The writer refers to raw, which is built first and so outlives it. Destroying the writer
  // writes nothing out, so an unfinished line needs a flush() before the process ends.
  static StreamWriter writer(raw, StreamWriter::Buffering::line);
  return writer;
}

StreamWriter& std_err() {
  static StdHandleOutput raw(StdStream::error);
  static StreamWriter writer(raw, StreamWriter::Buffering::none);
  return writer;
}

LineReader& std_in() {
  static StdHandleInput raw;
  static LineReader reader(raw);
  return reader;
}

bool write_error_text(const SysError& error, TextSink& sink) {
  if (!error.is_os()) return sink.put_text(error.message());
  // A 32-bit code takes at most 11 characters with its sign, so the conversion cannot run out of
  // room.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, error.code()).ptr;
  return put_os_message(error.code(), sink) && sink.put_text(" (os error ") &&
         sink.put_text(std::string_view(digits, static_cast<std::size_t>(end - digits))) &&
         sink.put_text(")");
}

bool write_print_failure(StdStream which, const SysError& error, TextSink& sink) {
  const std::string_view label = which == StdStream::output ? "stdout" : "stderr";
  return sink.put_text("failed printing to ") && sink.put_text(label) && sink.put_text(": ") &&
         write_error_text(error, sink);
}

}  // namespace ts

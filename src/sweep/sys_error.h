#pragma once
// The one error value of the program: a kind and either a platform error code (errno on
// POSIX, a Win32 error code on Windows) or a fixed message. Errors travel as values;
// nothing here throws.

#include <string_view>

#include "quote/text_sink.h"

namespace ts {

enum class ErrorKind {
  os,             // carries a platform error code
  invalid_input,  // e.g. a path holding a NUL character
  invalid_data,   // e.g. text that is not valid UTF-8
  write_zero,     // a write that took no bytes
  other,
};

class SysError {
 public:
  static SysError os(int code) { return SysError(ErrorKind::os, code, {}); }
  static SysError fixed(ErrorKind kind, std::string_view message) {
    return SysError(kind, 0, message);
  }

  ErrorKind kind() const { return kind_; }
  bool is_os() const { return kind_ == ErrorKind::os; }
  // Meaningful only for is_os().
  int code() const { return code_; }
  // Meaningful only for !is_os(); a string literal that outlives the program.
  std::string_view message() const { return message_; }

 private:
  SysError(ErrorKind kind, int code, std::string_view message)
      : kind_(kind), code_(code), message_(message) {}
  ErrorKind kind_;
  int code_;
  std::string_view message_;
};

// The name under which a kind is shown in a report.
std::string_view kind_name(ErrorKind kind);

// Writes the platform's own message text for an error code, trailing white space removed.
bool put_os_message(int code, TextSink& sink);

}  // namespace ts

#include "main/fatal.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "main/option_platform.h"
#include "main/stack_trace.h"
#include "main/std_streams.h"
#include "quote/quote_path.h"

namespace ts {

namespace {

constexpr std::string_view unhandled = "an operation failed and its failure was not handled: ";
constexpr char trace_variable[] = "TARGETSWEEP_BACKTRACE";

bool put_number(long long value, TextSink& sink) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return sink.put_text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool stack_trace_wanted() {
  const char* value = std::getenv(trace_variable);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Each part of the report is written whatever became of the one before it: a report that
// cannot be written whole is still worth its remaining lines.
template <class WriteMessage>
[[noreturn]] void stop(const std::source_location& where, WriteMessage write_message) {
  StreamWriter& err = std_err();
  {
    std::lock_guard<std::mutex> held(err.lock());
    (void)(err.put_text("thread 'main' stopped at ") &&
           err.put_text(source_tree_path(where.file_name())) && err.put_text(":") &&
           put_number(where.line(), err) && err.put_text(":") &&
           put_number(where.column(), err) && err.put_text(":\n"));
    (void)write_message(err);
    (void)err.put_text("\n");
    if (stack_trace_wanted()) {
      write_stack_trace(err);
    } else {
      (void)(err.put_text("note: set `") && err.put_text(trace_variable) &&
             err.put_text("=1` in the environment to see a stack trace\n"));
    }
  }
  StreamWriter& out = std_out();
  {
    std::lock_guard<std::mutex> held(out.lock());
    (void)out.flush();
  }
  std::_Exit(fatal_exit_status);
}

}  // namespace

std::string_view source_tree_path(std::string_view file_name) {
  // The last "src" folder in the name is the tree's own: nothing below it is called so.
  for (std::size_t end = file_name.size(); end >= 4; --end) {
    const std::size_t at = end - 4;
    const std::string_view here = file_name.substr(at, 4);
    if ((here == "src/" || here == "src\\") &&
        (at == 0 || file_name[at - 1] == '/' || file_name[at - 1] == '\\')) {
      return file_name.substr(at);
    }
  }
  return file_name;
}

bool write_read_error(const SysError& error, TextSink& sink) {
  if (!(sink.put_text("error of kind ") && sink.put_text(kind_name(error.kind())))) return false;
  if (!error.is_os()) return sink.put_text(": ") && sink.put_text(error.message());
  return sink.put_text(", code ") && put_number(error.code(), sink) &&
         sink.put_text(": ") && put_os_message(error.code(), sink);
}

bool write_removal_cause(const RemovalFailure& cause, TextSink& sink) {
  return sink.put_text("caused by: ") && write_error_text(cause.error, sink) &&
         sink.put_text(" at ") && quote_path(cause.entry.bytes(), sink) && sink.put_char(U'\n');
}

void fatal_stop(const RemovalError& failure, std::source_location where) {
  stop(where, [&](TextSink& sink) {
    return sink.put_text(unhandled) && failure.write_text(sink) &&
           write_removal_cause(failure.cause(), sink);
  });
}

void fatal_stop(const ShortageError& failure, std::source_location where) {
  stop(where, [&](TextSink& sink) {
    return sink.put_text(unhandled) && failure.write_text(sink) &&
           sink.put_text("caused by: ") && write_error_text(failure.cause(), sink) &&
           sink.put_char(U'\n');
  });
}

void fatal_stop(const NotUnicode& failure, std::source_location where) {
  stop(where, [&](TextSink& sink) {
    return sink.put_text(unhandled) && quote_path(failure.element.bytes(), sink);
  });
}

void fatal_stop(const UnknownOption& failure, std::source_location where) {
  stop(where, [&](TextSink& sink) {
    return write_unknown_option(failure.element, native_option_syntax(), sink);
  });
}

void fatal_stop(const ReadFailed& failure, std::source_location where) {
  stop(where, [&](TextSink& sink) {
    return sink.put_text(unhandled) && write_read_error(failure.error, sink);
  });
}

void fatal_stop(const PrintFailed& failure, std::source_location where) {
  stop(where, [&](TextSink& sink) {
    return write_print_failure(failure.stream, failure.error, sink);
  });
}

}  // namespace ts

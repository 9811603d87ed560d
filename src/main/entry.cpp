#include "main/entry.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "main/args.h"
#include "main/fatal.h"
#include "main/option_platform.h"
#include "main/options.h"
#include "main/std_handles.h"
#include "main/std_streams.h"
#include "main/trim.h"
#include "sweep/sweep.h"

namespace ts {

namespace {

constexpr std::string_view prompt = "Enter the path: ";

// Each announced line is written whole under the stdout lock, and is out of the buffer
// before the deletion it announces starts.
class StdoutAnnouncer final : public Announcer {
 public:
  bool announce(const Path& dir) override {
    StreamWriter& out = std_out();
    std::lock_guard<std::mutex> held(out.lock());
    return write_announcement(dir, out);
  }
};

SysError kept_error(const StreamWriter& writer) {
  // A writer that reported a failure always holds its reason.
  return writer.last_error().value_or(
      SysError::fixed(ErrorKind::other, "the stream failed without a reason"));
}

void sweep_root(Path root) {
  StdoutAnnouncer announcer;
  SweepResult result = sweep(std::move(root), announcer);
  if (const RemovalError* failed = std::get_if<RemovalError>(&result)) fatal_stop(*failed);
  if (const ShortageError* failed = std::get_if<ShortageError>(&result)) fatal_stop(*failed);
  if (std::holds_alternative<AnnouncementFailed>(result)) {
    fatal_stop(PrintFailed{StdStream::output, kept_error(std_out())});
  }
}

Path prompt_for_root() {
  StreamWriter& err = std_err();
  bool prompted;
  {
    std::lock_guard<std::mutex> held(err.lock());
    prompted = err.put_text(prompt);
  }
  if (!prompted) fatal_stop(PrintFailed{StdStream::error, kept_error(err)});

  std::string line;
  LineReader& in = std_in();
  std::optional<SysError> failure;
  {
    std::lock_guard<std::mutex> held(in.lock());
    Result<std::size_t> read = in.read_line(line);
    if (!read.ok()) failure = read.error();
  }
  if (failure) fatal_stop(ReadFailed{*failure});
  return Path(trim_white_space(line));
}

// Help or the version on standard output, in place of any sweep.
template <class Write>
int print_instead(Write write) {
  StreamWriter& out = std_out();
  bool written;
  {
    std::lock_guard<std::mutex> held(out.lock());
    written = write(out) && out.flush().ok();
  }
  if (!written) fatal_stop(PrintFailed{StdStream::output, kept_error(out)});
  return 0;
}

}  // namespace

int run() {
  prepare_std_handles();

  const std::vector<Path> elements = arg_list();
  // Every argument is looked at before the first root is swept: an option the user
  // expected must not let a tree go first.
  const OptionSyntax syntax = native_option_syntax();
  if (const std::optional<OptionArgument> option =
          first_option(elements, syntax, [](const Path& e) { return names_something(e); })) {
    if (option->form == ArgumentForm::help) {
      return print_instead([&](TextSink& out) { return write_usage(syntax, out); });
    }
    if (option->form == ArgumentForm::version) {
      return print_instead([](TextSink& out) { return write_version(out); });
    }
    fatal_stop(UnknownOption{*option->element});
  }
  bool first = true;
  for (const Path& element : elements) {
    const std::optional<std::string> text = arg_text(element);
    if (!text) fatal_stop(NotUnicode{element});
    if (first) {
      first = false;  // the program's own name: checked, never swept
      continue;
    }
    sweep_root(Path(*text));
  }

  // Only the length of a fresh list counts here: no root at all means asking for one.
  if (arg_list().size() == 1) sweep_root(prompt_for_root());

  StreamWriter& out = std_out();
  {
    std::lock_guard<std::mutex> held(out.lock());
    (void)out.flush();
  }
  return 0;
}

}  // namespace ts

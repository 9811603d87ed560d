#include "main/options.h"

#include "quote/quote_path.h"

#ifndef TARGETSWEEP_VERSION
#error "the build gives TARGETSWEEP_VERSION, the version of project()"
#endif

namespace ts {

namespace {

constexpr std::string_view usage_line = "usage: targetsweep ROOT...";

constexpr std::string_view about =
    "       targetsweep          (asks for one root: \"Enter the path: \")\n"
    "\n"
    "Deletes the build output of Cargo projects. In every directory under each ROOT\n"
    "that holds a Cargo.toml and a real sub-directory named target, it prints that\n"
    "directory's path, then deletes it with everything inside. It never follows a\n"
    "link, and the first deletion that fails stops the run.\n"
    "\n"
    "Every argument is a directory to sweep: targetsweep takes no options. An\n";

constexpr std::string_view options_dash =
    "argument that looks like one (it begins with '-') and names nothing that\n"
    "exists stops the run before anything is swept; only --help (-h) prints this\n"
    "text instead, and --version (-V) the version.\n";

constexpr std::string_view options_slash =
    "argument that looks like one (it begins with '-', or is '/' followed by\n"
    "letters) and names nothing that exists stops the run before anything is swept;\n"
    "only --help (-h, /?) prints this text instead, and --version (-V) the version.\n";

constexpr std::string_view output_and_status =
    "\n"
    "Output: each path, between double quotes and with escapes for what would not\n"
    "show, on a line of its own, printed before its deletion starts. There is no dry\n"
    "run: what is printed is deleted.\n"
    "\n"
    "Exit status: 0 when every root was swept (one that does not exist or cannot be\n"
    "read counts as swept); 101 when the run stopped on an error, which standard\n"
    "error reports.\n";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

ArgumentForm argument_form(std::string_view bytes, OptionSyntax syntax) {
  if (bytes == "--help" || bytes == "-h") return ArgumentForm::help;
  if (bytes == "--version" || bytes == "-V") return ArgumentForm::version;
  if (bytes.starts_with('-')) return ArgumentForm::unknown_option;
  if (syntax == OptionSyntax::dash_and_slash && bytes.starts_with('/')) {
    const std::string_view rest = bytes.substr(1);
    if (rest == "?") return ArgumentForm::help;
    bool letters = !rest.empty();
    for (char c : rest) letters = letters && is_ascii_letter(c);
    if (letters) return ArgumentForm::unknown_option;
  }
  return ArgumentForm::root;
}

bool write_usage(OptionSyntax syntax, TextSink& sink) {
  return sink.put_text(usage_line) && sink.put_char(U'\n') && sink.put_text(about) &&
         sink.put_text(syntax == OptionSyntax::dash ? options_dash : options_slash) &&
         sink.put_text(output_and_status);
}

bool write_version(TextSink& sink) {
  return sink.put_text("targetsweep " TARGETSWEEP_VERSION "\n");
}

bool write_unknown_option(const Path& element, OptionSyntax syntax, TextSink& sink) {
  const std::string_view help = syntax == OptionSyntax::dash ? "--help" : "--help or /?";
  return sink.put_text("unknown option ") && quote_path(element.bytes(), sink) &&
         sink.put_text(": targetsweep takes no options, and nothing was swept\n") &&
         sink.put_text(usage_line) &&
         sink.put_text("  (each path is printed before it is deleted; ") && sink.put_text(help) &&
         sink.put_text(" tells more)");
}

}  // namespace ts

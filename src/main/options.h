#pragma once
// Arguments that look like options. The program takes none, and every argument is a
// directory to sweep; but a user who types --dry-run or --help before a tree must not
// have that tree swept. So before anything is swept, each argument is looked at: one
// that has the form of an option and names nothing that exists is taken as the option
// the user meant, and the run does what that calls for instead of sweeping. An existing
// file or directory of such a name is still a root.
//
// The forms: anything that begins with '-'; with the Windows syntax also "/?" and '/'
// followed by ASCII letters alone. Of these, --help and -h (and "/?" on Windows) ask for
// the usage, --version and -V for the version; every other one is unknown.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "quote/text_sink.h"
#include "sweep/path.h"

namespace ts {

enum class OptionSyntax { dash, dash_and_slash };

enum class ArgumentForm { root, help, version, unknown_option };

// What an argument is by its bytes alone (the native form: any bytes on POSIX, WTF-8 on
// Windows), before anyone asks whether it names something.
ArgumentForm argument_form(std::string_view bytes, OptionSyntax syntax);

struct OptionArgument {
  ArgumentForm form;  // never ArgumentForm::root
  const Path* element;
};

// The first element after the program's own name that has an option's form and for
// which names_something is false; nothing when every element is a root. names_something
// is asked of option-like elements only.
template <class NamesSomething>
std::optional<OptionArgument> first_option(const std::vector<Path>& elements,
                                           OptionSyntax syntax, NamesSomething names_something) {
  for (std::size_t i = 1; i < elements.size(); ++i) {
    const ArgumentForm form = argument_form(elements[i].bytes(), syntax);
    if (form != ArgumentForm::root && !names_something(elements[i])) {
      return OptionArgument{form, &elements[i]};
    }
  }
  return std::nullopt;
}

// What --help prints: what the program does, that every argument is a directory to
// sweep, what it prints, and its exit statuses.
bool write_usage(OptionSyntax syntax, TextSink& sink);

// "targetsweep VERSION" and a line feed.
bool write_version(TextSink& sink);

// The report's message for an unknown option: the argument's display form, that the
// program takes no options and that nothing was swept, then the usage line.
bool write_unknown_option(const Path& element, OptionSyntax syntax, TextSink& sink);

}  // namespace ts

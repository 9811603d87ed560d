#include <sys/stat.h>

#include <string>

#include "main/option_platform.h"

namespace ts {

OptionSyntax native_option_syntax() { return OptionSyntax::dash; }

bool names_something(const Path& element) {
  // A link counts as itself, so a dangling one named like an option still makes a root,
  // as it would have before options were looked for.
  struct stat info;
  const std::string name(element.bytes());
  return lstat(name.c_str(), &info) == 0;
}

}  // namespace ts

#pragma once
// What the platform adds to the reading of option-like arguments (main/options.h): which
// forms an option takes there, and whether a name given on the command line names
// anything that exists, as the platform's own file calls resolve it from the current
// directory. A name that cannot be looked up counts as naming nothing.

#include "main/options.h"
#include "sweep/path.h"

namespace ts {

OptionSyntax native_option_syntax();

// Whether the element names something that exists: a directory, a file, a link (whatever
// it leads to) or anything else.
bool names_something(const Path& element);

}  // namespace ts

#pragma once
// The command line as elements in their native form, the program's own name first.

#include <optional>
#include <string>
#include <vector>

#include "sweep/path.h"

namespace ts {

// Hands over what the C runtime split; the POSIX list is taken from it. Windows splits its
// raw command line itself and ignores this.
void keep_process_args(int argc, char** argv);

// Never empty.
std::vector<Path> arg_list();

// The element as valid Unicode text (UTF-8), or nothing when it is not: on POSIX when it
// is not valid UTF-8, on Windows when it holds an unpaired surrogate.
std::optional<std::string> arg_text(const Path& element);

}  // namespace ts

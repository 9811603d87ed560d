#pragma once
// Splits a Windows command line into its elements, the program's own name first, by the
// documented rules of the platform's C runtime (those of 2008 and later), without asking
// the platform to do it. Works on 16-bit units, which need not be valid UTF-16, and makes
// no platform call, so it is built everywhere.
//
// The first element runs to the first space or tab outside double quotes; in it a double
// quote only switches quoting and a backslash is ordinary. In the rest, backslashes are
// special only before a double quote, and every word gives one element, even one that
// its quotes leave empty.

#include <string>
#include <string_view>
#include <vector>

namespace ts {

// line is not empty (an empty command line has no program name to split off); the result
// then holds at least the first element, which is empty when line begins with a blank.
std::vector<std::u16string> split_command_line(std::u16string_view line);

}  // namespace ts

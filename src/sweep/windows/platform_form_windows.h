#pragma once
// The text a Windows file-system call is given for a path: NUL-terminated 16-bit units,
// made absolute and given the extended-length prefix where the path needs it (see
// windows_platform_form), with GetFullPathNameW as the resolver.
//
// full_path_name is that resolver on its own: the absolute form of NUL-terminated units,
// without a terminator, however long it is; it fails with GetFullPathNameW's error code.

#include <string>

#include "sweep/path.h"
#include "sweep/result.h"

namespace ts {

Result<std::u16string> full_path_name(const char16_t* units);

Result<std::u16string> platform_form(const Path& path);

}  // namespace ts

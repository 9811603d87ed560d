#pragma once
// The simulated command line and module path, as tests set them.
//
// From the start and after winsim::reset() the command line is "targetsweep.exe" and the
// module path is "C:\targetsweep.exe".
//
// GetCommandLineW returns the command line set here, or a null pointer when it was set
// missing. GetModuleFileNameW (for the process's own module, a null HMODULE) behaves as
// documented: when the path and its NUL fit in the buffer it copies them and returns the
// path's length, leaving the last error alone; otherwise it copies what fits, ends it with
// a NUL in the buffer's last unit, returns the buffer's size and sets
// ERROR_INSUFFICIENT_BUFFER. It logs the buffer size of each call (winsim::calls) and takes
// injected faults: a faulted call returns 0 with the fault's error.

#include <optional>
#include <string>

namespace winsim {

// nullopt: GetCommandLineW returns a null pointer.
void set_command_line(std::optional<std::u16string> line);
void set_module_path(std::u16string path);

}  // namespace winsim

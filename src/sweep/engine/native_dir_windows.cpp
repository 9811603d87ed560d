// Closing a directory the engine kept open, on Windows; see native_dir.h.

#include "sweep/engine/native_dir.h"
#include "sweep/windows/win32.h"

namespace ts::engine {

void close_native_dir(NativeDir dir) { CloseHandle(dir); }

}  // namespace ts::engine

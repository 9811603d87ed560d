// Closing a directory the engine kept open, on Linux; see native_dir.h.

#include <unistd.h>

#include "sweep/engine/native_dir.h"

namespace ts::engine {

void close_native_dir(NativeDir dir) { ::close(dir); }

}  // namespace ts::engine

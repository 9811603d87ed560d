#pragma once
// An open directory as the system hands it out, for the engine's shared bookkeeping: a
// descriptor on Linux, a handle on Windows. The engine only keeps it and closes it; every
// other use is the system's own files'.

namespace ts::engine {

#if defined(TARGETSWEEP_SIMULATED_WINDOWS) || defined(_WIN32)
using NativeDir = void*;  // a HANDLE
#else
using NativeDir = int;
#endif

void close_native_dir(NativeDir dir);

}  // namespace ts::engine

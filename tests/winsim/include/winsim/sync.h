#pragma once
// The simulated layer's waits on an address and the process's processors, for the engine's
// helper threads.
//
// WaitOnAddress blocks the calling thread for real, unlike Sleep: the threads that wake it
// are other threads of the process. So it never takes the layer's lock, and no hook or due
// action may run inside it. After winsim::reset() the process has as many processors as
// the machine the tests run on.

namespace winsim {

// The processors GetProcessAffinityMask reports for the process from now on, 1 to 64.
void set_processors(unsigned count);

}  // namespace winsim

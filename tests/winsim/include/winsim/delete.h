#pragma once
// The tests' controls of the simulated handle-based deletion calls (sim_delete):
// directory reads by handle, dispositions, relative opens, handle duplication and yields.
//
// Other openers are simulated with the ordinary calls: a test opens an entry itself with
// CreateFileW and the share mode it wants, and closes it when it likes, for instance from
// the yield hook, as another process would let go of it while the program waits.
// winsim::reset() turns every control here off.

#include <functional>
#include <string_view>

namespace winsim {

// Makes NtCreateFile refuse OBJ_DONT_REPARSE with STATUS_INVALID_PARAMETER, as the systems
// that predate the flag do.
void refuse_dont_reparse(bool on);

// Runs at each SwitchToThread with the number of that call since the last reset (1 for
// the first). An empty function removes the hook.
void on_yield(std::function<void(unsigned yields)> hook);

// Runs at each NtCreateFile, before the name is looked up, with the name as the call gives
// it: another program acting just before an open. An empty function removes the hook.
void on_open(std::function<void(std::u16string_view name)> hook);

}  // namespace winsim

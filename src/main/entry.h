#pragma once
// The program's entry: takes the roots from the command line, or prompts for one when it
// names none, sweeps them in order and returns the exit status. Every unrecoverable
// condition ends in the fatal stop instead of returning.

namespace ts {

int run();

}  // namespace ts

#pragma once
// The raw standard streams of the process, one platform call at a time; the buffering
// and the retrying live above this, in std_streams.
//
// A missing or closed standard handle is no failure: writing to it takes every byte and
// drops them, reading from it gives end of input. Interrupted calls are made again.

#include <cstddef>
#include <string_view>

#include "sweep/result.h"

namespace ts {

enum class StdStream { output, error };

// Makes the process fit for the raw calls below; called once, before any of them. On
// POSIX a reader that has gone away must show up as a failed write, not end the process.
void prepare_std_handles();

// Writes a prefix of bytes (never empty) and returns its length; 0 means the stream took
// nothing. The length is in bytes of the text given, whatever form the stream takes.
Result<std::size_t> write_some(StdStream which, std::string_view bytes);

// Reads at most cap bytes of standard input into buf; 0 means end of input.
Result<std::size_t> read_some(char* buf, std::size_t cap);

}  // namespace ts

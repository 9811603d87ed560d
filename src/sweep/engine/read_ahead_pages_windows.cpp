// Blocks of listed names on Windows come from the heap; see map_block in read_ahead.h.

#include "sweep/engine/read_ahead.h"

namespace ts::engine {

void* map_block(std::size_t) { return nullptr; }

void unmap_block(void*, std::size_t) {}

}  // namespace ts::engine

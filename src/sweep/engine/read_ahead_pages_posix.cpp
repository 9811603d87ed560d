// Blocks of listed names mapped from the system on Linux; see map_block in read_ahead.h.

#include <sys/mman.h>

#include "sweep/engine/read_ahead.h"

namespace ts::engine {

void* map_block(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

void unmap_block(void* block, std::size_t size) { ::munmap(block, size); }

}  // namespace ts::engine

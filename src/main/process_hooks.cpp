// The replaced global allocation functions. They live in the executable rather than in a
// library, where the linker could leave them out.

#include <cstdlib>
#include <new>
#include <string_view>

#include "main/process_hooks.h"

namespace ts {

void report_allocation_failure(std::size_t size) noexcept {
  constexpr std::string_view head = "memory allocation of ";
  constexpr std::string_view tail = " bytes failed\n";
  char line[head.size() + 20 + tail.size()];
  std::size_t used = 0;
  for (char c : head) line[used++] = c;
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (count > 0) line[used++] = digits[--count];
  for (char c : tail) line[used++] = c;
  write_stderr_raw(line, used);
  std::abort();
}

}  // namespace ts

namespace {

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) ts::report_allocation_failure(size);
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

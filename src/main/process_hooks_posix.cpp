#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "main/process_hooks.h"

namespace ts {

void report_allocation_failure(std::size_t size) noexcept {
  constexpr char head[] = "memory allocation of ";
  constexpr char tail[] = " bytes failed\n";
  char line[sizeof head + 20 + sizeof tail];
  std::size_t used = 0;
  for (char c : std::string_view(head)) line[used++] = c;
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (count > 0) line[used++] = digits[--count];
  for (char c : std::string_view(tail)) line[used++] = c;
  // The process is ending abnormally; a failed write changes nothing.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, used);
  std::abort();
}

}  // namespace ts

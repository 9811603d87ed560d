#include "sweep/sys_error.h"

namespace ts {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::os:
      return "os";
    case ErrorKind::invalid_input:
      return "invalid input";
    case ErrorKind::invalid_data:
      return "invalid data";
    case ErrorKind::write_zero:
      return "write zero";
    case ErrorKind::other:
      break;
  }
  return "other";
}

}  // namespace ts

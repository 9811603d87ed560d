#include "quote/quote_path.h"

namespace ts {
// Windows paths are 16-bit units, held as WTF-8.
const PathBytes native_path_bytes = PathBytes::wtf8;
}  // namespace ts

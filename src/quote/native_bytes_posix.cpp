#include "quote/quote_path.h"

namespace ts {
// File names here are bytes that need not be UTF-8.
const PathBytes native_path_bytes = PathBytes::raw;
}  // namespace ts

#pragma once
// The display form of a path: the path between double quotes, with backslash escapes for
// \0 \t \n \r \" \' and \\, and a numeric escape \u{...} for every other character that is
// not printable, every grapheme-extending character above U+007F and every unpaired
// surrogate. The result is well-formed UTF-8 and never holds a line break.
//
// The text is streamed into the sink without allocating. The first failed sink call ends
// the rendering at once (not even the closing quote is written) and the result is false.

#include <string_view>

#include "quote/text_sink.h"

namespace ts {

// How a path's bytes are to be read.
enum class PathBytes {
  // WTF-8: UTF-8 in which an unpaired surrogate keeps its own three-byte sequence.
  wtf8,
  // Bytes in no promised encoding: a byte that does not begin a well-formed UTF-8
  // sequence is shown as \x and two lower-case hex digits.
  raw,
};

// The form this build's paths are held in.
extern const PathBytes native_path_bytes;

bool quote_path(std::string_view path, TextSink& sink);
bool quote_path_as(std::string_view path, PathBytes form, TextSink& sink);

}  // namespace ts

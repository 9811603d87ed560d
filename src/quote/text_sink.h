#pragma once
// A destination for formatted text. Each call reports whether the text was taken;
// a sink that writes to a stream keeps the stream's error itself, for its own caller.
// Once a call has failed, callers make no further calls for the same piece of text.

#include <string_view>

namespace ts {

class TextSink {
 public:
  virtual bool put_text(std::string_view text) = 0;
  // c is a Unicode scalar value, never a surrogate; it is taken as UTF-8.
  virtual bool put_char(char32_t c) = 0;

 protected:
  ~TextSink() = default;
};

// Appends the UTF-8 form of a scalar value to a buffer of at least 4 bytes; returns its length.
int encode_utf8(char32_t c, char* out);

}  // namespace ts

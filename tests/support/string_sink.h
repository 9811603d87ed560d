#pragma once
// A TextSink that collects what it is given, and can be told to fail at its Nth call.

#include <string>

#include "quote/text_sink.h"

namespace ts::test {

class StringSink : public TextSink {
 public:
  StringSink() = default;
  // The call numbered fail_at (counting from 1) and every later one fail.
  explicit StringSink(int fail_at) : fail_at_(fail_at) {}

  bool put_text(std::string_view text) override;
  bool put_char(char32_t c) override;

  std::string text;
  int calls = 0;

 private:
  bool take_call();
  int fail_at_ = 0;
};

}  // namespace ts::test

#include "support/string_sink.h"

namespace ts::test {

bool StringSink::take_call() {
  ++calls;
  return fail_at_ == 0 || calls < fail_at_;
}

bool StringSink::put_text(std::string_view piece) {
  if (!take_call()) return false;
  text.append(piece);
  return true;
}

bool StringSink::put_char(char32_t c) {
  if (!take_call()) return false;
  char buf[4];
  text.append(buf, static_cast<size_t>(encode_utf8(c, buf)));
  return true;
}

}  // namespace ts::test

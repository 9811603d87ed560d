#include <string.h>

#include <string_view>

#include "sweep/sys_error.h"

namespace ts {

bool put_os_message(int code, TextSink& sink) {
  // The untranslated description needs no buffer and no locale; codes it does not know
  // get the library's generic text instead.
  const char* known = strerrordesc_np(code);
  char buf[128];
  std::string_view text = known != nullptr ? known : strerror_r(code, buf, sizeof buf);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.remove_suffix(1);
  }
  return sink.put_text(text);
}

}  // namespace ts

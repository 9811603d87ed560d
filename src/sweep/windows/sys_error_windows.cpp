// The system's message text for a Win32 error code, from the system's own message table.

#include <cstddef>
#include <string>
#include <string_view>

#include "sweep/sys_error.h"
#include "sweep/windows/win32.h"

namespace ts {

namespace {

bool is_trailing_space(WCHAR unit) { return unit == ' ' || (unit >= '\t' && unit <= '\r'); }

// The system's buffer, handed back to it on every way out.
class LocalText {
 public:
  LocalText() = default;
  LocalText(const LocalText&) = delete;
  LocalText& operator=(const LocalText&) = delete;
  ~LocalText() {
    if (text_ != nullptr) LocalFree(text_);
  }
  // Where FormatMessageW stores the address of the buffer it allocates.
  LPWSTR* receiver() { return &text_; }
  const WCHAR* get() const { return text_; }

 private:
  LPWSTR text_ = nullptr;
};

constexpr std::string_view no_message = "no message text is known for this error";

bool put_units_as_utf8(const WCHAR* units, int count, TextSink& sink) {
  if (count == 0) return sink.put_text(no_message);
  const int size = WideCharToMultiByte(CP_UTF8, 0, units, count, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return sink.put_text(no_message);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  const int done =
      WideCharToMultiByte(CP_UTF8, 0, units, count, utf8.data(), size, nullptr, nullptr);
  if (done <= 0) return sink.put_text(no_message);
  utf8.resize(static_cast<std::size_t>(done));
  return sink.put_text(utf8);
}

}  // namespace

bool put_os_message(int code, TextSink& sink) {
  LocalText text;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives a pointer to the
  // system's buffer, so it is passed as the address of one, cast to the declared type.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(text.receiver()), 0, nullptr);
  if (length == 0 || text.get() == nullptr) return sink.put_text(no_message);
  DWORD end = length;
  while (end > 0 && is_trailing_space(text.get()[end - 1])) --end;
  return put_units_as_utf8(text.get(), static_cast<int>(end), sink);
}

}  // namespace ts

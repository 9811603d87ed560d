#include <string>

#include "main/option_platform.h"
#include "sweep/windows/platform_form_windows.h"
#include "sweep/windows/win32.h"

namespace ts {

OptionSyntax native_option_syntax() { return OptionSyntax::dash_and_slash; }

bool names_something(const Path& element) {
  // In the form the sweep itself would open, so that a long name is looked up as far as
  // the sweep could reach it. "/?" cannot be a name and fails here.
  Result<std::u16string> form = platform_form(element);
  if (!form.ok()) return false;
  return GetFileAttributesW(win32_units(form.value().c_str())) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace ts

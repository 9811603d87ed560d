#pragma once
// The Windows rules for paths that need no platform call, so they are built and tested
// everywhere. A Path given to them holds WTF-8 (see sweep/wtf8.h), whatever the build.
//
// windows_child_path joins a directory path and an entry name. Apart from an
// extended-length parent (\\?\...), which is rewritten from its components because the
// platform takes such paths literally, the parent's text passes through unchanged.
//
// windows_dir_path is the directory a listing of dir reads, as the listing's pattern (its
// child path with the name "*") names it: that pattern without the "*". So a device path
// of a bare drive, \\.\Z:, names the drive's root directory, \\.\Z:\, and not the
// volume itself, and a bare drive C: names the drive's current directory. Every child path
// of dir begins with it.
//
// windows_last_name is the inverse on the child's side: the name windows_child_path
// joined last, that is, what follows the child's final separator, or a bare drive's colon
// when there is none. Names from a listing hold no separator and no colon.
//
// windows_platform_form gives the NUL-terminated units handed to a file-system call:
// short paths that the platform already reads as absolute pass unchanged; every other path
// is made absolute by the caller's resolver and given its extended-length prefix, so that
// relative roots and paths of any length work.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sweep/path.h"
#include "sweep/result.h"

namespace ts {

Path windows_child_path(const Path& parent, std::string_view name);
Path windows_dir_path(const Path& dir);
std::string_view windows_last_name(const Path& child);

// A borrowed resolver: given NUL-terminated units, returns their absolute form without a
// terminator, or the error that made it fail. Refers to a function or to a callable object
// that must outlive it.
class FullPathFn {
 public:
  using Function = Result<std::u16string>(const char16_t* units);

  FullPathFn(Function* function) : function_(function) {}

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FullPathFn> &&
             !std::is_function_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<Result<std::u16string>, F&, const char16_t*>)
  FullPathFn(F&& object)
      : object_(const_cast<void*>(static_cast<const void*>(&object))),
        call_(&call_object<std::remove_reference_t<F>>) {}

  Result<std::u16string> operator()(const char16_t* units) const {
    return call_ != nullptr ? call_(object_, units) : function_(units);
  }

 private:
  template <class F>
  static Result<std::u16string> call_object(void* object, const char16_t* units) {
    return (*static_cast<F*>(object))(units);
  }

  Function* function_ = nullptr;
  void* object_ = nullptr;
  Result<std::u16string> (*call_)(void*, const char16_t*) = nullptr;
};

// The path's units with a terminating NUL, in the form a file-system call is given; fails
// with invalid input for a path holding a NUL, or with the resolver's error.
Result<std::u16string> windows_platform_form(const Path& path, FullPathFn full_path);

}  // namespace ts

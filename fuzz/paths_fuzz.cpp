// Child paths and the Windows platform form, for any parent, name and path.
//
// Child paths (Windows and Linux rules): the name ends the result; a parent that is not
// extended-length passes unchanged, followed by at most one separator; an extended-length
// parent loses nothing but separators in its rewrite, and its result is already in the
// rewritten form, so a further name is simply appended. On Windows, the name comes back
// from the result, and what precedes it is the parent's own directory form.
//
// Platform form: a path holding a NUL is refused before anything is resolved; a path that
// begins with \\?\ or \??\, or a short one that the platform reads as absolute, passes
// unchanged; every other one is given to the resolver exactly once and its absolute form
// gets the extended-length prefix by the four prefix rules. The result always ends in its
// only NUL.
//
// Input: a byte choosing the case, a byte of flags, a byte giving the parent's length, then
// the parent (or the path) and the name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sweep/fs.h"
#include "sweep/path.h"
#include "sweep/result.h"
#include "sweep/windows/windows_paths.h"
#include "sweep/wtf8.h"

namespace ts::fuzz {
namespace {

constexpr std::string_view extended = "\\\\?\\";

// A name as a listing delivers it: not empty, not "." or "..", and free of NUL and of the
// characters given; others are dropped.
std::string as_entry_name(std::string_view raw, std::string_view forbidden) {
  std::string name;
  for (char c : raw) {
    if (c != '\0' && forbidden.find(c) == std::string_view::npos) name.push_back(c);
  }
  if (name == "." || name == "..") name.clear();
  return name;
}

std::string without_separators(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\\' && c != '/') out.push_back(c);
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void check_windows_child_path(const std::string& parent, const std::string& name) {
  const std::string got(windows_child_path(Path(parent), name).bytes());
  FUZZ_CHECK(got.ends_with(name));
  if (!parent.starts_with(extended)) {
    const bool joins_directly = parent.empty() || parent.back() == '\\' || parent.back() == '/' ||
                                (parent.size() == 2 && is_ascii_letter(parent[0]) && parent[1] == ':');
    FUZZ_CHECK(got == parent + (joins_directly ? "" : "\\") + name);
  } else {
    FUZZ_CHECK(got.starts_with(extended));
    FUZZ_CHECK(got.size() > name.size() && got[got.size() - name.size() - 1] == '\\');
    const std::string_view dir(got.data(), got.size() - name.size() - 1);
    FUZZ_CHECK(without_separators(dir) == without_separators(parent));
  }
  FUZZ_CHECK(windows_last_name(Path(got)) == name);
  // The directory a listing of the parent reads, as its pattern names it: every child
  // path begins with it.
  const std::string dir(windows_dir_path(Path(parent)).bytes());
  FUZZ_CHECK(got == dir + name);
  // The result is in final form: a name below it is just appended.
  const std::string below(windows_child_path(Path(got), "m").bytes());
  FUZZ_CHECK(below == got + "\\m");
}

void check_posix_child_path(const std::string& parent, const std::string& name) {
  const std::string got(child_path(Path(parent), name).bytes());
  const bool joins_directly = parent.empty() || parent.back() == '/';
  FUZZ_CHECK(got == parent + (joins_directly ? "" : "/") + name);
}

bool begins(std::u16string_view units, std::u16string_view prefix) {
  return units.substr(0, prefix.size()) == prefix;
}

bool is_separator(char16_t u) { return u == u'\\' || u == u'/'; }

// What the resolver stands in for: GetFullPathNameW, answering in one of several shapes.
class Resolver {
 public:
  static constexpr uint8_t shapes = 11;
  explicit Resolver(uint8_t shape) : shape_(shape % shapes) {}

  Result<std::u16string> operator()(const char16_t* units) {
    ++calls;
    given.clear();
    while (*units != u'\0') given.push_back(*units++);
    switch (shape_) {
      case 0: return SysError::os(123);
      case 1: return std::u16string();
      case 2: return u"C:\\cwd\\" + given;
      case 3: return u"\\\\.\\" + given;
      case 4: return u"\\\\?\\" + given;
      case 5: return u"\\\\server\\share\\" + given;
      case 6: return given;
      // Near misses of the forms above.
      case 7: return u"\\\\." + given;
      case 8: return u"C:" + given;
      case 9: return u"\\\\?" + given;
      default: return u"\\" + given;
    }
  }

  int calls = 0;
  std::u16string given;

 private:
  uint8_t shape_;
};

std::u16string with_prefix(std::u16string_view absolute) {
  std::u16string out;
  if (absolute.size() >= 3 && absolute[1] == u':' && absolute[2] == u'\\') {
    out = u"\\\\?\\" + std::u16string(absolute);
  } else if (begins(absolute, u"\\\\.\\")) {
    out = u"\\\\?\\" + std::u16string(absolute.substr(4));
  } else if (begins(absolute, u"\\\\?\\")) {
    out = absolute;
  } else if (begins(absolute, u"\\\\")) {
    out = u"\\\\?\\UNC\\" + std::u16string(absolute.substr(2));
  } else {
    out = absolute;
  }
  out.push_back(u'\0');
  return out;
}

void check_platform_form(const std::u16string& units, uint8_t shape) {
  Resolver resolver(shape);
  const Result<std::u16string> got = windows_platform_form(Path(wtf8_from_units(units)), resolver);
  if (units.find(u'\0') != std::u16string::npos) {
    FUZZ_CHECK(!got.ok() && got.error().kind() == ErrorKind::invalid_input);
    FUZZ_CHECK(resolver.calls == 0);
    return;
  }
  const bool drive_form = units.size() >= 2 && !is_separator(units[0]) && units[1] == u':' &&
                          (units.size() == 2 || is_separator(units[2]));
  const bool two_separators = units.size() >= 2 && is_separator(units[0]) && is_separator(units[1]);
  const bool as_given = begins(units, u"\\\\?\\") || begins(units, u"\\??\\") ||
                        (units.size() + 1 < 248 && (drive_form || two_separators));
  if (as_given) {
    FUZZ_CHECK(resolver.calls == 0);
    FUZZ_CHECK(got.ok() && got.value() == units + u'\0');
    return;
  }
  FUZZ_CHECK(resolver.calls == 1 && resolver.given == units);
  if (shape % Resolver::shapes == 0) {
    FUZZ_CHECK(!got.ok() && got.error().is_os() && got.error().code() == 123);
    return;
  }
  Resolver again(shape);
  const Result<std::u16string> absolute = again(units.c_str());
  FUZZ_CHECK(got.ok() && got.value() == with_prefix(absolute.value()));
  FUZZ_CHECK(got.value().find(u'\0') == got.value().size() - 1);
}

// Bytes that need not be WTF-8: no promise on the form (an overlong sequence may even
// stand for NUL), but a NUL byte is always refused, and whatever is not refused is
// NUL-terminated units.
void check_platform_form_of_bytes(const std::string& bytes, uint8_t shape) {
  Resolver resolver(shape % (Resolver::shapes - 1) + 1);  // one that does not fail
  const Result<std::u16string> got = windows_platform_form(Path(bytes), resolver);
  if (bytes.find('\0') != std::string::npos) FUZZ_CHECK(!got.ok() && resolver.calls == 0);
  if (got.ok()) {
    FUZZ_CHECK(!got.value().empty());
    FUZZ_CHECK(got.value().find(u'\0') == got.value().size() - 1);
  } else {
    FUZZ_CHECK(got.error().kind() == ErrorKind::invalid_input);
  }
}

}  // namespace
}  // namespace ts::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace ts;
  using namespace ts::fuzz;
  Input in(data, size);
  const uint8_t mode = in.byte() % 4;
  const uint8_t flags = in.byte();
  const std::size_t parent_length = in.byte();
  switch (mode) {
    case 0: {
      // Windows child path. Parent and name are 16-bit units held as WTF-8, or, with the
      // second flag, bytes of no promised form; the first flag puts \\?\ in front.
      std::string parent, name;
      if (flags & 2) {
        parent = in.bytes(parent_length);
        name = in.rest();
      } else {
        parent = wtf8_from_units(in.units(parent_length));
        name = wtf8_from_units(in.rest_units());
      }
      if (flags & 1) parent = std::string(extended) + parent;
      name = as_entry_name(name, "\\/:");
      if (!name.empty()) check_windows_child_path(parent, name);
      break;
    }
    case 1: {
      const std::string parent = in.bytes(parent_length);
      const std::string name = as_entry_name(in.rest(), "/");
      if (!name.empty()) check_posix_child_path(parent, name);
      break;
    }
    case 2: {
      std::u16string units = in.dense_units();
      if (flags & 1) units = u"\\\\?\\" + units;
      // Long enough to cross the short-path limit now and then.
      if (flags & 2) units.append(static_cast<std::size_t>(parent_length) * 2, u'a');
      check_platform_form(units, flags >> 2);
      break;
    }
    default:
      check_platform_form_of_bytes(in.rest(), flags);
      break;
  }
  return 0;
}

#include "sweep/windows/windows_paths.h"

#include <cstddef>

#include "sweep/sys_error.h"
#include "sweep/wtf8.h"

namespace ts {

namespace {

constexpr std::string_view verbatim_prefix = "\\\\?\\";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool starts_with_unc(std::string_view text) {
  return text.size() >= 4 && (text[0] == 'U' || text[0] == 'u') &&
         (text[1] == 'N' || text[1] == 'n') && (text[2] == 'C' || text[2] == 'c') &&
         text[3] == '\\';
}

// The part of an extended-length path after \\?\ that names what it is rooted in, kept as
// written: a drive letter and ':'; or UNC, a server and a share; or everything up to the
// next backslash.
std::size_t verbatim_prefix_length(std::string_view rest) {
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') return 2;
  if (starts_with_unc(rest)) {
    std::size_t end = rest.find('\\', 4);  // end of the server
    if (end == std::string_view::npos) return rest.size();
    end = rest.find('\\', end + 1);  // end of the share
    return end == std::string_view::npos ? rest.size() : end;
  }
  const std::size_t end = rest.find('\\');
  return end == std::string_view::npos ? rest.size() : end;
}

void append_component(std::string& out, std::string_view component) {
  if (out.back() != '\\') out.push_back('\\');
  out.append(component);
}

// The platform takes an extended-length path literally, with no clean-up of its own, so
// doubled backslashes and '/' as the root are normalised here.
// room: how many bytes the caller will append.
std::string verbatim_dir_path(std::string_view dir, std::size_t room) {
  std::string out;
  out.reserve(dir.size() + room);
  std::string_view rest = dir.substr(verbatim_prefix.size());
  const std::size_t prefix_length = verbatim_prefix_length(rest);
  out.append(dir.substr(0, verbatim_prefix.size() + prefix_length));
  rest.remove_prefix(prefix_length);
  if (!rest.empty() && is_separator(rest.front())) {
    out.push_back('\\');
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find('\\');
    const std::string_view component = rest.substr(0, end);
    if (!component.empty()) append_component(out, component);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

Path verbatim_child_path(std::string_view parent, std::string_view name) {
  std::string out = verbatim_dir_path(parent, 1 + name.size());
  append_component(out, name);
  return Path(std::move(out));
}

constexpr std::size_t short_path_units = 248;  // terminator included

bool is_unit_separator(char16_t u) { return u == u'\\' || u == u'/'; }

bool begins_with(std::u16string_view units, std::u16string_view prefix) {
  return units.substr(0, prefix.size()) == prefix;
}

// A short path that the platform reads as absolute by itself: a drive form ("C:", "C:\..."
// or "C:/...") or one beginning with two separators.
bool needs_no_resolving(std::u16string_view units) {
  if (units.size() + 1 >= short_path_units) return false;
  if (units.size() >= 2 && !is_unit_separator(units[0]) && units[1] == u':' &&
      (units.size() == 2 || is_unit_separator(units[2]))) {
    return true;
  }
  return units.size() >= 2 && is_unit_separator(units[0]) && is_unit_separator(units[1]);
}

std::u16string with_extended_prefix(std::u16string_view absolute) {
  std::u16string out;
  out.reserve(absolute.size() + 9);
  if (absolute.size() >= 3 && absolute[1] == u':' && absolute[2] == u'\\') {
    out.append(u"\\\\?\\").append(absolute);
  } else if (begins_with(absolute, u"\\\\.\\")) {
    out.append(u"\\\\?\\").append(absolute.substr(4));
  } else if (begins_with(absolute, u"\\\\?\\")) {
    out.append(absolute);
  } else if (begins_with(absolute, u"\\\\")) {
    out.append(u"\\\\?\\UNC\\").append(absolute.substr(2));
  } else {
    out.append(absolute);
  }
  out.push_back(u'\0');
  return out;
}

}  // namespace

Path windows_child_path(const Path& parent, std::string_view name) {
  const std::string_view p = parent.bytes();
  if (p.starts_with(verbatim_prefix)) return verbatim_child_path(p, name);
  std::string out;
  out.reserve(p.size() + 1 + name.size());
  out.append(p);
  const bool bare_drive = p.size() == 2 && is_ascii_letter(p[0]) && p[1] == ':';
  if (!p.empty() && !is_separator(p.back()) && !bare_drive) out.push_back('\\');
  out.append(name);
  return Path(std::move(out));
}

Path windows_dir_path(const Path& dir) {
  Path pattern = windows_child_path(dir, "*");
  pattern.mutable_bytes().pop_back();
  return pattern;
}

std::string_view windows_last_name(const Path& child) {
  const std::string_view c = child.bytes();
  const std::size_t separator = c.find_last_of("\\/");
  if (separator != std::string_view::npos) return c.substr(separator + 1);
  if (c.size() >= 2 && is_ascii_letter(c[0]) && c[1] == ':') return c.substr(2);
  return c;
}

Result<std::u16string> windows_platform_form(const Path& path, FullPathFn full_path) {
  std::u16string units;
  append_units(path.bytes(), units);
  if (units.find(u'\0') != std::u16string::npos) {
    return SysError::fixed(ErrorKind::invalid_input, "path holds a NUL character");
  }
  if (begins_with(units, u"\\\\?\\") || begins_with(units, u"\\??\\") ||
      needs_no_resolving(units)) {
    units.push_back(u'\0');
    return units;
  }
  units.push_back(u'\0');
  Result<std::u16string> absolute = full_path(units.c_str());
  if (!absolute.ok()) return absolute.error();
  return with_extended_prefix(absolute.value());
}

}  // namespace ts

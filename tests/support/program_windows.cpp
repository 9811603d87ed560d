#include "support/program_windows.h"

#include <fstream>
#include <iterator>

namespace ts::test {

std::u16string windows_path(std::string_view built) {
  std::u16string path;
  if (built.starts_with('/')) path = u"Z:";
  for (char c : built) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

std::u16string units_of(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string shown(std::string_view path) {
  std::string text = "\"";
  for (char c : path) {
    if (c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  return text + "\"";
}

std::u16string command_line(std::u16string_view program, const std::vector<std::string>& args) {
  std::u16string line = u"\"" + std::u16string(program) + u"\"";
  for (const std::string& arg : args) {
    line += u" \"";
    // Backslashes are literal unless a quote follows them; before a quote, the one that
    // is part of the argument and the closing one, they are doubled.
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else {
        if (c == '"') line.append(backslashes + 1, u'\\');
        backslashes = 0;
      }
      line.push_back(static_cast<char16_t>(c));
    }
    line.append(backslashes, u'\\');
    line += u"\"";
  }
  return line;
}

Handle& Handle::operator=(Handle&& other) noexcept {
  reset();
  h_ = other.h_;
  other.h_ = nullptr;
  return *this;
}

void Handle::reset() {
  if (h_ != nullptr) CloseHandle(h_);
  h_ = nullptr;
}

}  // namespace ts::test

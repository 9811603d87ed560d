#include "main/command_line.h"

#include <cstddef>

namespace ts {

namespace {

bool is_blank(char16_t u) { return u == u' ' || u == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> elements;
  const std::size_t n = line.size();
  std::size_t i = 0;

  // The program's name: a path, in which a backslash cannot escape anything.
  std::u16string element;
  bool quoted = false;
  for (; i < n && (quoted || !is_blank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      element.push_back(line[i]);
    }
  }
  elements.push_back(std::move(element));
  while (i < n && is_blank(line[i])) ++i;

  element.clear();
  quoted = false;
  bool in_word = false;
  while (i < n) {
    const char16_t u = line[i];
    if (u == u'\\') {
      std::size_t run_end = i;
      while (run_end < n && line[run_end] == u'\\') ++run_end;
      const std::size_t run = run_end - i;
      in_word = true;
      if (run_end < n && line[run_end] == u'"') {
        element.append(run / 2, u'\\');
        if (run % 2 == 1) {
          element.push_back(u'"');
          i = run_end + 1;
        } else {
          i = run_end;  // the quote acts as a quote
        }
      } else {
        element.append(run, u'\\');
        i = run_end;
      }
    } else if (u == u'"') {
      in_word = true;
      if (!quoted) {
        quoted = true;
        ++i;
      } else if (i + 1 < n && line[i + 1] == u'"') {
        element.push_back(u'"');
        i += 2;
      } else {
        quoted = false;
        ++i;
      }
    } else if (is_blank(u) && !quoted) {
      if (in_word) {
        elements.push_back(std::move(element));
        element.clear();
        in_word = false;
      }
      ++i;
    } else {
      element.push_back(u);
      in_word = true;
      ++i;
    }
  }
  // A word that was begun counts even when its quotes left it empty.
  if (in_word) elements.push_back(std::move(element));
  return elements;
}

}  // namespace ts

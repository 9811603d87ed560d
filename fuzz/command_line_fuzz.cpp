// The command-line splitter against a second statement of its rules, for any 16-bit units.
//
// The statement here reads the line one unit at a time and never looks ahead: a run of
// backslashes is only counted until the unit after it shows what it means, and the
// doubled-quote rule is a state of its own, entered when a quote closes quoting. The
// splitter itself scans runs and looks ahead, so the two share no structure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "main/command_line.h"

namespace ts::fuzz {
namespace {

bool is_blank(char16_t u) { return u == u' ' || u == u'\t'; }

std::vector<std::u16string> split_by_states(std::u16string_view line) {
  std::vector<std::u16string> elements;
  std::size_t i = 0;

  // The program's name: quotes switch quoting and vanish, nothing else is special.
  std::u16string name;
  bool in_quotes = false;
  for (; i < line.size(); ++i) {
    const char16_t u = line[i];
    if (u == u'"') {
      in_quotes = !in_quotes;
    } else if (is_blank(u) && !in_quotes) {
      break;
    } else {
      name.push_back(u);
    }
  }
  elements.push_back(name);
  while (i < line.size() && is_blank(line[i])) ++i;

  enum class State {
    between,      // no word begun
    plain,        // in a word, outside quotes
    quoted,       // in a word, inside quotes
    just_closed,  // a quote has just ended quoting: a quote now is a literal one
  };
  State state = State::between;
  std::size_t backslashes = 0;  // counted, not yet written
  std::u16string word;
  for (; i < line.size(); ++i) {
    const char16_t u = line[i];
    if (u == u'\\') {
      ++backslashes;
      if (state != State::quoted) state = State::plain;
      continue;
    }
    if (u == u'"') {
      word.append(backslashes / 2, u'\\');
      const bool escaped = backslashes % 2 == 1;
      backslashes = 0;
      if (escaped) {
        word.push_back(u'"');
      } else if (state == State::quoted) {
        state = State::just_closed;
      } else if (state == State::just_closed) {
        word.push_back(u'"');
        state = State::quoted;
      } else {
        state = State::quoted;
      }
      continue;
    }
    word.append(backslashes, u'\\');
    backslashes = 0;
    if (is_blank(u) && state != State::quoted) {
      if (state != State::between) elements.push_back(word);
      word.clear();
      state = State::between;
      continue;
    }
    word.push_back(u);
    if (state != State::quoted) state = State::plain;
  }
  word.append(backslashes, u'\\');
  if (state != State::between) elements.push_back(word);
  return elements;
}

}  // namespace
}  // namespace ts::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  ts::fuzz::Input in(data, size);
  const std::u16string line = in.dense_units();
  // An empty command line never reaches the splitter: the program's path is used instead.
  if (line.empty()) return 0;
  const std::vector<std::u16string> got = ts::split_command_line(line);
  FUZZ_CHECK(!got.empty());
  FUZZ_CHECK(got == ts::fuzz::split_by_states(line));
  return 0;
}

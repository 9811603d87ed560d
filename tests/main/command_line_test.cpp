#include "main/command_line.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace ts {
namespace {

using Elements = std::vector<std::u16string>;

TEST(SplitCommandLine, Cases) {
  struct Row {
    std::u16string line;
    Elements elements;
  };
  const Row rows[] = {
      {u"prog", {u"prog"}},
      {u"prog \"a b\"", {u"prog", u"a b"}},
      {u"prog c\\\"d", {u"prog", u"c\"d"}},
      {u"prog e\\\\\\\"f", {u"prog", u"e\\\"f"}},
      {u"prog \"g\"\"h\"", {u"prog", u"g\"h"}},
      {u"prog a\\\\b", {u"prog", u"a\\\\b"}},
      {u"prog c\\\\", {u"prog", u"c\\\\"}},
      {u"prog \\\\\\\\\"a b\"", {u"prog", u"\\\\a b"}},
      {u"prog \"\"", {u"prog", u""}},
      {u"prog \"\" \"\"", {u"prog", u"", u""}},
      {u"prog \"", {u"prog", u""}},
      {u"prog \"a", {u"prog", u"a"}},
      {u"prog \"\"\"\"", {u"prog", u"\""}},
      {u"prog a\"b c\"d", {u"prog", u"ab cd"}},
      {u"prog a   ", {u"prog", u"a"}},
      {u"prog   ", {u"prog"}},
      {u"prog\ta \t b\t", {u"prog", u"a", u"b"}},
      {u" a", {u"", u"a"}},
      {u"\t", {u""}},
      // In the program's name a backslash is ordinary and a quote only switches quoting.
      {u"\"C:\\dir\\\" a", {u"C:\\dir\\", u"a"}},
      {u"\"C:\\my dir\\p.exe\" a", {u"C:\\my dir\\p.exe", u"a"}},
      {u"p\"\"\"q r\" s", {u"pq r", u"s"}},  // no doubled-quote rule here
      {u"prog \xD800 \xDC00", {u"prog", u"\xD800", u"\xDC00"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(split_command_line(row.line), row.elements) << testing::PrintToString(row.line);
  }
}

// The same rules stated as a grammar, in two phases: a lexer cuts the rest of the line into
// tokens (backslashes ending in a quote, other backslashes, runs of blanks, single
// characters), and an interpreter builds the words from the tokens. Only for ASCII lines.
Elements split_by_grammar(const std::string& line) {
  Elements elements;
  const std::size_t name_end = [&] {
    std::size_t quotes = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') ++quotes;
      if ((line[i] == ' ' || line[i] == '\t') && quotes % 2 == 0) return i;
    }
    return line.size();
  }();
  std::u16string name;
  for (char c : line.substr(0, name_end)) {
    if (c != '"') name.push_back(static_cast<char16_t>(c));
  }
  elements.push_back(name);
  const std::size_t rest_begin = line.find_first_not_of(" \t", name_end);
  if (rest_begin == std::string::npos) return elements;
  const std::string rest = line.substr(rest_begin);

  struct Token {
    enum { slashes_quote, slashes, blanks, other } kind;
    std::string text;
  };
  std::vector<Token> tokens;
  static const std::regex lexeme(R"((\\*")|(\\+)|([ \t]+)|(.))");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), lexeme);
       it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const auto kind = m[1].matched   ? Token::slashes_quote
                      : m[2].matched ? Token::slashes
                      : m[3].matched ? Token::blanks
                                     : Token::other;
    tokens.push_back({kind, m.str()});
  }

  std::u16string word;
  bool begun = false, quoting = false;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const Token& token = tokens[t];
    if (token.kind == Token::blanks && !quoting) {
      if (begun) elements.push_back(word);
      word.clear();
      begun = false;
      continue;
    }
    begun = true;
    if (token.kind != Token::slashes_quote) {
      for (char c : token.text) word.push_back(static_cast<char16_t>(c));
      continue;
    }
    const std::size_t slashes = token.text.size() - 1;
    word.append(slashes / 2, u'\\');
    if (slashes % 2 == 1) {
      word.push_back(u'"');
    } else if (!quoting) {
      quoting = true;
    } else if (t + 1 < tokens.size() && tokens[t + 1].text == "\"") {
      word.push_back(u'"');
      ++t;
    } else {
      quoting = false;
    }
  }
  if (begun) elements.push_back(word);
  return elements;
}

TEST(SplitCommandLine, AgreesWithTheGrammarOnRandomLines) {
  std::mt19937 rng(7031);
  const char alphabet[] = {'"', '"', '"', '\\', '\\', '\\', ' ', ' ', '\t', 'a', 'b'};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(1, 20);
  for (int round = 0; round < 30000; ++round) {
    std::string line;
    for (int n = length(rng); n > 0; --n) line.push_back(alphabet[pick(rng)]);
    const std::u16string units(line.begin(), line.end());
    ASSERT_EQ(split_command_line(units), split_by_grammar(line)) << line;
  }
}

}  // namespace
}  // namespace ts

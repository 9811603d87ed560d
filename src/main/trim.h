#pragma once
// Trimming of the prompted line: characters with the Unicode White_Space property are cut
// from both ends, everything between them is kept as it is. The byte-order mark U+FEFF is
// not white space and stays.

#include <string_view>

namespace ts {

// The 25 code points of the White_Space property.
bool is_white_space(char32_t c);

// The part of a UTF-8 text between its leading and its trailing white space. Trimming
// stops at a byte that does not form a valid character.
std::string_view trim_white_space(std::string_view text);

}  // namespace ts

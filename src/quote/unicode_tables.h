#pragma once
// The two character classes of the display form, from the Unicode 15.1 data. Both take
// any value up to U+10FFFF; lookups allocate nothing.

namespace ts {

// False for general categories Zs, Zl, Zp, Cc, Cf, Co and Cn, except U+0020.
bool is_printable(char32_t c);

// The derived core property Grapheme_Extend.
bool is_grapheme_extend(char32_t c);

}  // namespace ts

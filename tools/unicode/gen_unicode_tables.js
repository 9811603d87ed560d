#!/usr/bin/env node
'use strict';
// Writes src/quote/unicode_tables.cpp (or the file named as the one argument) from the
// pinned Unicode 15.1 data package. The output depends on nothing but that package, so
// running it again over the same data gives the same bytes.
//
//   node tools/unicode/gen_unicode_tables.js [OUTPUT]

const fs = require('node:fs');
const path = require('node:path');
const { load } = require('./unicode_data.js');

const CODE_SPACE = 0x110000;
const PLANE = 0x10000;
// Planes below this hold most of the assigned characters and get run-length tables;
// above it the non-printable ranges are few enough to list.
const RANGE_LIST_START = 0x20000;
const NON_PRINTABLE_CATEGORIES = ['Cc', 'Cf', 'Cn', 'Co', 'Zl', 'Zp', 'Zs'];

// A run length takes one byte below 0x80, otherwise two: 0x80 | high bits, low byte.
const MAX_RUN = 0x7fff;
// Grapheme_Extend runs are single bytes; a header starts a new group at most after this
// many members, so the scan behind the binary search stays short.
const MAX_MEMBERS_PER_HEADER = 8;
const HEADER_OFFSET_BITS = 11;

function fail(message) {
  process.stderr.write(`gen_unicode_tables: ${message}\n`);
  process.exit(1);
}

function mark(ranges, flags) {
  for (const [first, last] of ranges) {
    for (let c = first; c <= last; ++c) flags[c] = 1;
  }
}

function non_printable_flags(data) {
  const flags = new Uint8Array(CODE_SPACE);
  for (const code of NON_PRINTABLE_CATEGORIES) mark(data.categories[code], flags);
  flags[0x20] = 0;  // the space is the one printable separator
  return flags;
}

function push_run(lengths, length) {
  while (length > MAX_RUN) {
    lengths.push(MAX_RUN, 0);  // a run of zero keeps the alternation
    length -= MAX_RUN;
  }
  lengths.push(length);
}

function encode_runs(lengths) {
  const bytes = [];
  for (const length of lengths) {
    if (length < 0x80) {
      bytes.push(length);
    } else {
      bytes.push(0x80 | (length >> 8), length & 0xff);
    }
  }
  return bytes;
}

// One plane of the printable class: the isolated non-printable code points (both
// neighbours printable) as a sorted list, and the rest as alternating run lengths that
// start with a printable run at the plane's first code point. The last run is left out:
// whatever lies past the stored runs has the state that follows them.
function printable_plane(flags, plane) {
  const base = plane * PLANE;
  const end = base + PLANE;
  const isolated = (c) => flags[c] && c > base && c + 1 < end && !flags[c - 1] && !flags[c + 1];
  const singles = [];
  const lengths = [];
  let state = 0;
  let length = 0;
  for (let c = base; c < end; ++c) {
    let value = flags[c];
    if (isolated(c)) {
      singles.push(c - base);
      value = 0;
    }
    if (value !== state) {
      push_run(lengths, length);
      state = value;
      length = 0;
    }
    ++length;
  }
  return { singles, runs: encode_runs(lengths) };
}

function printable_ranges_above(flags, start) {
  const ranges = [];
  for (let c = start; c < CODE_SPACE; ++c) {
    if (!flags[c]) continue;
    const first = c;
    while (c + 1 < CODE_SPACE && flags[c + 1]) ++c;
    ranges.push(first, c);
  }
  return ranges;
}

// Grapheme_Extend: each header holds the first code point of a group of members in its
// high bits and the group's offset into the run bytes in its low bits. A group's runs
// alternate member and non-member lengths, starting with members at the header's code
// point; past the group's runs nothing belongs until the next header.
function grapheme_extend_tables(ranges) {
  const headers = [];
  const runs = [];
  let members_in_group = MAX_MEMBERS_PER_HEADER;
  let previous_end = 0;
  for (const [first, last] of ranges) {
    const gap = first - previous_end;
    const length = last - first + 1;
    if (length > 0xff) fail(`Grapheme_Extend run at U+${hex(first)} is too long`);
    if (members_in_group >= MAX_MEMBERS_PER_HEADER || gap > 0xff) {
      if (runs.length >= 1 << HEADER_OFFSET_BITS) fail('too many Grapheme_Extend runs');
      headers.push(first * (1 << HEADER_OFFSET_BITS) + runs.length);
      members_in_group = 0;
    } else {
      runs.push(gap);
    }
    runs.push(length);
    ++members_in_group;
    previous_end = last + 1;
  }
  return { headers, runs };
}

function hex(value, digits = 4) {
  return value.toString(16).toUpperCase().padStart(digits, '0');
}

function array(type, name, values, digits) {
  const items = values.map((v) => `0x${hex(v, digits)},`);
  const lines = [];
  let line = '   ';
  for (const item of items) {
    if (line.length + 1 + item.length > 92) {
      lines.push(line);
      line = '   ';
    }
    line += ` ${item}`;
  }
  if (line.trim()) lines.push(line);
  return `constexpr ${type} ${name}[] = {\n${lines.join('\n')}\n};\n`;
}

function render(data) {
  const flags = non_printable_flags(data);
  const planes = [];
  for (let plane = 0; plane * PLANE < RANGE_LIST_START; ++plane) {
    planes.push(printable_plane(flags, plane));
  }
  const above = printable_ranges_above(flags, RANGE_LIST_START);
  const ge = grapheme_extend_tables(data.grapheme_extend);

  const parts = [];
  parts.push(`// generated by tools/unicode/gen_unicode_tables.js from ${data.name} ${data.version}; do not edit

#include "quote/unicode_tables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ts {

namespace {

// The printable class below U+${hex(RANGE_LIST_START)}, per 64K plane: the isolated non-printable
// code points (offsets in the plane), then run lengths from the plane's start that
// alternate printable and non-printable, beginning with printable. A length below 0x80
// takes one byte, a longer one two (0x80 | high bits, low byte). The plane's last run
// is implied.
`);
  planes.forEach((p, i) => {
    parts.push(array('std::uint16_t', `plane${i}_singles`, p.singles, 4));
    parts.push(array('std::uint8_t', `plane${i}_runs`, p.runs, 2));
  });
  parts.push(`
struct Plane {
  std::span<const std::uint16_t> singles;
  std::span<const std::uint8_t> runs;
};

constexpr Plane planes[] = {
${planes.map((_, i) => `    {plane${i}_singles, plane${i}_runs},`).join('\n')}
};

// From U+${hex(RANGE_LIST_START)} on: the non-printable ranges, as pairs of first and last code point.
${array('std::uint32_t', 'non_printable_above', above, 6)}
// Grapheme_Extend: headers of (first code point << ${HEADER_OFFSET_BITS}) | offset into the runs, in
// code point order. A header's runs alternate member and non-member lengths, beginning
// with members at its code point; past them nothing is a member until the next header.
${array('std::uint32_t', 'grapheme_extend_headers', ge.headers, 8)}
${array('std::uint8_t', 'grapheme_extend_runs', ge.runs, 2)}
constexpr std::uint32_t header_offset_bits = ${HEADER_OFFSET_BITS};
constexpr std::uint32_t header_offset_mask = (std::uint32_t{1} << header_offset_bits) - 1;

bool printable_in_plane(const Plane& plane, std::uint32_t offset) {
  if (std::binary_search(plane.singles.begin(), plane.singles.end(), offset)) {
    return false;
  }
  std::uint32_t end = 0;
  bool printable = true;
  for (std::size_t i = 0; i < plane.runs.size(); printable = !printable) {
    std::uint32_t length = plane.runs[i++];
    if (length & 0x80) {
      length = ((length & 0x7F) << 8) | plane.runs[i++];
    }
    end += length;
    if (offset < end) {
      return printable;
    }
  }
  return printable;
}

}  // namespace

bool is_printable(char32_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  if (cp < 0x80) {
    return cp >= 0x20 && cp < 0x7F;
  }
  if (cp < 0x${hex(RANGE_LIST_START)}) {
    return printable_in_plane(planes[cp >> 16], cp & 0xFFFF);
  }
  if (cp > 0x10FFFF) {
    return false;
  }
  for (std::size_t i = 0; i < std::size(non_printable_above); i += 2) {
    if (cp < non_printable_above[i]) {
      return true;
    }
    if (cp <= non_printable_above[i + 1]) {
      return false;
    }
  }
  return true;
}

bool is_grapheme_extend(char32_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  // The last header whose code point is at or below cp.
  const auto starts_after = [](std::uint32_t value, std::uint32_t header) {
    return value < (header >> header_offset_bits);
  };
  const auto* after = std::upper_bound(std::begin(grapheme_extend_headers),
                                       std::end(grapheme_extend_headers), cp, starts_after);
  if (after == std::begin(grapheme_extend_headers)) {
    return false;
  }
  const std::uint32_t header = after[-1];
  std::size_t i = header & header_offset_mask;
  const std::size_t group_end =
      after == std::end(grapheme_extend_headers) ? std::size(grapheme_extend_runs)
                                                 : (*after & header_offset_mask);
  std::uint32_t end = header >> header_offset_bits;
  for (bool member = true; i < group_end; ++i, member = !member) {
    end += grapheme_extend_runs[i];
    if (cp < end) {
      return member;
    }
  }
  return false;
}

}  // namespace ts
`);
  return parts.join('');
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length > 1) fail('usage: gen_unicode_tables.js [OUTPUT]');
  const output = args[0] ?? path.join(__dirname, '..', '..', 'src', 'quote', 'unicode_tables.cpp');
  let data;
  try {
    data = await load();
  } catch (e) {
    fail(e.message);
  }
  fs.writeFileSync(output, render(data));
}

main();

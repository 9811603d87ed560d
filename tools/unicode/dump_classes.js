#!/usr/bin/env node
'use strict';
// Writes the raw Unicode 15.1 data behind the class tables, for the tests to check the
// tables against: one line per range, "<name> <first> <last>" with inclusive bounds in
// hexadecimal, where the name is a two-letter general category or Grapheme_Extend.
// Deriving the classes from it is left to the reader, so a slip in the generator's
// rule does not repeat itself in the check.
//
//   node tools/unicode/dump_classes.js OUTPUT

const fs = require('node:fs');
const { load } = require('./unicode_data.js');

async function main() {
  const args = process.argv.slice(2);
  if (args.length !== 1) {
    process.stderr.write('usage: dump_classes.js OUTPUT\n');
    process.exit(2);
  }
  let data;
  try {
    data = await load();
  } catch (e) {
    process.stderr.write(`dump_classes: ${e.message}\n`);
    process.exit(1);
  }
  const hex = (c) => c.toString(16).toUpperCase().padStart(4, '0');
  const lines = [`# ${data.name} ${data.version}`];
  const add = (name, ranges) => {
    for (const [first, last] of ranges) lines.push(`${name} ${hex(first)} ${hex(last)}`);
  };
  for (const [code, ranges] of Object.entries(data.categories)) add(code, ranges);
  add('Grapheme_Extend', data.grapheme_extend);
  fs.writeFileSync(args[0], `${lines.join('\n')}\n`);
}

main();

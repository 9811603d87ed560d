'use strict';
// Loads the Unicode 15.1 data that the class tables are built from: the ranges of every
// general category and of Grapheme_Extend, as sorted inclusive [first, last] pairs.

const path = require('node:path');
const { pathToFileURL } = require('node:url');

const PACKAGE = '@unicode/unicode-15.1.0';

// The package's folder name of each general category, by its two-letter code.
const CATEGORIES = {
  Cc: 'Control', Cf: 'Format', Cn: 'Unassigned', Co: 'Private_Use', Cs: 'Surrogate',
  Ll: 'Lowercase_Letter', Lm: 'Modifier_Letter', Lo: 'Other_Letter',
  Lt: 'Titlecase_Letter', Lu: 'Uppercase_Letter',
  Mc: 'Spacing_Mark', Me: 'Enclosing_Mark', Mn: 'Nonspacing_Mark',
  Nd: 'Decimal_Number', Nl: 'Letter_Number', No: 'Other_Number',
  Pc: 'Connector_Punctuation', Pd: 'Dash_Punctuation', Pe: 'Close_Punctuation',
  Pf: 'Final_Punctuation', Pi: 'Initial_Punctuation', Po: 'Other_Punctuation',
  Ps: 'Open_Punctuation',
  Sc: 'Currency_Symbol', Sk: 'Modifier_Symbol', Sm: 'Math_Symbol', So: 'Other_Symbol',
  Zl: 'Line_Separator', Zp: 'Paragraph_Separator', Zs: 'Space_Separator',
};

function package_dir() {
  let manifest;
  try {
    manifest = require.resolve(`${PACKAGE}/package.json`, { paths: [__dirname] });
  } catch (e) {
    throw new Error(`${PACKAGE} is not installed; run: npm ci --prefix tools/unicode`);
  }
  return path.dirname(manifest);
}

async function load_ranges(dir, property) {
  const url = pathToFileURL(path.join(dir, property, 'ranges.mjs')).href;
  const ranges = (await import(url)).default;
  // The package's ranges are half-open; hand them on inclusive.
  return ranges.map((r) => [r.begin, r.end - 1]).sort((a, b) => a[0] - b[0]);
}

// Returns { version, categories: { Lu: [[first, last], ...], ... }, grapheme_extend }.
async function load() {
  const dir = package_dir();
  const { version } = require(path.join(dir, 'package.json'));
  const categories = {};
  for (const code of Object.keys(CATEGORIES).sort()) {
    categories[code] = await load_ranges(dir, path.join('General_Category', CATEGORIES[code]));
  }
  const grapheme_extend = await load_ranges(dir, path.join('Binary_Property', 'Grapheme_Extend'));
  return { name: PACKAGE, version, categories, grapheme_extend };
}

module.exports = { load };

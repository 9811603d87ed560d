// Lints every workflow in .github/workflows with actionlint (the pinned WebAssembly build
// of package.json): the form of each workflow, its expressions, the inputs of the actions
// it uses and the runner labels. Prints each finding; exits 1 if there is one.
//
// Usage: node tools/actionlint/lint.js   (after npm ci --prefix tools/actionlint)

"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { createLinter } = require("actionlint");

async function main() {
  const root = path.resolve(__dirname, "..", "..");
  const folder = path.join(root, ".github", "workflows");
  const workflows = fs.readdirSync(folder).filter((name) => /\.ya?ml$/.test(name)).sort();
  if (workflows.length === 0) {
    console.error(`actionlint: no workflow in ${folder}`);
    process.exit(1);
  }
  let findings = 0;
  for (const name of workflows) {
    const shown = path.posix.join(".github", "workflows", name);
    // A linter of its own for each workflow: the WebAssembly build, reused, has been seen
    // to trap on a second workflow that it lints without fault on its own.
    const lint = await createLinter();
    const results = lint(fs.readFileSync(path.join(folder, name), "utf8"), shown);
    for (const r of results) {
      console.error(`${r.file}:${r.line}:${r.column}: ${r.message} [${r.kind}]`);
    }
    findings += results.length;
  }
  if (findings > 0) process.exit(1);
  console.log(`actionlint: ${workflows.join(", ")}: no findings`);
}

main().catch((error) => {
  console.error(`actionlint: ${error.stack || error}`);
  process.exit(1);
});

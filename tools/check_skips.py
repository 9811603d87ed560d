#!/usr/bin/env python3
"""Fails when a test of a preset did not run and tests/expected_skips.txt does not name it
for that preset: a test that skips because something it needs is missing would otherwise
pass unnoticed. Reads the JUnit report of a ctest run (ctest --output-junit). A listed
test that ran after all is only reported, as the list should then shrink.

Usage: tools/check_skips.py PRESET REPORT.xml [RERUN.xml ...]
A test in a later report (a second run of tests that never started) stands for its
earlier entry.
With TARGETSWEEP_ALLOW_SKIPS=1 in the environment, unexpected skips are reported and do
not fail: for a run without the privileges some tests need (root, mounts)."""

import os
import pathlib
import re
import sys
import xml.etree.ElementTree as ElementTree

root = pathlib.Path(__file__).resolve().parent.parent
LIST = root / "tests" / "expected_skips.txt"


def expected(preset):
    """{test: reason} for the preset."""
    allowed = {}
    for number, line in enumerate(LIST.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split(None, 2)
        if len(fields) != 3:
            sys.exit(f"{LIST.name}:{number}: not PRESETS TEST REASON: {line}")
        presets, test, reason = fields
        if preset in presets.split(","):
            allowed[test] = reason
    return allowed


def why(case):
    """The skip's own message, as the test printed it."""
    out = case.findtext("system-out") or ""
    found = re.search(r": Skipped\n(.*?)\n(Google Test trace:|\[  SKIPPED \])", out, re.S)
    return " ".join(found.group(1).split()) if found else "(no message)"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    preset = sys.argv[1]
    allowed = expected(preset)
    cases = {}
    for report in sys.argv[2:]:
        for case in ElementTree.parse(pathlib.Path(report)).iter("testcase"):
            cases[case.get("name")] = case
    ran, skipped = set(), {}
    for name, case in cases.items():
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            skipped[name] = why(case)
        else:
            ran.add(name)
    unexpected = sorted(set(skipped) - set(allowed))
    for name in sorted(set(allowed) & ran):
        print(f"check_skips: {preset}: {name} ran, though {LIST.name} lets it skip")
    if unexpected:
        lines = [f"  {name}: {skipped[name]}" for name in unexpected]
        text = (f"check_skips: {preset}: {len(unexpected)} test(s) skipped that "
                f"{LIST.name} does not expect to:\n" + "\n".join(lines))
        if os.environ.get("TARGETSWEEP_ALLOW_SKIPS") != "1":
            sys.exit(text + "\n(give what they need, or list them there with the reason)")
        print(text + "\n(allowed by TARGETSWEEP_ALLOW_SKIPS=1)")
        return
    print(f"check_skips: {preset}: {len(ran)} tests ran, {len(skipped)} skipped as expected")


main()

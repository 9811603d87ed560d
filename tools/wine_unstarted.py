#!/usr/bin/env python3
"""Tells the failed tests of a ctest run under Wine that never started: their program
printed nothing at all, not even the test framework's first line, as when Wine's loader
gives up before the program runs. Reads the JUnit report of the run (ctest
--output-junit) and prints a ctest -R pattern that matches exactly those tests.

Exits 0 when every failure is of that kind (and prints nothing if there was none), 1 when
some test started and failed, which no second run may excuse.

Usage: tools/wine_unstarted.py REPORT.xml"""

import re
import sys
import xml.etree.ElementTree as ElementTree

# What a test program prints first, before any test runs.
STARTED = ("Running main() from", "Note: Google Test filter", "[==========]")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    unstarted, started = [], []
    for case in ElementTree.parse(sys.argv[1]).iter("testcase"):
        if case.find("failure") is None and case.get("status") != "fail":
            continue
        out = case.findtext("system-out") or ""
        (started if any(mark in out for mark in STARTED) else unstarted).append(case.get("name"))
    for name in started:
        print(f"wine_unstarted: {name} ran and failed", file=sys.stderr)
    if started:
        sys.exit(1)
    if unstarted:
        print("^(" + "|".join(re.escape(name) for name in unstarted) + ")$")


main()

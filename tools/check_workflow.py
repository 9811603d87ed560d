#!/usr/bin/env python3
"""Checks the CI workflow that cannot run here: it must parse as YAML, hold the two jobs,
run the README's test command on Linux, and on Windows configure, build, test and
package with presets that CMakePresets.json defines, keeping the .zip that the package
step writes. Usage: tools/check_workflow.py [WORKFLOW]  (needs PyYAML)."""

import json
import pathlib
import re
import sys

import yaml

root = pathlib.Path(__file__).resolve().parent.parent
workflow = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / ".github/workflows/ci.yml"
problems = []


def need(condition, message):
    if not condition:
        problems.append(message)
    return condition


def runs(job):
    """The shell lines of a job's steps, continuation lines joined."""
    lines = []
    for step in job.get("steps", []):
        if "run" in step:
            lines += [line.strip() for line in step["run"].replace("\\\n", " ").splitlines()]
    return lines


try:
    document = yaml.safe_load(workflow.read_text())
except (OSError, yaml.YAMLError) as error:
    sys.exit(f"check_workflow: {workflow}: {error}")

# YAML 1.1 reads a bare `on` key as true.
need(isinstance(document, dict) and ("on" in document or True in document),
     "the workflow names no trigger (on:)")
jobs = document.get("jobs", {}) if isinstance(document, dict) else {}
need(sorted(jobs) == ["linux", "windows"], f"the jobs are {sorted(jobs)}, not linux and windows")

for name, job in jobs.items():
    need(job.get("runs-on"), f"job {name} has no runs-on")
    steps = job.get("steps", [])
    need(steps, f"job {name} has no steps")
    for step in steps:
        need(("run" in step) != ("uses" in step), f"a step of {name} needs one of run or uses")
        if "uses" in step:
            need(re.fullmatch(r"[\w.-]+/[\w.-]+@v\d+", step["uses"]),
                 f"{name}: action {step['uses']} is not pinned to a major version")

linux = jobs.get("linux", {})
need(any(re.search(r"\bdebian:12 \./test\.sh$", line) for line in runs(linux)),
     "the linux job does not run ./test.sh on Debian 12")

windows = jobs.get("windows", {})
need("windows" in str(windows.get("runs-on", "")), "the windows job is not on a Windows runner")
presets = json.loads((root / "CMakePresets.json").read_text())
kinds = {
    "cmake --preset": "configurePresets",
    "cmake --build --preset": "buildPresets",
    "ctest --preset": "testPresets",
    "cpack --preset": "packagePresets",
}
used = {}
for command, kind in kinds.items():
    pattern = re.compile(re.escape(command) + r" (\S+)")
    found = [m.group(1) for line in runs(windows) for m in [pattern.match(line)] if m]
    if need(found, f"the windows job never runs {command}"):
        defined = {p["name"] for p in presets.get(kind, []) if not p.get("hidden")}
        need(found[0] in defined, f"{command} {found[0]}: no such preset in {kind}")
        used[kind] = found[0]
need(len(set(used.values())) <= 1, f"the windows job mixes presets: {sorted(set(used.values()))}")

uploads = [s for s in windows.get("steps", []) if str(s.get("uses", "")).startswith(
    "actions/upload-artifact@")]
if need(uploads, "the windows job uploads nothing"):
    path = str(uploads[0].get("with", {}).get("path", ""))
    preset = used.get("packagePresets", "")
    need(path == f"build/{preset}/packages/*.zip",
         f"the upload takes {path!r}, not the .zip that cpack --preset {preset} writes")

if problems:
    sys.exit("check_workflow: " + str(workflow) + "\n  " + "\n  ".join(problems))
print(f"check_workflow: {workflow.name}: jobs {', '.join(sorted(jobs))}; "
      f"Windows presets {', '.join(sorted(set(used.values())))}")

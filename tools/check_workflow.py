#!/usr/bin/env python3
"""Checks what actionlint cannot know of the workflows, which cannot run here: that CI
runs the README's test command on Debian 12, in a privileged container, and the MSVC
build with presets that CMakePresets.json defines, keeping the .zip that its package
step writes, then timing that build's exe with the Windows bench; that a release runs on version tags only, after both, checks the manifests
it makes and attaches the packages, the manifests and SHA256SUMS; and that every action is pinned to a major
version. The form of the workflows is actionlint's (tools/actionlint). Jobs that call a
workflow of this repository are checked as that workflow's jobs.

Usage: tools/check_workflow.py   (needs PyYAML)"""

import json
import pathlib
import re
import sys

import yaml

root = pathlib.Path(__file__).resolve().parent.parent
folder = root / ".github/workflows"
problems = []


def need(condition, message):
    if not condition:
        problems.append(message)
    return condition


def load(name):
    try:
        document = yaml.safe_load((folder / name).read_text())
    except (OSError, yaml.YAMLError) as error:
        sys.exit(f"check_workflow: {name}: {error}")
    return document if isinstance(document, dict) else {}


def trigger(document):
    return document.get("on", document.get(True))  # YAML 1.1 reads a bare `on` as true


def called_jobs(job):
    """The jobs a job stands for: itself, or those of the local workflow it calls."""
    uses = job.get("uses", "")
    if not uses:
        return [job]
    local = re.fullmatch(r"\./\.github/workflows/([\w.-]+\.ya?ml)", uses)
    if not need(local, f"{uses}: a called workflow must be one of this repository"):
        return []
    return list(load(local.group(1)).get("jobs", {}).values())


def runs(jobs):
    """The shell lines of the jobs' steps, continuation lines joined."""
    lines = []
    for job in jobs:
        for step in job.get("steps", []):
            if "run" in step:
                lines += [line.strip() for line in step["run"].replace("\\\n", " ").splitlines()]
    return lines


def uploads(jobs):
    return [step for job in jobs for step in job.get("steps", [])
            if str(step.get("uses", "")).startswith("actions/upload-artifact@")]


def check_pinned(name, document):
    for job_name, job in document.get("jobs", {}).items():
        for step in job.get("steps", []):
            if "uses" in step:
                need(re.fullmatch(r"[\w.-]+/[\w.-]+@v\d+", step["uses"]),
                     f"{name}: {job_name}: action {step['uses']} is not pinned to a major version")


def check_linux(where, job):
    lines = [line for line in runs(called_jobs(job)) if re.search(r"\bdebian:12 \./test\.sh$", line)]
    need(lines, f"{where}: the linux job does not run ./test.sh on Debian 12")
    # The mount and immutable-attribute tests need what only a privileged container has;
    # short of it they skip, and the test command fails on their skips.
    need(all(re.search(r"\bdocker run\b.* --privileged\b", line) for line in lines),
         f"{where}: the linux job's container is not privileged, which its tests need")


def check_windows(where, job):
    jobs = called_jobs(job)
    need(jobs and all("windows" in str(j.get("runs-on", "")) for j in jobs),
         f"{where}: the windows job is not on a Windows runner")
    presets = json.loads((root / "CMakePresets.json").read_text())
    kinds = {"cmake --preset": "configurePresets", "cmake --build --preset": "buildPresets",
             "ctest --preset": "testPresets", "cpack --preset": "packagePresets"}
    used = {}
    for command, kind in kinds.items():
        pattern = re.compile(re.escape(command) + r" (\S+)")
        found = [m.group(1) for line in runs(jobs) for m in [pattern.match(line)] if m]
        if need(found, f"{where}: the windows job never runs {command}"):
            defined = {p["name"] for p in presets.get(kind, []) if not p.get("hidden")}
            need(found[0] in defined, f"{where}: {command} {found[0]}: no such preset in {kind}")
            used[kind] = found[0]
    need(len(set(used.values())) <= 1,
         f"{where}: the windows job mixes presets: {sorted(set(used.values()))}")
    kept = uploads(jobs)
    if need(kept, f"{where}: the windows job uploads nothing"):
        path = str(kept[0].get("with", {}).get("path", ""))
        preset = used.get("packagePresets", "")
        need(path == f"build/{preset}/packages/*.zip",
             f"{where}: the upload takes {path!r}, not the .zip that cpack --preset {preset} writes")
    lines = runs(jobs)
    tested = [i for i, line in enumerate(lines) if line.startswith("ctest --preset")]
    bench = [i for i, line in enumerate(lines) if re.match(r"\./bench/windows\.ps1 ", line)]
    if need(bench, f"{where}: the windows job does not run the Windows bench (bench/windows.ps1)"):
        need(tested and bench[0] > tested[0], f"{where}: the Windows bench runs before the tests")
        exe = re.search(r" -Exe (\S+)", lines[bench[0]])
        built = f"build/{used.get('buildPresets', '')}/src/targetsweep.exe"
        need(exe and exe.group(1) == built, f"{where}: the Windows bench does not time {built}")
    return used.get("packagePresets", "")


ci = load("ci.yml")
check_pinned("ci.yml", ci)
ci_jobs = ci.get("jobs", {})
need(sorted(ci_jobs) == ["linux", "windows"], f"ci.yml: the jobs are {sorted(ci_jobs)}")
check_linux("ci.yml", ci_jobs.get("linux", {}))
windows_preset = check_windows("ci.yml", ci_jobs.get("windows", {}))

release = load("release.yml")
check_pinned("release.yml", release)
on = trigger(release) or {}
need(isinstance(on, dict) and list(on) == ["push"] and list(on["push"] or {}) == ["tags"] and
     all(re.fullmatch(r"v[\w\[\]+.-]*", tag) for tag in on["push"]["tags"]),
     "release.yml: a release must run on pushed version tags (v...) and nothing else")
release_jobs = release.get("jobs", {})
need(sorted(release_jobs) == ["linux", "release", "windows"],
     f"release.yml: the jobs are {sorted(release_jobs)}, not linux, windows and release")
linux = release_jobs.get("linux", {})
check_linux("release.yml", linux)
need(linux.get("with", {}).get("keep-packages") is True,
     "release.yml: the linux job does not keep the packages")
kept = [str(step.get("with", {}).get("path", "")) for step in uploads(called_jobs(linux))]
for wanted in ("build/linux/packages/*.deb", "build/linux/packages/*.tar.gz",
               "build/windows/packages/*.zip"):
    need(any(wanted in path.split() for path in kept),
         f"release.yml: the linux job does not keep {wanted}")
check_windows("release.yml", release_jobs.get("windows", {}))
publish = release_jobs.get("release", {})
need(sorted(publish.get("needs", [])) == ["linux", "windows"],
     "release.yml: the release job does not wait for both linux and windows")
lines = runs([publish])
made = next((i for i, line in enumerate(lines) if re.search(r"python3 tools/windows_manifests\.py ", line)), None)
checked = next((i for i, line in enumerate(lines)
                if re.search(r"python3 tools/check_windows_manifests\.py manifests ", line)), None)
need(made is not None and checked is not None and checked > made,
     "release.yml: the release job does not check the manifests it makes "
     "(tools/check_windows_manifests.py manifests ...)")
for pattern, what in [(r"python3 tools/windows_manifests\.py ", "makes no manifests"),
                      (r"sha256sum .*>SHA256SUMS$", "writes no SHA256SUMS"),
                      (r"gh release create ", "creates no release")]:
    need(any(re.search(pattern, line) for line in lines), f"release.yml: the release job {what}")

if problems:
    sys.exit("check_workflow:\n  " + "\n  ".join(problems))
print(f"check_workflow: ci.yml and release.yml; Windows preset {windows_preset}")

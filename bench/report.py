#!/usr/bin/env python3
"""Turns the raw data of bench/run.sh into the tables it prints.

The timed commands run in rounds, each once per round. Wall times are the medians of
hyperfine's figures over the rounds, and each ratio is against a peer measured in the same
rounds (rm -rf, the find one-liner, fd, find -type d): of the medians, and the median of
the rounds' own ratios. A command run on two cores is set against the peer's own run on
two cores where there is one. User time, system time, CPU time (their sum, per run) and peak
memory (maximum resident set size) are the medians and the maximum of GNU time's figures
for the same runs.

System calls come from full strace -f traces whose descriptors are shown with their paths
(-yy), so that each call can be put down to what it worked on: a call on a name or a
descriptor inside a deleted target counts for the deletion (unlinking a non-directory, or
looking one up, for its file; everything else for its directories), a call on anything
else below the root for the walk, and the rest (the program's start, its threads, its
output) is shown apart.
"""

import itertools
import json
import os
import re
import statistics
import sys

R = sys.argv[1]


def load(name):
    with open(os.path.join(R, name)) as f:
        return json.load(f)


def time_log(name):
    rows = []
    path = os.path.join(R, name)
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and all(re.fullmatch(r"[0-9.]+", p) for p in parts):
                rows.append([float(p) for p in parts])
    return rows


def rounds(name):
    """Each command's wall times, one per round, in the order of the rounds."""
    times = {}
    for i in itertools.count(1):
        path = "hyperfine-%s-round%d.json" % (name, i)
        if not os.path.exists(os.path.join(R, path)):
            break
        for r in load(path)["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    return times


TWO_CORES = " 2 cores"


def peer_of(command, base, times):
    """The peer a command is set against: the base's own two-core run for a two-core run."""
    if command.endswith(TWO_CORES) and base + TWO_CORES in times:
        return base + TWO_CORES
    return base


def bench_table(title, name, log_prefix, bases):
    times = rounds(name)
    bases = [b for b in bases if b in times]
    if not times:
        return
    rows = {}
    for command, walls in times.items():
        log = time_log("%s-%s.log" % (log_prefix, command.replace(" ", "_")))
        nan = float("nan")
        user = statistics.median(row[1] for row in log) if log else nan
        sys_ = statistics.median(row[2] for row in log) if log else nan
        cpu = statistics.median(row[1] + row[2] for row in log) if log else nan
        rss = max(row[3] for row in log) / 1024 if log else nan
        ratios = []
        for base in bases:
            peer = peer_of(command, base, times)
            paired = statistics.median(w / b for w, b in zip(walls, times[peer]))
            ratios.append((peer, paired))
        rows[command] = (statistics.median(walls), ratios, user, sys_, cpu, rss, len(walls))
    print("### %s\n" % title)
    if len(bases) == 1:
        base = bases[0]
        b_wall, b_cpu = rows[base][0], rows[base][4]
        print("| command | runs | wall (median) | wall / %s | same round (median) | user (median) "
              "| system (median) | CPU (median) | CPU / %s | peak RSS |" % (base, base))
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for command, (wall, ratios, user, sys_, cpu, rss, n) in rows.items():
            cpu_ratio = "%.2fx" % (cpu / b_cpu) if b_cpu else "-"
            print("| %s | %d | %.3f s | %.2fx | %.2fx | %.3f s | %.3f s | %.3f s | %s | %.1f MB |"
                  % (command, n, wall, wall / b_wall, ratios[0][1], user, sys_, cpu, cpu_ratio, rss))
        print()
        return
    # Several peers: one column per peer, the ratio of the medians and, in brackets, the
    # median of the rounds' own ratios.
    head = ["command", "runs", "wall (median)"] + ["/ %s (same round)" % b for b in bases] + \
        ["user (median)", "system (median)", "CPU (median)", "peak RSS"]
    print("| %s |" % " | ".join(head))
    print("|---|%s" % ("---:|" * (len(head) - 1)))
    for command, (wall, ratios, user, sys_, cpu, rss, n) in rows.items():
        cells = [command, "%d" % n, "%.3f s" % wall] + \
            ["%.2fx (%.2fx)" % (wall / rows[peer][0], paired) for peer, paired in ratios] + \
            ["%.3f s" % user, "%.3f s" % sys_, "%.3f s" % cpu, "%.1f MB" % rss]
        print("| %s |" % " | ".join(cells))
    if any(c.endswith(TWO_CORES) for c in rows) and any(b + TWO_CORES in rows for b in bases):
        print("\nTwo-core runs are set against the peer's two-core run: %s."
              % ", ".join(b + TWO_CORES for b in bases if b + TWO_CORES in rows))
    print()


def deep_section():
    found = (f for f in os.listdir(R) if re.fullmatch(r"deep-\d+-levels\.txt", f))
    for levels_file in sorted(found, key=lambda f: int(f.split("-")[1])):
        key = levels_file[:-len("-levels.txt")]
        levels = int(open(os.path.join(R, levels_file)).read())
        title = "A chain of %d directories outside any target (tmpfs)" % levels
        if rounds(key):
            bench_table(title, key, "time-" + key, ["find -type d"])
        else:
            print("### %s\n" % title)
        timeout = os.path.join(R, key + "-timeout.txt")
        first = time_log("time-%s-first.log" % key)
        if os.path.exists(timeout):
            print("targetsweep was not timed: %s (a first run, with a project at the bottom).\n"
                  % open(timeout).read().strip().split(": ", 1)[-1])
        elif first:
            print("First run, untimed, with a project at the bottom, announced and deleted: "
                  "%.2f s, peak RSS %.1f MB.\n" % (first[0][0], first[0][3] / 1024))


# --- system calls -------------------------------------------------------------------------

LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\((.*))$")
FD = re.compile(r"^(?:-?\d+|AT_FDCWD)<([^<>]*)")
STR = re.compile(r'"((?:[^"\\]|\\.)*)"')


def clean(p):
    return p[:-len(" (deleted)")] if p.endswith(" (deleted)") else p


def subject(name, args):
    """The path a call works on, or None."""
    first = args.split(",", 1)[0].strip()
    fd = FD.match(first)
    s = STR.search(args)
    if name.endswith("at") or name in ("openat2", "statx"):
        if fd is None and first != "AT_FDCWD":
            return None
        base = clean(fd.group(1)) if fd else None
        if s is None:
            return base
        n = s.group(1)
        if n.startswith("/"):
            return n
        if n == "":
            return base
        return None if base is None else base + "/" + n
    if fd:
        return clean(fd.group(1))
    if s and s.group(1).startswith("/"):
        return s.group(1)
    return None


def under(path, prefixes):
    for p in prefixes:
        if path == p or path.startswith(p + "/"):
            return True
    return False


def classify(trace, root, targets):
    counts = {"file": 0, "dir": 0, "walk": 0, "other": 0}
    other = {}
    total = 0
    with open(trace, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m or m.group(2):  # a resumed call was counted where it started
                continue
            name, args = m.group(3), m.group(4)
            total += 1
            p = subject(name, args)
            if p is not None and under(p, targets):
                if (name == "unlinkat" and "AT_REMOVEDIR" not in args) or \
                        (name in ("newfstatat", "statx", "fstatat64") and '""' not in args):
                    counts["file"] += 1
                else:
                    counts["dir"] += 1
            elif p is not None and under(p, [root]):
                counts["walk"] += 1
            else:
                counts["other"] += 1
                other[name] = other.get(name, 0) + 1
    return total, counts, other


def syscall_section():
    if not os.path.exists(os.path.join(R, "stats-strace.json")):
        return
    st = load("stats-strace.json")
    root = open(os.path.join(R, "strace-root.txt")).read().strip()
    walk_root = open(os.path.join(R, "strace-walk-root.txt")).read().strip()
    targets = [root + "/" + t.strip() for t in open(os.path.join(R, "targets-strace.txt")) if t.strip()]
    F, D, W = st["deleted_files"], st["deleted_dirs"], st["walked_dirs"]
    print("### System calls (strace -f)\n")
    print("Tree: %d deleted files (and links), %d deleted directories, %d walked directories."
          % (F, D, W))
    print()
    print("| command | calls | per deleted file | per deleted dir | per walked dir | other (start, threads, output) |")
    print("|---|---:|---:|---:|---:|---:|")
    details = []
    for variant, label in (("targetsweep", "targetsweep"), ("targetsweep_1_core", "targetsweep 1 core")):
        path = os.path.join(R, "strace-%s.txt" % variant)
        if not os.path.exists(path):
            continue
        total, c, other = classify(path, root, targets)
        print("| %s | %d | %.2f | %.2f | %.2f | %d |"
              % (label, total, c["file"] / F, c["dir"] / D, c["walk"] / W, c["other"]))
        details.append((label, other))
    total, c, _ = classify(os.path.join(R, "strace-rm.txt"), root, targets)
    print("| rm -rf | %d | %.2f per deleted entry (all calls: %.2f) | | | %d |"
          % (total, (c["file"] + c["dir"]) / (F + D), total / (F + D), c["other"]))
    print()
    print("Walk only (no targets: every directory is walked):\n")
    print("| command | calls | directories | per walked dir | calls less an empty run, per dir |")
    print("|---|---:|---:|---:|---:|")
    walk_stats = load("stats-strace-walk.json")
    for variant in ("targetsweep", "find"):
        total, c, _ = classify(os.path.join(R, "strace-walk-%s.txt" % variant), walk_root, [])
        empty, _, _ = classify(os.path.join(R, "strace-empty-%s.txt" % variant), "/nonexistent", [])
        dirs = walk_stats["dirs"]
        print("| %s | %d | %d | %.2f | %.2f |" % (
            variant if variant == "targetsweep" else "find -type d", total, dirs,
            c["walk"] / dirs, (total - empty) / dirs))
    print()
    for label, other in details:
        top = sorted(other.items(), key=lambda kv: -kv[1])[:8]
        print("Other calls of %s: %s" % (label, ", ".join("%s %d" % kv for kv in top)))
    print()


print(open(os.path.join(R, "machine.txt")).read())
for fs in ("tmpfs", "ext4", "disk"):
    bench_table("Deletion on %s" % fs, fs, "time-%s" % fs, ["rm -rf"])
for suffix, how in (("", "direct I/O"), ("-buffered", "buffered I/O")):
    bench_table("Deletion on ext4, caches dropped before each run (loop device: %s)" % how,
                "cold-ext4" + suffix, "time-cold-ext4" + suffix, ["find one-liner", "rm -rf"])
for fs in ("tmpfs", "disk"):
    if os.path.exists(os.path.join(R, "stats-small.json")):
        st = load("stats-small.json")
        bench_table("Deletion of many small targets on %s (%d targets, %d entries)"
                    % (fs, st["targets"], st["entries"]), "small-" + fs, "time-small-" + fs, ["rm -rf"])
for key, title in (("walk-tmpfs", "tmpfs"), ("walk-ext4", "ext4"),
                   ("walk-cold-ext4", "ext4, caches dropped before each run (loop device: direct I/O)"),
                   ("walk-cold-ext4-buffered",
                    "ext4, caches dropped before each run (loop device: buffered I/O)"),
                   ("walk-disk", "disk")):
    bench_table("Walk only on %s" % title, key, "time-" + key, ["fd", "find -type d"])


def text(name):
    path = os.path.join(R, name)
    return open(path).read().strip() if os.path.exists(path) else None


def entries(stats):
    path = os.path.join(R, stats)
    return "%d entries" % load(stats)["entries"] if os.path.exists(path) else "entries unknown"


busy = text("loaded-busy.txt")
if busy:
    bench_table("Deletion on tmpfs beside %s busy processes (%s)" % (busy, entries("stats-master.json")),
                "loaded-tmpfs", "time-loaded-tmpfs", ["rm -rf"])
    bench_table("Walk only on tmpfs beside %s busy processes (%s)" % (busy, entries("stats-loaded-walk.json")),
                "loaded-walk-tmpfs", "time-loaded-walk-tmpfs", ["fd", "find -type d"])
    if text("loaded-busy-time.txt"):
        print("The %s.\n" % text("loaded-busy-time.txt"))
for fs in ("tmpfs", "disk"):
    bench_table("Walk only on %s, large (%s)" % (fs, entries("stats-large-walk.json")),
                "walk-large-" + fs, "time-walk-large-" + fs, ["fd", "find -type d"])
bench_table("Walk only through bindfs -o multithreaded on tmpfs (%s)" % entries("stats-fuse.json"),
            "walk-fuse", "time-walk-fuse", ["fd", "find -type d"])
bench_table("Walk only through a FUSE file system that waits %s ms before every answer (%s)"
            % (text("fuse-delay-ms.txt"), entries("stats-fuse-delay.json")),
            "walk-fuse-delay", "time-walk-fuse-delay", ["fd", "find -type d"])
deep_section()
syscall_section()

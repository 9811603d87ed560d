#!/usr/bin/env bash
# The Windows build's sweep under Wine, two builds side by side:
#
#   bench/windows_wine.sh --exe PATH --ref PATH [--rounds N] [--projects N] [--files N]
#                         [--dir DIR] [--keep]
#
# --exe and --ref are two builds of targetsweep.exe (this one and, say, one of main); the
# script builds nothing. Each round sweeps two identical fresh copies of one tree, one with
# each build, in turns (the build that goes first alternates from round to round). The
# tree is --projects projects (50), each with a manifest, a source file and a target of
# --files files (2,000) in cargo's shape: deps, .fingerprint, build-script and incremental
# directories. It holds no links, which Wine would take for plain directories.
#
# The Windows build sweeps on one thread, and under Wine every file call is a request to
# the Wine server, which answers them on one thread of its own. So beside each run's wall
# time the script reports the processor time (user + system) of the program's process and
# that of the server, which it starts itself, in a Wine prefix of its own, so that no other
# program's requests are counted. Every run is checked afterwards: each target gone, each
# manifest and source file still there, one line announced per project.
#
# The trees live in a temporary directory on the file system that holds $TMPDIR (or /tmp),
# or below --dir; --keep leaves it there. Needs wine (64-bit), python3 and GNU time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe=""
ref=""
rounds=5
projects=50
files=2000
base="${TMPDIR:-/tmp}"
keep=0

usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --ref) ref="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --projects) projects="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[ -n "$exe" ] && [ -n "$ref" ] || usage
for f in "$exe" "$ref"; do
  [ -f "$f" ] || { echo "no such program: $f" >&2; exit 2; }
done
exe="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")"
ref="$(cd "$(dirname "$ref")" && pwd)/$(basename "$ref")"

work="$(mktemp -d "$base/windows-wine-bench.XXXXXX")"
prefix="$work/wine-prefix"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$keep" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work" >&2; fi
}
trap cleanup EXIT

# The tree, made once; each run sweeps a copy of it.
python3 - "$work/template" "$projects" "$files" <<'EOF'
import os, sys

root, projects, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = b"x" * 128

def put(path):
    with open(path, "wb") as f:
        f.write(body)

def target(dir, count):
    """count files below dir, shaped like cargo's debug output."""
    made = 0
    def file(path):
        nonlocal made
        if made < count:
            put(path)
            made += 1
    debug = os.path.join(dir, "debug")
    for sub in ("deps", ".fingerprint", "build", "incremental"):
        os.makedirs(os.path.join(debug, sub))
    file(os.path.join(dir, "CACHEDIR.TAG"))
    file(os.path.join(dir, ".rustc_info.json"))
    crates = 0
    while made < count:
        name = f"crate{crates:04d}-{crates * 7919 % 65536:04x}"
        crates += 1
        for ext in ("rlib", "rmeta", "d"):
            file(os.path.join(debug, "deps", f"lib{name}.{ext}"))
        fp = os.path.join(debug, ".fingerprint", name)
        os.makedirs(fp)
        for leaf in ("lib", "lib.json", "dep-lib", "invoked.timestamp"):
            file(os.path.join(fp, leaf))
        if crates % 5 == 0:
            build = os.path.join(debug, "build", name)
            os.makedirs(os.path.join(build, "out"))
            for leaf in ("output", "stderr", "root-output", "invoked.timestamp",
                         os.path.join("out", "generated.rs"), os.path.join("out", "bindings.rs")):
                file(os.path.join(build, leaf))
        if crates % 10 == 0:
            inc = os.path.join(debug, "incremental", name, "s-session")
            os.makedirs(inc)
            for i in range(12):
                file(os.path.join(inc, f"{i:03d}.o"))
    return made

for p in range(projects):
    project = os.path.join(root, f"project{p:03d}")
    os.makedirs(os.path.join(project, "src"))
    put(os.path.join(project, "Cargo.toml"))
    put(os.path.join(project, "src", "main.rs"))
    assert target(os.path.join(project, "target"), files) == files
EOF

# A Wine prefix whose server this script starts, in the foreground of a job of its own, so
# that its processor time can be read from its process.
"$here/../tools/wine/prepare-prefix.sh" "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -f -p </dev/null >/dev/null 2>&1 &
server_pid=$!
# Wine's own services start with the first program; not in a timed run.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

ticks=$(getconf CLK_TCK)
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

# Sweeps a fresh copy of the tree with one build and prints "wall cpu server" in seconds.
run_one() {
  local program="$1" tree="$work/tree"
  rm -rf "$tree"
  cp -a "$work/template" "$tree"
  sync
  local before after start end
  before=$(server_ticks)
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/time" \
    wine "$program" "Z:${tree//\//\\}" </dev/null >"$work/out" 2>"$work/err" ||
    { echo "the run of $program failed:" >&2; cat "$work/err" >&2; exit 1; }
  end=$(date +%s.%N)
  after=$(server_ticks)
  # Every target gone, everything else there, one announcement per project.
  local announced left kept
  announced=$(grep -c . "$work/out" || true)
  left=$(find "$tree" -mindepth 2 -maxdepth 2 -name target | wc -l)
  kept=$(find "$tree" -type f | wc -l)
  if [ "$announced" -ne "$projects" ] || [ "$left" -ne 0 ] ||
    [ "$kept" -ne $((projects * 2)) ]; then
    echo "wrong result of $program: $announced announced, $left targets left, $kept files kept" >&2
    exit 1
  fi
  awk -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v t="$ticks" \
    '{printf "%.2f %.2f %.2f\n", e - s, $1 + $2, (a - b) / t}' "$work/time"
}

fs_type=$(findmnt -no FSTYPE -T "$work" 2>/dev/null | head -n 1)
[ -n "$fs_type" ] || fs_type=$(stat -f -c %T "$work")
echo "== the sweep of $projects projects of $files files each under $(wine --version)," \
  "on $fs_type ($rounds rounds)"
echo "exe: $exe"
echo "ref: $ref"
: >"$work/exe.txt"
: >"$work/ref.txt"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="exe ref"; else order="ref exe"; fi
  for which in $order; do
    if [ "$which" = exe ]; then program="$exe"; else program="$ref"; fi
    figures=$(run_one "$program")
    echo "$figures" >>"$work/$which.txt"
    echo "round $round $which: wall, process cpu, server cpu (s): $figures"
  done
done

# Medians and ranges per build; the ratio of the medians and the median of the rounds'
# own ratios.
python3 - "$work/exe.txt" "$work/ref.txt" <<'EOF'
import statistics, sys

def load(path):
    return [tuple(map(float, line.split())) for line in open(path) if line.strip()]

exe, ref = load(sys.argv[1]), load(sys.argv[2])
names = ("wall", "process cpu", "server cpu")
print()
print("| build | " + " | ".join(f"{n} (median, range)" for n in names) + " |")
print("|---|---|---|---|")
for label, runs in (("exe", exe), ("ref", ref)):
    cells = []
    for i in range(3):
        values = [r[i] for r in runs]
        cells.append(f"{statistics.median(values):.2f} s ({min(values):.2f}-{max(values):.2f})")
    print(f"| {label} | " + " | ".join(cells) + " |")
wall_ratio = statistics.median(r[0] for r in exe) / statistics.median(r[0] for r in ref)
round_ratio = statistics.median(e[0] / r[0] for e, r in zip(exe, ref))
print(f"\nexe/ref wall: {wall_ratio:.3f} (median of the rounds' own ratios {round_ratio:.3f})")
EOF

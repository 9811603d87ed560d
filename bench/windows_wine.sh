#!/usr/bin/env bash
# The Windows build's sweep under Wine, beside another build and beside what users run
# instead:
#
#   bench/windows_wine.sh --exe PATH [--ref PATH] [--peers] [--one-thread-env NAME=VALUE]
#                         [--one-thread-cpu] [--count] [--rounds N] [--projects N] [--files N]
#                         [--dir DIR] [--keep]
#
# --exe is a build of targetsweep.exe; --ref another (say, one of main); the script builds
# nothing. --peers adds Wine's own `cmd /c rmdir /s /q` and PowerShell's `Remove-Item
# -Recurse -Force` where PowerShell is present (under Wine it normally is not), each handed
# the targets by name in one process: they find nothing, the sweep finds them. With
# --one-thread-env, the one-thread form of --exe is a run of its own: the same exe with
# that variable in its environment. With --one-thread-cpu it is the same exe on one
# processor (taskset -c 0; Wine's server stays free), from whose affinity it takes one
# thread. Without either the table says that the sweep is its own one-thread form, which
# holds for a build that has no other.
#
# Each round sweeps identical fresh copies of one tree, one per run, in turns (the run that
# goes first moves on by one from round to round). The tree is --projects projects (50),
# each with a manifest, a source file and a target of --files files (2,000) in cargo's
# shape (bench/windows_tree.py). Under Wine every file call is a request to the Wine
# server, which answers them on one thread of its own. So beside each run's wall time the
# script reports the processor time (user + system) of the program's process and that of
# the server, which it starts itself, in a Wine prefix of its own, so that no other
# program's requests are counted. Every run is checked afterwards: each target gone, each
# manifest and source file still there, and for the sweep one line announced per project;
# a wrong result fails the script.
#
# --count then counts the server's requests, from its own log (wineserver -d2), over one
# run of each on a tree of up to 2 of the projects, less those of the same run on that tree
# with its targets empty (the program's start, the walk above the targets), per file in
# the targets.
#
# The trees live in a temporary directory on the file system that holds $TMPDIR (or /tmp),
# or below --dir; --keep leaves it there. Needs wine (64-bit), python3 and GNU time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe=""
ref=""
peers=0
one_thread_env=""
one_thread_cpu=0
count=0
rounds=5
projects=50
files=2000
base="${TMPDIR:-/tmp}"
keep=0

usage() {
  sed -n '5,6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --ref) ref="$2"; shift 2 ;;
    --peers) peers=1; shift ;;
    --one-thread-env) one_thread_env="$2"; shift 2 ;;
    --one-thread-cpu) one_thread_cpu=1; shift ;;
    --count) count=1; shift ;;
    --rounds) rounds="$2"; shift 2 ;;
    --projects) projects="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[ -n "$exe" ] || usage
if [ -n "$one_thread_env" ] && [[ ! "$one_thread_env" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then
  echo "--one-thread-env takes NAME=VALUE, not: $one_thread_env" >&2
  exit 2
fi
absolute() {
  [ -f "$1" ] || { echo "no such program: $1" >&2; exit 2; }
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}
exe="$(absolute "$exe")"
[ -z "$ref" ] || ref="$(absolute "$ref")"

work="$(mktemp -d "$base/windows-wine-bench.XXXXXX")"
prefix="$work/wine-prefix"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  if [ "$keep" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work" >&2; fi
}
trap cleanup EXIT

# The tree, made once; each run sweeps a copy of it.
python3 "$here/windows_tree.py" "$work/template" "$projects" "$files"

# A Wine prefix whose server this script starts, in the foreground of a job of its own, so
# that its processor time can be read from its process; "$@" are further options of the
# server's (its log).
"$here/../tools/wine/prepare-prefix.sh" "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
start_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -f -p "$@" </dev/null >/dev/null &
  server_pid=$!
  # Wine's own services start with the first program; not in a timed run.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
start_server 2>/dev/null

windows_path() { echo "Z:${1//\//\\}"; }

# The runs: the sweep of --exe, then the others asked for. Wine's own programs are named by
# their full paths: named bare, each would be started by another program, in a process
# that is not the timed one's child. PowerShell counts as present when it runs a command:
# Wine's powershell.exe takes any command and runs none.
cmd='C:\windows\system32\cmd.exe'
powershell_exe='C:\windows\system32\WindowsPowerShell\v1.0\powershell.exe'
runs=(exe)
[ -z "$ref" ] || runs+=(ref)
[ -z "$one_thread_env" ] && [ "$one_thread_cpu" -eq 0 ] || runs+=(one-thread)
powershell=absent
if [ "$peers" -eq 1 ]; then
  runs+=(rmdir)
  status=0
  wine "$powershell_exe" -NoProfile -NonInteractive -Command "exit 7" </dev/null >/dev/null 2>&1 ||
    status=$?
  if [ "$status" -eq 7 ]; then
    powershell=present
    runs+=(remove-item)
  fi
fi

# Runs one of the runs on a tree, its output in $work/out and $work/err.
run() {
  local which="$1" tree="$2" n="$3" p
  case $which in
    exe) wine "$exe" "$(windows_path "$tree")" ;;
    ref) wine "$ref" "$(windows_path "$tree")" ;;
    one-thread)
      if [ -n "$one_thread_env" ]; then
        env "$one_thread_env" wine "$exe" "$(windows_path "$tree")"
      else
        taskset -c 0 wine "$exe" "$(windows_path "$tree")"
      fi
      ;;
    rmdir)
      {
        echo "@echo off"
        for p in $(seq 0 $((n - 1))); do
          printf 'rmdir /s /q "%s"\r\n' "$(windows_path "$(printf '%s/project%03d/target' "$tree" "$p")")"
        done
      } >"$work/rmdir.bat"
      wine "$cmd" /c "$(windows_path "$work/rmdir.bat")"
      ;;
    remove-item)
      for p in $(seq 0 $((n - 1))); do
        windows_path "$(printf '%s/project%03d/target' "$tree" "$p")"
      done >"$work/targets.txt"
      wine "$powershell_exe" -NoProfile -NonInteractive -Command \
        "Remove-Item -LiteralPath (Get-Content -LiteralPath '$(windows_path "$work/targets.txt")') -Recurse -Force"
      ;;
  esac </dev/null >"$work/out" 2>"$work/err"
}

# Every target gone, everything else there, and for a sweep one announcement per project.
check() {
  local which="$1" tree="$2" n="$3" announced left kept
  announced=$(grep -c . "$work/out" || true)
  case $which in exe | ref | one-thread) ;; *) announced=$n ;; esac
  left=$(find "$tree" -mindepth 2 -maxdepth 2 -name target | wc -l)
  kept=$(find "$tree" -type f | wc -l)
  if [ "$announced" -ne "$n" ] || [ "$left" -ne 0 ] || [ "$kept" -ne $((n * 2)) ]; then
    echo "wrong result of $which: $announced announced, $left targets left, $kept files kept" >&2
    cat "$work/err" >&2
    exit 1
  fi
}

fresh() {
  rm -rf "$2"
  cp -a "$1" "$2"
  sync
}

ticks=$(getconf CLK_TCK)
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

# Sweeps a fresh copy of the tree with one of the runs and prints "wall cpu server" in
# seconds.
run_timed() {
  local which="$1" tree="$work/tree"
  fresh "$work/template" "$tree"
  local before after start end
  before=$(server_ticks)
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/time" bash -c 'run "$@"' run "$which" "$tree" "$projects" ||
    { echo "the run of $which failed:" >&2; cat "$work/err" >&2; exit 1; }
  end=$(date +%s.%N)
  after=$(server_ticks)
  check "$which" "$tree" "$projects"
  awk -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v t="$ticks" \
    '{printf "%.2f %.2f %.2f\n", e - s, $1 + $2, (a - b) / t}' "$work/time"
}
export -f run windows_path
export exe ref one_thread_env work cmd powershell_exe

fs_type=$(findmnt -no FSTYPE -T "$work" 2>/dev/null | head -n 1)
[ -n "$fs_type" ] || fs_type=$(stat -f -c %T "$work")
echo "== the sweep of $projects projects of $files files each under $(wine --version)," \
  "on $fs_type ($rounds rounds)"
echo "exe: $exe"
[ -z "$ref" ] || echo "ref: $ref"
[ -z "$one_thread_env" ] || echo "one-thread: exe with $one_thread_env"
[ "$one_thread_cpu" -eq 0 ] || [ -n "$one_thread_env" ] || echo "one-thread: exe on one processor"
[ "$peers" -eq 0 ] || echo "rmdir: Wine's cmd /c rmdir /s /q, each target named, in one batch file"
[ "$powershell" = absent ] || echo "remove-item: Remove-Item -Recurse -Force, the targets named"
for which in "${runs[@]}"; do : >"$work/times.$which"; done
for round in $(seq 1 "$rounds"); do
  first=$(((round - 1) % ${#runs[@]}))
  for which in "${runs[@]:$first}" "${runs[@]:0:$first}"; do
    figures=$(run_timed "$which")
    echo "$figures" >>"$work/times.$which"
    echo "round $round $which: wall, process cpu, server cpu (s): $figures"
  done
done

# Medians and ranges per run, and each run's wall time against the sweep's; with --ref, the
# median of the rounds' own ratios too.
python3 - "$work" "${runs[@]}" <<'EOF'
import statistics, sys

work, runs = sys.argv[1], sys.argv[2:]

def load(which):
    return [tuple(map(float, line.split())) for line in open(f"{work}/times.{which}") if line.strip()]

times = {which: load(which) for which in runs}
names = ("wall", "process cpu", "server cpu")
exe_wall = statistics.median(r[0] for r in times["exe"])
print()
print("| run | " + " | ".join(f"{n} (median, range)" for n in names) + " | wall / exe's |")
print("|---|---|---|---|---|")
for which in runs:
    cells = []
    for i in range(3):
        values = [r[i] for r in times[which]]
        cells.append(f"{statistics.median(values):.2f} s ({min(values):.2f}-{max(values):.2f})")
    ratio = statistics.median(r[0] for r in times[which]) / exe_wall
    print(f"| {which} | " + " | ".join(cells) + f" | {ratio:.3f} |")
if "ref" in times:
    round_ratio = statistics.median(e[0] / r[0] for e, r in zip(times["exe"], times["ref"]))
    print(f"\nexe/ref wall: {exe_wall / statistics.median(r[0] for r in times['ref']):.3f}"
          f" (median of the rounds' own ratios {round_ratio:.3f})")
EOF
echo
if [ -z "$one_thread_env" ] && [ "$one_thread_cpu" -eq 0 ]; then
  echo "one-thread form: not run apart (--one-thread-cpu runs exe on one processor, from" \
    "which it takes one thread; --one-thread-env NAME=VALUE names a setting)"
fi
if [ "$peers" -eq 1 ] && [ "$powershell" = absent ]; then
  echo "remove-item: not present (Wine's powershell.exe runs no command)"
fi
[ "$count" -eq 1 ] || exit 0

# The requests, from the log of a server started again for it; each run's share of the log
# is what the log grew by while it ran. The server logs to its standard error.
small=$((projects < 2 ? projects : 2))
mkdir -p "$work/counted" "$work/empty"
for p in $(seq 0 $((small - 1))); do
  project=$(printf 'project%03d' "$p")
  cp -a "$work/template/$project" "$work/counted/"
  cp -a "$work/template/$project" "$work/empty/"
  rm -rf "$work/empty/$project/target"
  mkdir "$work/empty/$project/target"
done
stop_server
start_server -d2 2>"$work/server.log"
for which in "${runs[@]}"; do
  for kind in empty counted; do
    fresh "$work/$kind" "$work/tree"
    start=$(stat -c %s "$work/server.log")
    run "$which" "$work/tree" "$small" ||
      { echo "the counted run of $which failed:" >&2; cat "$work/err" >&2; exit 1; }
    end=$(stat -c %s "$work/server.log")
    check "$which" "$work/tree" "$small"
    echo "$start $end" >"$work/requests.$which.$kind"
  done
done
echo
python3 - "$work" "$((small * files))" "${runs[@]}" <<'EOF'
import collections, re, sys

work, files, runs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
named = ("create_file", "set_fd_disp_info", "close_handle")
log = open(f"{work}/server.log", "rb").read()
# A request as the server logs it: its thread, the request's name and its fields; the
# reply's line has "() = " instead.
request = re.compile(rb"^[0-9a-f]{4}: ([a-z_]+)\( ", re.M)

def load(which, kind):
    start, end = map(int, open(f"{work}/requests.{which}.{kind}").read().split())
    return collections.Counter(m.group(1).decode() for m in request.finditer(log, start, end))

print(f"Wine server requests per file in the targets ({files} files), less those of the same"
      " run on the tree with its targets empty:")
print()
print("| run | all | " + " | ".join(named) + " | others |")
print("|---|---|" + "---|" * len(named) + "---|")
for which in runs:
    full, empty = load(which, "counted"), load(which, "empty")
    grown = {k: full.get(k, 0) - empty.get(k, 0) for k in set(full) | set(empty)}
    total = sum(grown.values())
    cells = [grown.get(k, 0) for k in named]
    others = total - sum(cells)
    print(f"| {which} | {total / files:.2f} | " +
          " | ".join(f"{c / files:.2f}" for c in cells) + f" | {others / files:.2f} |")
EOF

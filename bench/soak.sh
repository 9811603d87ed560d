#!/usr/bin/env bash
# Soak: one sweep over a large generated tree (gen_tree.py), about a million entries in a
# few thousand projects, with its peak memory taken by GNU time. A tree a tenth that size
# is swept first, so that the two peaks show whether memory grows with the tree. Each run
# is verified: the program exits with 0, announces exactly the targets gen_tree.py made,
# and leaves exactly what gen_tree.py says must remain.
#
#   bench/soak.sh [--files N] [--projects N] [--limit-mb N] [--dir DIR] [--bin PATH] [--keep]
#
#   --files     files in the large tree (default 700000, with its directories about a
#               million entries); the small tree gets a tenth
#   --projects  projects in the large tree (default 3000); the small tree gets a tenth
#   --limit-mb  the peak resident size that fails the soak (default 64)
#   --dir       where the trees go (default: a new temporary directory); needs a few GB
#   --bin       the program to run (default: a release build in build/soak)
#   --keep      keep the trees and the logs
#
# Prints the figures; the exit status is 0 when both runs passed and stayed under the limit.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"

files=700000
projects=3000
limit_mb=64
dir=""
bin=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --projects) projects=$2; shift 2 ;;
    --limit-mb) limit_mb=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 2; }

if [ -z "$bin" ]; then
  build="$repo/build/soak"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARGETSWEEP_TESTS=OFF >/dev/null
  cmake --build "$build" --target targetsweep -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null
  bin="$build/src/targetsweep"
fi

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/targetsweep-soak.XXXXXX")
else
  mkdir -p "$dir"
fi
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$dir"; fi; }
trap cleanup EXIT

# What remains below a tree, in the notation of expected.txt; compared sorted as a whole.
listing() { (cd "$1" && find . -mindepth 1 -printf '%y %P\n') | LC_ALL=C sort; }

json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

# soak NAME FILES PROJECTS: generates a tree, sweeps it once, verifies it; prints one line
# of figures and leaves the peak in kB in $dir/NAME/peak_kb.
soak() {
  local name=$1 n_files=$2 n_projects=$3
  local case_dir="$dir/$name"
  rm -rf "$case_dir"
  mkdir -p "$case_dir"
  python3 "$here/gen_tree.py" "$case_dir/tree" --meta "$case_dir/meta" \
    --files "$n_files" --projects "$n_projects" 2>"$case_dir/gen.log"
  sync

  local status=0
  /usr/bin/time -v -o "$case_dir/time.txt" "$bin" "$case_dir/tree" \
    >"$case_dir/out.txt" 2>"$case_dir/err.txt" || status=$?
  if [ "$status" != 0 ]; then
    echo "$name: exit status $status" >&2
    head -20 "$case_dir/err.txt" >&2
    return 1
  fi

  # One announced line per target: the display form of a plain path is the path quoted.
  local targets announced
  targets=$(wc -l <"$case_dir/meta/targets.txt")
  announced=$(wc -l <"$case_dir/out.txt")
  if [ "$announced" != "$targets" ]; then
    echo "$name: $announced directories announced, $targets expected" >&2
    return 1
  fi
  LC_ALL=C sort "$case_dir/meta/expected.txt" >"$case_dir/expected.sorted"
  if ! listing "$case_dir/tree" | cmp -s - "$case_dir/expected.sorted"; then
    echo "$name: what remains differs from what must remain:" >&2
    listing "$case_dir/tree" | diff - "$case_dir/expected.sorted" | head -20 >&2
    return 1
  fi

  local peak wall entries
  peak=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$case_dir/time.txt")
  wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$case_dir/time.txt")
  entries=$(json_field "$case_dir/meta/stats.json" entries)
  echo "$peak" >"$case_dir/peak_kb"
  printf '%-6s %9s entries %6s targets  peak RSS %6.1f MB  wall %s\n' \
    "$name" "$entries" "$targets" "$(echo "$peak / 1024" | bc -l)" "$wall"
  rm -rf "$case_dir/tree"
}

echo "program: $bin"
echo "trees in: $dir ($(df -h --output=fstype "$dir" | tail -1 | tr -d ' '))"
soak small $((files / 10)) $((projects / 10))
soak large "$files" "$projects"

small_kb=$(cat "$dir/small/peak_kb")
large_kb=$(cat "$dir/large/peak_kb")
if [ "$large_kb" -gt $((limit_mb * 1024)) ]; then
  echo "FAILED: the large tree's peak of $((large_kb / 1024)) MB passes the limit of $limit_mb MB" >&2
  exit 1
fi
echo "peak growth from the small tree to the large one: $(((large_kb - small_kb) / 1024)) MB"

#!/usr/bin/env bash
# Benchmarks targetsweep against what users would run instead:
#   rm -rf       on exactly the target directories targetsweep deletes, and
#   find         the one-liner that looks for Cargo.toml beside each directory named target:
#                find ROOT -type d -name target -exec test -e {}/../Cargo.toml ';' -prune -exec rm -rf {} +
# on a generated tree (gen_tree.py), on tmpfs and on an ext4 file system in a loop file.
# Every timed run gets a fresh copy of the tree, and every run is verified afterwards: what
# remains must be exactly what gen_tree.py says must remain. A walk-only case compares the
# cost of listing with `find ROOT -type d`. System calls are counted with strace -f.
#
#   bench/run.sh [--runs N] [--files N] [--walk-files N] [--strace-files N]
#                [--only tmpfs,ext4,walk,strace,disk] [--journal MB] [--bin PATH] [--keep]
#
# disk, never run unless named, measures on the file system that holds the temporary
# directory, with its own mount options.
#
# Needs hyperfine, strace, GNU time, python3 and e2fsprogs; as root it installs what is
# missing and mounts the file systems itself. Without root it measures in a temporary
# directory on whatever file system holds it, and says so. Figures are written to stdout
# and, with the raw data, to the results directory it names at the end.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"

# --- subcommands used by hyperfine's --prepare --------------------------------------------

# Makes a fresh copy of a master tree, one cp per top-level entry, in parallel.
fresh_copy() {
  local master=$1 dest=$2
  rm -rf "$dest"
  mkdir "$dest"
  (cd "$master" && find . -mindepth 1 -maxdepth 1 -print0 |
     xargs -0 -P "$(nproc)" -I{} cp -a {} "$dest/")
  sync
}

# What remains below a tree, in the notation of expected.txt.
listing() { (cd "$1" && find . -mindepth 1 -printf '%y %P\n') | LC_ALL=C sort; }

verify() {
  local dest=$1 expected=$2 what=$3
  if ! listing "$dest" | cmp -s - "$expected"; then
    echo "VERIFICATION FAILED after $what in $dest:" >&2
    listing "$dest" | diff - "$expected" | head -20 >&2
    return 1
  fi
}

if [ "${1:-}" = "__prepare" ]; then
  # __prepare NAME MASTER DEST EXPECTED STATE: verifies the previous run, if there was
  # one, and lays out a fresh copy for the next.
  name=$2 master=$3 dest=$4 expected=$5 state=$6
  # hyperfine does not show what a preparation prints; the round shows it on failure.
  if [ -f "$state" ] && ! verify "$dest" "$expected" "a run of $(cat "$state")" 2>"$state.failed"; then
    exit 1
  fi
  fresh_copy "$master" "$dest"
  echo "$name" >"$state"
  exit 0
fi
if [ "${1:-}" = "__verify_walk" ]; then
  # __verify_walk ROOT COUNT: a walk must leave every entry in place.
  got=$(find "$2" | wc -l)
  if [ "$got" != "$3" ]; then
    echo "VERIFICATION FAILED: walk tree holds $got entries, not $3" >&2
    exit 1
  fi
  exit 0
fi

# --- options ------------------------------------------------------------------------------

runs=7
files=300000
walk_files=380000   # with its directories, about 500k entries
strace_files=60000
# The ext4 journal's size in MB. mkfs.ext4 would give the 16G loop file 128 MB; it gives
# 1 GB to any file system of 128G or more, as on the disks users have. A small journal
# fills while a few hundred thousand files are deleted, and every deleter then waits for
# its checkpoints.
journal_mb=1024
only="tmpfs,ext4,walk,strace"
bin=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --walk-files) walk_files=$2; shift 2 ;;
    --strace-files) strace_files=$2; shift 2 ;;
    --journal) journal_mb=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
wants() { [[ ",$only," == *",$1,"* ]]; }

# --- tools and the binary -----------------------------------------------------------------

is_root=0
[ "$(id -u)" -eq 0 ] && is_root=1
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v strace >/dev/null || need+=(strace)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
command -v mkfs.ext4 >/dev/null || need+=(e2fsprogs)
command -v taskset >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  if [ $is_root -eq 0 ]; then
    echo "missing: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

if [ -z "$bin" ]; then
  build="$repo/build/bench"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARGETSWEEP_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target targetsweep -j "$(nproc)" >/dev/null
  bin="$build/src/targetsweep"
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

# --- scratch space ------------------------------------------------------------------------

scratch="$(mktemp -d)"
results="$scratch/results"
mkdir -p "$results"
mounted=()
cleanup() {
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  if [ $keep -eq 0 ]; then
    find "$scratch" -mindepth 1 -maxdepth 1 ! -name results -exec rm -rf {} +
  fi
}
trap cleanup EXIT

declare -A fs_dir
if [ $is_root -eq 1 ]; then
  mkdir -p "$scratch/tmpfs" "$scratch/ext4"
  mount -t tmpfs -o size=12g,mode=755 tsbench "$scratch/tmpfs"
  mounted+=("$scratch/tmpfs")
  fs_dir[tmpfs]="$scratch/tmpfs"
  if wants ext4; then
    truncate -s 16G "$scratch/ext4.img"
    mkfs.ext4 -q -F -N 3000000 -J size="$journal_mb" "$scratch/ext4.img"
    mount -o loop "$scratch/ext4.img" "$scratch/ext4"
    mounted=("$scratch/ext4" "${mounted[@]}")
    fs_dir[ext4]="$scratch/ext4"
  fi
  # Only when asked: the disk holding the temporary directory, as it is mounted.
  if wants disk; then
    mkdir -p "$scratch/disk"
    fs_dir[disk]="$scratch/disk"
  fi
  masters="$scratch/tmpfs"
else
  echo "NOTE: not root: no tmpfs or ext4 mounts; measuring in $scratch ($(findmnt -n -o FSTYPE -T "$scratch"))" >&2
  mkdir -p "$scratch/disk"
  fs_dir[disk]="$scratch/disk"
  masters="$scratch/disk"
fi

cores=$(nproc)
{
  echo "machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), $(free -g | awk '/Mem:/{print $2}') GB"
  echo "kernel: $(uname -r); runs per case: $runs"
  if [ -n "${fs_dir[ext4]:-}" ]; then
    echo "ext4: 16G loop file, journal $(dumpe2fs -h "$scratch/ext4.img" 2>/dev/null | sed -n 's/^Total journal size: *//p')"
  fi
} | tee "$results/machine.txt"

gen() {  # gen NAME FILES [--walk-only]
  local name=$1 n=$2
  shift 2
  local projects=$(( n / 1000 < 20 ? 20 : n / 1000 ))
  python3 "$here/gen_tree.py" "$masters/$name" --meta "$scratch/meta-$name" \
    --files "$n" --projects "$projects" "$@" 2>"$results/stats-$name.json"
  LC_ALL=C sort -o "$scratch/meta-$name/expected.sorted" "$scratch/meta-$name/expected.txt"
}

# Runs hyperfine once per round, each command once in every round, so that a machine that
# speeds up or slows down over minutes weighs on every command alike; report.py takes the
# medians over the rounds, and the median of each round's own ratio.
hyperfine_rounds() {  # hyperfine_rounds NAME HYPERFINE-ARGS...
  local name=$1 round
  shift
  for round in $(seq "$runs"); do
    echo "-- $name: round $round of $runs"
    local out="$results/hyperfine-$name-round$round.txt"
    # A failed check in a --prepare fails hyperfine, and that ends the benchmark.
    if ! hyperfine -N --runs 1 --style basic --export-json "$results/hyperfine-$name-round$round.json" "$@" >"$out" 2>&1; then
      cat "$out" "$scratch"/state-*.failed >&2 2>/dev/null
      exit 1
    fi
    grep -E '^(Benchmark|  Time)' "$out" || true
  done
}

# The timed commands of one deletion benchmark in DEST, each wrapped in GNU time for CPU
# time and peak memory per run.
delete_bench() {  # delete_bench FS MASTER META
  local fs=$1 master=$2 meta=$3
  local dest="${fs_dir[$fs]}/work"
  local state="$scratch/state-$fs"
  sed "s|^|$dest/|" "$meta/targets.txt" >"$scratch/targets-$fs.list"
  local list="$scratch/targets-$fs.list"
  local -a names=("targetsweep" "targetsweep 2 cores" "targetsweep 1 core" "rm -rf" "find one-liner")
  # Split like a shell's command line by hyperfine, hence the quotes.
  local -a cmds=(
    "$bin $dest"
    "taskset -c 0,1 $bin $dest"
    "taskset -c 0 $bin $dest"
    "xargs -d '\\n' -a $list rm -rf --"
    "find $dest -type d -name target -exec test -e '{}/../Cargo.toml' ';' -prune -exec rm -rf '{}' +"
  )
  local -a args=()
  local i
  for i in "${!names[@]}"; do
    local tag="${names[$i]// /_}"
    local log="$results/time-$fs-$tag.log"
    : >"$log"
    args+=(-n "${names[$i]}"
           --prepare "bash $here/run.sh __prepare '$tag' $master $dest $meta/expected.sorted $state"
           "/usr/bin/time -f '%e %U %S %M' -a -o $log ${cmds[$i]}")
  done
  rm -f "$state"
  hyperfine_rounds "$fs" "${args[@]}"
  verify "$dest" "$meta/expected.sorted" "a run of $(cat "$state")"
  rm -rf "$dest" "$state"
}

walk_bench() {  # walk_bench FS MASTER
  local fs=$1 master=$2
  local root="${fs_dir[$fs]}/walk"
  if [ "$master" != "$root" ]; then fresh_copy "$master" "$root"; fi
  local count
  count=$(find "$root" | wc -l)
  : >"$results/time-walk-$fs-targetsweep.log"
  : >"$results/time-walk-$fs-find_-type_d.log"
  # One untimed run first: the first listing after the copy records the directories'
  # access times, which no later run of either command does.
  "$bin" "$root" >/dev/null
  find "$root" -type d >/dev/null
  hyperfine_rounds "walk-$fs" \
    --prepare "bash $here/run.sh __verify_walk $root $count" \
    -n "targetsweep" "/usr/bin/time -f '%e %U %S %M' -a -o $results/time-walk-$fs-targetsweep.log $bin $root" \
    -n "find -type d" "/usr/bin/time -f '%e %U %S %M' -a -o $results/time-walk-$fs-find_-type_d.log find $root -type d"
  bash "$here/run.sh" __verify_walk "$root" "$count"
}

# --- the cases ----------------------------------------------------------------------------

for fs in tmpfs ext4 disk; do
  [ -n "${fs_dir[$fs]:-}" ] || continue
  if [ "$fs" = disk ] || wants "$fs"; then
    [ -d "$masters/master" ] || gen master "$files"
    echo "== deletion on $fs ($(cat "$results/stats-master.json"))"
    delete_bench "$fs" "$masters/master" "$scratch/meta-master"
  fi
done

if wants walk; then
  gen walk "$walk_files" --walk-only
  for fs in tmpfs ext4 disk; do
    [ -n "${fs_dir[$fs]:-}" ] || continue
    echo "== walk only on $fs ($(cat "$results/stats-walk.json"))"
    walk_bench "$fs" "$masters/walk"
    [ "${fs_dir[$fs]}/walk" = "$masters/walk" ] || rm -rf "${fs_dir[$fs]}/walk"
  done
  rm -rf "$masters/walk"
fi

if wants strace; then
  echo "== system calls (strace -f) on a tree of $strace_files files"
  rm -rf "$masters/master"
  gen strace "$strace_files"
  gen strace-walk "$strace_files" --walk-only
  fs=tmpfs
  [ -n "${fs_dir[$fs]:-}" ] || fs=disk
  dest="${fs_dir[$fs]}/work"
  meta="$scratch/meta-strace"
  sed "s|^|$dest/|" "$meta/targets.txt" >"$scratch/targets-strace.list"
  for variant in targetsweep targetsweep_1_core rm; do
    fresh_copy "$masters/strace" "$dest"
    case $variant in
      targetsweep) strace -f -qq -yy -o "$results/strace-$variant.txt" "$bin" "$dest" >"$results/announced.txt" ;;
      targetsweep_1_core) strace -f -qq -yy -o "$results/strace-$variant.txt" taskset -c 0 "$bin" "$dest" >/dev/null ;;
      rm) strace -f -qq -yy -o "$results/strace-$variant.txt" xargs -d '\n' -a "$scratch/targets-strace.list" rm -rf -- ;;
    esac
    verify "$dest" "$meta/expected.sorted" "the traced $variant"
  done
  # The announcements: one line per target, each a plain path in quotes here.
  if ! sed 's/^"\(.*\)"$/\1/' "$results/announced.txt" | LC_ALL=C sort | cmp -s - <(LC_ALL=C sort "$scratch/targets-strace.list"); then
    echo "VERIFICATION FAILED: the announced directories are not the targets" >&2
    exit 1
  fi
  walk_root="$masters/strace-walk"
  strace -f -qq -yy -o "$results/strace-walk-targetsweep.txt" "$bin" "$walk_root" >"$results/announced-walk.txt"
  strace -f -qq -yy -o "$results/strace-walk-find.txt" find "$walk_root" -type d >/dev/null
  [ ! -s "$results/announced-walk.txt" ] || { echo "VERIFICATION FAILED: the walk announced something" >&2; exit 1; }
  # The program's start and end alone, to take out of the per-directory figures.
  mkdir -p "$scratch/empty"
  strace -f -qq -yy -o "$results/strace-empty-targetsweep.txt" "$bin" "$scratch/empty"
  strace -f -qq -yy -o "$results/strace-empty-find.txt" find "$scratch/empty" -type d >/dev/null
  cp "$scratch/meta-strace/targets.txt" "$results/targets-strace.txt"
  echo "$dest" >"$results/strace-root.txt"
  echo "$walk_root" >"$results/strace-walk-root.txt"
fi

python3 "$here/report.py" "$results" | tee "$results/report.md"
echo "results: $results"

#!/usr/bin/env bash
# Benchmarks targetsweep against what users would run instead:
#   rm -rf       on exactly the target directories targetsweep deletes,
#   find         the one-liner that looks for Cargo.toml beside each directory named target:
#                find ROOT -type d -name target -exec test -e {}/../Cargo.toml ';' -prune -exec rm -rf {} +
#   fd           for the walk alone, listing every directory: fdfind -uu -t d . ROOT
#   find -type d the same with find
# on generated trees (gen_tree.py, chain.py), on tmpfs and on an ext4 file system in a loop
# file, warm and cold (unmounted, caches dropped) before every timed run. Every timed run gets a
# fresh copy of the tree where anything is deleted, and every run is verified afterwards:
# what remains must be exactly what the generator says must remain. System calls are
# counted with strace -f.
#
#   bench/run.sh [--runs N] [--files N] [--walk-files N] [--strace-files N]
#                [--small-files N] [--small-projects N]
#                [--depth N] [--deep-max N] [--deep-timeout S]
#                [--only CASE,...] [--journal MB] [--cold-io direct|buffered|both]
#                [--fuse-files N] [--fuse-delay-files N] [--fuse-delay-ms MS]
#                [--loaded-files N] [--large-walk-files N] [--bin PATH] [--ref PATH] [--keep]
#
# The cases: tmpfs and ext4 (the whole sweep of the default tree), walk (the walk alone,
# warm, on both), cold-walk and cold-sweep (on ext4, started cold before every timed run;
# cold names both), small (the whole sweep of a tree of 80 projects, on tmpfs), deep (a
# chain of --depth directories outside any target, against find, and one of --deep-max
# for targetsweep alone; a run that takes longer than --deep-timeout seconds is stopped),
# strace, and disk (the file system that holds the temporary directory, with its own mount
# options). All but cold-sweep and disk run unless --only names others: cold-sweep copies
# the default tree onto ext4 before each of its runs, some 20 minutes at 7 rounds.
# Three more run only when --only names them: fuse (the walk alone over a walk-only tree of
# --fuse-files files, some 80k entries, on tmpfs seen through bindfs -o multithreaded),
# fuse-delay (the same over a tree of --fuse-delay-files files, some 26k entries, through
# delayfs.c, a read-only passthrough that waits --fuse-delay-ms before answering each
# request, as a share on a local network would; 1 ms by default), and loaded (the warm walk
# of a walk-only tree of --loaded-files files, some 300k entries, and the whole sweep of
# the default tree, both on tmpfs, each timed run beside one busy process per core). So
# does large-walk: the warm walk alone on tmpfs over a walk-only tree of --large-walk-files
# files, some 1.5M entries, where the walk's own thread sets the pace. Both
# FUSE file systems are mounted again before every timed run, so that no run finds what
# the kernel kept of the one before; they need root.
# --ref adds another binary, e.g. an earlier build, to the walk and deletion cases. --cold-io says how
# the cold cases' loop device reads the file that holds the file system (direct by
# default; buffered, as the cases ran before, goes through the page cache of that file).
#
# Needs hyperfine, strace, GNU time, python3, e2fsprogs and fd-find (and bindfs for fuse, a C
# compiler, pkg-config and libfuse3-dev for fuse-delay); as root it installs
# what is missing and mounts the file systems itself. Without root it measures in a
# temporary directory on whatever file system holds it, says so, and leaves out the cold
# cases. Figures are written to stdout and, with the raw data, to the results directory it
# names at the end.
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

# COLD is 0, or DEVICE:MOUNTPOINT of the ext4 file system. Unmounting it writes everything
# back and lets go of its inodes, dentries and metadata buffers, some of which the journal
# keeps (a drop_caches alone leaves those of a fresh copy in memory); then the page cache
# is dropped, that of the loop file included, and the file system mounted again, so that
# the next run reads every directory from the disk (as root only).
cold_start() {  # cold_start COLD
  [ "$1" != 0 ] || return 0
  local dev=${1%%:*} mp=${1#*:}
  sync
  umount "$mp"
  echo 3 >/proc/sys/vm/drop_caches
  mount "$dev" "$mp"
}

# The cold cases' loop device reads its file directly or through the page cache.
loop_io() {  # loop_io DEVICE direct|buffered
  losetup --direct-io="$([ "$2" = direct ] && echo on || echo off)" "$1"
}

# The I/O modes the cold cases run in, and the suffix of their results' keys.
cold_modes() {
  case "$cold_io" in
    direct) echo direct ;;
    buffered) echo buffered ;;
    both) echo direct buffered ;;
    *) echo "unknown --cold-io $cold_io (direct, buffered, both)" >&2; exit 2 ;;
  esac
}
mode_suffix() { [ "$1" = direct ] || echo "-$1"; }

if [ "${1:-}" = "__prepare" ]; then
  # __prepare NAME MASTER DEST EXPECTED STATE COLD: verifies the previous run, if there
  # was one, and lays out a fresh copy for the next; then starts cold (cold_start).
  name=$2 master=$3 dest=$4 expected=$5 state=$6 cold=$7
  # hyperfine does not show what a preparation prints; the round shows it on failure.
  if [ -f "$state" ] && ! verify "$dest" "$expected" "a run of $(cat "$state")" 2>"$state.failed"; then
    exit 1
  fi
  fresh_copy "$master" "$dest"
  echo "$name" >"$state"
  cold_start "$cold"
  exit 0
fi
if [ "${1:-}" = "__verify_walk" ]; then
  # __verify_walk ROOT COUNT COLD: a walk must leave every entry in place.
  got=$(find "$2" | wc -l)
  if [ "$got" != "$3" ]; then
    echo "VERIFICATION FAILED: walk tree holds $got entries, not $3" >&2
    exit 1
  fi
  cold_start "$4"
  exit 0
fi
if [ "${1:-}" = "__fuse_prepare" ]; then
  # __fuse_prepare SOURCE COUNT MOUNTPOINT MOUNT-COMMAND...: checks the tree below the FUSE
  # file system (the walk goes through it, so that is where a deletion would show), and
  # mounts the file system afresh: what the kernel kept of names, attributes and listings
  # goes with the old mount, and the next run asks the file system for all of it again.
  src=$2 count=$3 mp=$4
  shift 4
  bash "$here/run.sh" __verify_walk "$src" "$count" 0
  if mountpoint -q "$mp"; then umount "$mp"; fi
  exec "$@"
fi
if [ "${1:-}" = "__paused" ]; then
  # __paused PIDFILE COMMAND...: runs a preparation with the busy processes of the loaded
  # case stopped, so that they do not slow the copying of the tree; they go on before the
  # timed run starts.
  pids=$(cat "$2")
  shift 2
  # shellcheck disable=SC2086
  kill -STOP $pids
  rc=0
  "$@" || rc=$?
  # shellcheck disable=SC2086
  kill -CONT $pids
  exit $rc
fi
if [ "${1:-}" = "__verify_chain" ]; then
  # __verify_chain ROOT LEVELS: a walk of the deep chain must leave it whole.
  exec python3 "$here/chain.py" check "$2" "$3"
fi

# --- options ------------------------------------------------------------------------------

runs=7
files=300000
walk_files=380000   # with its directories, about 500k entries
strace_files=60000
# The tree of many small targets: 80 projects, with their directories about 112k entries.
small_files=83000
small_projects=80
# The deep chain: --depth levels against find, then --deep-max levels for targetsweep
# alone (0 leaves it out); any run of targetsweep on a chain is stopped after
# --deep-timeout seconds.
depth=20000
deep_max=100000
deep_timeout=180
# The ext4 journal's size in MB. mkfs.ext4 would give the 16G loop file 128 MB; it gives
# 1 GB to any file system of 128G or more, as on the disks users have. A small journal
# fills while a few hundred thousand files are deleted, and every deleter then waits for
# its checkpoints.
journal_mb=1024
# How the cold cases' loop device reads its file: direct (the reads reach the virtual disk
# as they are submitted, several at once, as on a disk of one's own), buffered (through
# the page cache of the file that holds the file system, one at a time), or both.
cold_io=direct
# fuse: a walk-only tree of about 80k entries; fuse-delay: about 26k, since at 1 ms per
# request fd on two cores takes some 20 s over it, and find -type d half a minute.
fuse_files=61000
fuse_delay_files=20000
fuse_delay_ms=1
# loaded: a walk-only tree of about 300k entries.
loaded_files=228000
# large-walk: a walk-only tree of about 1.5M entries.
large_walk_files=1140000
only="tmpfs,ext4,walk,cold-walk,small,deep,strace"
bin=""
ref=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --walk-files) walk_files=$2; shift 2 ;;
    --strace-files) strace_files=$2; shift 2 ;;
    --small-files) small_files=$2; shift 2 ;;
    --small-projects) small_projects=$2; shift 2 ;;
    --depth) depth=$2; shift 2 ;;
    --deep-max) deep_max=$2; shift 2 ;;
    --deep-timeout) deep_timeout=$2; shift 2 ;;
    --fuse-files) fuse_files=$2; shift 2 ;;
    --fuse-delay-files) fuse_delay_files=$2; shift 2 ;;
    --fuse-delay-ms) fuse_delay_ms=$2; shift 2 ;;
    --loaded-files) loaded_files=$2; shift 2 ;;
    --large-walk-files) large_walk_files=$2; shift 2 ;;
    --journal) journal_mb=$2; shift 2 ;;
    --cold-io) cold_io=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --ref) ref=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
# "cold" names both cold cases.
wants() {
  [[ ",$only," == *",$1,"* ]] || { [[ $1 == cold-* ]] && [[ ",$only," == *",cold,"* ]]; }
}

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
command -v timeout >/dev/null || need+=(coreutils)
command -v fdfind >/dev/null || need+=(fd-find)
if wants fuse; then command -v bindfs >/dev/null || need+=(bindfs); fi
if wants fuse-delay; then
  command -v cc >/dev/null || need+=(gcc)
  command -v pkg-config >/dev/null || need+=(pkg-config)
  pkg-config --exists fuse3 2>/dev/null || need+=(libfuse3-dev)
  command -v fusermount3 >/dev/null || need+=(fuse3)
fi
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
  cmake --build "$build" --target targetsweep -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null
  bin="$build/src/targetsweep"
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ -n "$ref" ]; then ref="$(cd "$(dirname "$ref")" && pwd)/$(basename "$ref")"; fi

# --- scratch space ------------------------------------------------------------------------

scratch="$(mktemp -d)"
results="$scratch/results"
mkdir -p "$results"
mounted=()
loop_dev=""
busy_pids=()
cleanup() {
  busy_stop
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  [ -z "$loop_dev" ] || losetup -d "$loop_dev" || true
  if [ $keep -eq 0 ]; then
    find "$scratch" -mindepth 1 -maxdepth 1 ! -name results -exec rm -rf {} +
  fi
}
trap cleanup EXIT

# The loaded case's busy processes: one per core, each spinning on its own.
busy_start() {
  local i
  for i in $(seq "$(nproc)"); do
    yes >/dev/null &
    busy_pids+=($!)
  done
  printf '%s\n' "${busy_pids[@]}" >"$scratch/busy.pids"
}
# The processor time the busy processes have had, in clock ticks.
busy_ticks() {
  local pid sum=0
  for pid in "${busy_pids[@]}"; do
    sum=$(( sum + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
  done
  echo "$sum"
}
busy_stop() {
  [ ${#busy_pids[@]} -gt 0 ] || return 0
  kill "${busy_pids[@]}" 2>/dev/null || true
  kill -CONT "${busy_pids[@]}" 2>/dev/null || true  # a stopped process ends only once it goes on
  wait "${busy_pids[@]}" 2>/dev/null || true
  busy_pids=()
}
# Put before every preparation while the busy processes run.
prepare_wrap=""

declare -A fs_dir
if [ $is_root -eq 1 ]; then
  mkdir -p "$scratch/tmpfs" "$scratch/ext4"
  mount -t tmpfs -o size=12g,mode=755 tsbench "$scratch/tmpfs"
  mounted+=("$scratch/tmpfs")
  fs_dir[tmpfs]="$scratch/tmpfs"
  if wants ext4 || wants cold-walk || wants cold-sweep; then
    truncate -s 16G "$scratch/ext4.img"
    mkfs.ext4 -q -F -N 3000000 -J size="$journal_mb" "$scratch/ext4.img"
    # A loop device of its own, kept while the cold cases unmount and mount the file system.
    loop_dev=$(losetup --show -f "$scratch/ext4.img")
    mount "$loop_dev" "$scratch/ext4"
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
  echo "NOTE: not root: no tmpfs or ext4 mounts and no cold cases; measuring in $scratch ($(findmnt -n -o FSTYPE -T "$scratch"))" >&2
  mkdir -p "$scratch/disk"
  fs_dir[disk]="$scratch/disk"
  masters="$scratch/disk"
fi

cores=$(nproc)
{
  echo "machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), $(free -g | awk '/Mem:/{print $2}') GB"
  echo "kernel: $(uname -r); runs per case: $runs"
  echo "program: $bin${ref:+; reference: $ref}"
  echo "fd: $(fdfind --version)"
  if [ -n "${fs_dir[ext4]:-}" ]; then
    echo "ext4: 16G loop file, journal $(dumpe2fs -h "$scratch/ext4.img" 2>/dev/null | sed -n 's/^Total journal size: *//p')"
  fi
} | tee "$results/machine.txt"

gen() {  # gen NAME FILES [PROJECTS] [--walk-only]
  local name=$1 n=$2
  shift 2
  local projects=$(( n / 1000 < 20 ? 20 : n / 1000 ))
  if [[ ${1:-} =~ ^[0-9]+$ ]]; then projects=$1; shift; fi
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

# This build's commands and the reference's on ROOT, on all processors, on two and on one,
# into the associative array named.
own_commands() {  # own_commands ARRAY ROOT
  local -n into=$1
  into["targetsweep"]="$bin $2"
  into["targetsweep 2 cores"]="taskset -c 0,1 $bin $2"
  into["targetsweep 1 core"]="taskset -c 0 $bin $2"
  into["reference"]="$ref $2"
  into["reference 2 cores"]="taskset -c 0,1 $ref $2"
}

# The timed commands of one deletion benchmark in DEST, each wrapped in GNU time for CPU
# time and peak memory per run; KEY names its results. COLD (see cold_start) starts each
# run cold after its fresh copy.
delete_bench() {  # delete_bench KEY FS MASTER META COLD COMMAND...
  local key=$1 fs=$2 master=$3 meta=$4 cold=$5
  shift 5
  local dest="${fs_dir[$fs]}/work"
  local state="$scratch/state-$key"
  local list="$scratch/targets-$key.list"
  sed "s|^|$dest/|" "$meta/targets.txt" >"$list"
  # Split like a shell's command line by hyperfine, hence the quotes.
  local -A cmds=(
    ["rm -rf"]="xargs -d '\\n' -a $list rm -rf --"
    ["find one-liner"]="find $dest -type d -name target -exec test -e '{}/../Cargo.toml' ';' -prune -exec rm -rf '{}' +"
  )
  own_commands cmds "$dest"
  local -a names=("$@")
  # An earlier build beside this one, on all processors and on two, in every round.
  if [ -n "$ref" ]; then names+=("reference" "reference 2 cores"); fi
  local -a args=()
  local name
  for name in "${names[@]}"; do
    local tag="${name// /_}"
    local log="$results/time-$key-$tag.log"
    : >"$log"
    args+=(-n "$name"
           --prepare "${prepare_wrap}bash $here/run.sh __prepare '$tag' $master $dest $meta/expected.sorted $state $cold"
           "/usr/bin/time -f '%e %U %S %M' -a -o $log ${cmds[$name]}")
  done
  rm -f "$state"
  hyperfine_rounds "$key" "${args[@]}"
  verify "$dest" "$meta/expected.sorted" "a run of $(cat "$state")"
  rm -rf "$dest" "$state"
}

# The walk alone over a tree without manifests: targetsweep against fd and find -type d,
# each with all processors and on two (find has one thread either way). COLD (see
# cold_start) starts every timed run cold.
walk_bench() {  # walk_bench KEY FS MASTER COLD
  local key=$1 fs=$2 master=$3 cold=$4
  local root="${fs_dir[$fs]}/walk"
  if [ ! -d "$root" ]; then fresh_copy "$master" "$root"; fi
  local count
  count=$(find "$root" | wc -l)
  walk_rounds "$key" "$root" "$root" "bash $here/run.sh __verify_walk $root $count $cold" \
    "targetsweep" "targetsweep 2 cores" "fd" "fd 2 cores" "find -type d"
  bash "$here/run.sh" __verify_walk "$root" "$count" 0
}

# The timed rounds of a walk over ROOT, whose entries lie in SOURCE (the same directory,
# or the one a FUSE file system shows at ROOT); PREPARE runs before every timed run. The
# reference, if given, comes after the runs of targetsweep.
walk_rounds() {  # walk_rounds KEY ROOT SOURCE PREPARE NAME...
  local key=$1 root=$2 src=$3 prepare=$4
  shift 4
  local -A cmds=(
    ["fd"]="fdfind -uu -t d . $root"
    ["fd 2 cores"]="taskset -c 0,1 fdfind -uu -t d . $root"
    ["find -type d"]="find $root -type d"
  )
  own_commands cmds "$root"
  local -a names=()
  local name refs_in=0
  [ -n "$ref" ] || refs_in=1
  for name in "$@"; do
    if [ $refs_in -eq 0 ] && [[ $name != targetsweep* ]]; then
      names+=("reference" "reference 2 cores")
      refs_in=1
    fi
    names+=("$name")
  done
  [ $refs_in -eq 1 ] || names+=("reference" "reference 2 cores")
  # One untimed run of each first: the first listing after the copy records the
  # directories' access times, which no later run does. fd must list what find lists:
  # every directory, hidden ones too, without following a link.
  if [ -n "$("$bin" "$root")" ]; then
    echo "VERIFICATION FAILED: the walk announced something" >&2
    exit 1
  fi
  if ! cmp -s <(fdfind -uu -t d . "$root" | sed "s|^$root/||; s|/\$||" | LC_ALL=C sort) \
              <(find "$src" -mindepth 1 -type d | sed "s|^$src/||" | LC_ALL=C sort); then
    echo "VERIFICATION FAILED: fdfind -uu -t d does not list what find -type d lists" >&2
    exit 1
  fi
  local -a args=(--prepare "${prepare_wrap}$prepare")
  for name in "${names[@]}"; do
    local log="$results/time-$key-${name// /_}.log"
    : >"$log"
    args+=(-n "$name" "/usr/bin/time -f '%e %U %S %M' -a -o $log ${cmds[$name]}")
  done
  hyperfine_rounds "$key" "${args[@]}"
}

# A chain of LEVELS directories outside any target, on tmpfs: nothing is deleted, so every
# run walks the same chain, and each is checked to have left it whole. First, untimed, a
# chain of the same depth with a project at the bottom: targetsweep must announce and
# delete that target, within --deep-timeout seconds, or is not timed at all. With FIND 1,
# find -type d is timed beside it.
deep_bench() {  # deep_bench FS LEVELS FIND
  local fs=$1 levels=$2 with_find=$3
  local key="deep-$levels"
  local base="${fs_dir[$fs]}/$key"
  mkdir -p "$base"
  python3 "$here/chain.py" make "$base/chain" "$levels"
  python3 "$here/chain.py" make "$base/project" "$levels" --project
  local rc=0
  /usr/bin/time -f '%e %U %S %M' -o "$results/time-$key-first.log" \
    timeout "$deep_timeout" "$bin" "$base/project" >"$scratch/$key-announced.txt" || rc=$?
  local -a args=()
  if [ $rc -eq 124 ]; then
    echo "targetsweep: not done in $deep_timeout s" | tee "$results/$key-timeout.txt"
  elif [ $rc -ne 0 ]; then
    echo "VERIFICATION FAILED: targetsweep exited with $rc on the chain of $levels levels" >&2
    exit 1
  else
    python3 "$here/chain.py" path "$base/project" "$levels" | sed 's/.*/"&"/' |
      cmp -s - "$scratch/$key-announced.txt" ||
      { echo "VERIFICATION FAILED: targetsweep did not announce the target at the bottom of the chain" >&2; exit 1; }
    python3 "$here/chain.py" check "$base/project" "$levels" --swept
    echo "untimed first run, a project at the bottom: $(cut -d' ' -f1 "$results/time-$key-first.log") s"
    local log="$results/time-$key-targetsweep.log"
    : >"$log"
    args+=(-n "targetsweep" "/usr/bin/time -f '%e %U %S %M' -a -o $log timeout $deep_timeout $bin $base/chain")
  fi
  if [ "$with_find" = 1 ]; then
    find "$base/chain" -type d >/dev/null  # the access times, as for the walk
    local log="$results/time-$key-find_-type_d.log"
    : >"$log"
    args+=(-n "find -type d" "/usr/bin/time -f '%e %U %S %M' -a -o $log find $base/chain -type d")
  fi
  if [ ${#args[@]} -gt 0 ]; then
    hyperfine_rounds "$key" --prepare "bash $here/run.sh __verify_chain $base/chain $levels" "${args[@]}"
    bash "$here/run.sh" __verify_chain "$base/chain" "$levels"
  fi
  echo "$levels" >"$results/$key-levels.txt"
  rm -rf "$base"
}

# --- the cases ----------------------------------------------------------------------------

for fs in tmpfs ext4 disk; do
  [ -n "${fs_dir[$fs]:-}" ] || continue
  if [ "$fs" = disk ] || wants "$fs"; then
    [ -d "$masters/master" ] || gen master "$files"
    echo "== deletion on $fs ($(cat "$results/stats-master.json"))"
    delete_bench "$fs" "$fs" "$masters/master" "$scratch/meta-master" 0 \
      "targetsweep" "targetsweep 2 cores" "targetsweep 1 core" "rm -rf" "find one-liner"
  fi
done

if wants cold-sweep && [ -n "${fs_dir[ext4]:-}" ]; then
  [ -d "$masters/master" ] || gen master "$files"
  echo "== deletion on ext4, caches dropped before each run ($(cat "$results/stats-master.json"))"
  for mode in $(cold_modes); do
    echo "-- loop device: $mode I/O"
    loop_io "$loop_dev" "$mode"
    delete_bench "cold-ext4$(mode_suffix "$mode")" ext4 "$masters/master" "$scratch/meta-master" \
      "$loop_dev:${fs_dir[ext4]}" "targetsweep" "targetsweep 2 cores" "rm -rf" "find one-liner"
    loop_io "$loop_dev" buffered
  done
fi

# Beside one busy process per core: the scheduler shares every core between the walker's
# threads and a process that never waits. They run from before the first round to after
# the last, and are stopped only while a preparation copies or checks the tree.
if wants loaded && [ -n "${fs_dir[tmpfs]:-}" ]; then
  echo "$cores" >"$results/loaded-busy.txt"
  [ -d "$masters/master" ] || gen master "$files"
  gen loaded-walk "$loaded_files" --walk-only
  loaded_root="$masters/loaded-walk"
  loaded_count=$(find "$loaded_root" | wc -l)
  "$bin" "$loaded_root" >/dev/null  # the access times, before the busy processes start
  busy_start
  busy_from=$SECONDS
  prepare_wrap="bash $here/run.sh __paused $scratch/busy.pids "
  echo "== deletion on tmpfs beside $cores busy processes ($(cat "$results/stats-master.json"))"
  delete_bench "loaded-tmpfs" tmpfs "$masters/master" "$scratch/meta-master" 0 \
    "targetsweep" "targetsweep 2 cores" "targetsweep 1 core" "rm -rf" "find one-liner"
  echo "== walk only on tmpfs beside $cores busy processes ($(cat "$results/stats-loaded-walk.json"))"
  walk_rounds "loaded-walk-tmpfs" "$loaded_root" "$loaded_root" \
    "bash $here/run.sh __verify_walk $loaded_root $loaded_count 0" \
    "targetsweep" "targetsweep 2 cores" "targetsweep 1 core" "fd" "fd 2 cores" "find -type d"
  prepare_wrap=""
  # They must have been running, not left stopped by a preparation: most of the cores'
  # time over the rounds, the preparations' pauses aside.
  busy_s=$(( $(busy_ticks) / $(getconf CLK_TCK) ))
  busy_wall=$(( SECONDS - busy_from ))
  echo "busy processes: $busy_s s of processor time over $busy_wall s" | tee "$results/loaded-busy-time.txt"
  if ps -o stat= -p "$(IFS=,; echo "${busy_pids[*]}")" | grep -q '^T'; then
    echo "VERIFICATION FAILED: a busy process was left stopped" >&2
    exit 1
  fi
  busy_stop
  bash "$here/run.sh" __verify_walk "$loaded_root" "$loaded_count" 0
  rm -rf "$loaded_root"
fi
rm -rf "$masters/master"

if wants small; then
  fs=tmpfs
  [ -n "${fs_dir[$fs]:-}" ] || fs=disk
  gen small "$small_files" "$small_projects"
  echo "== deletion of many small targets on $fs ($(cat "$results/stats-small.json"))"
  delete_bench "small-$fs" "$fs" "$masters/small" "$scratch/meta-small" 0 \
    "targetsweep" "targetsweep 2 cores" "rm -rf" "find one-liner"
  rm -rf "$masters/small"
fi

if wants walk || wants cold-walk; then
  gen walk "$walk_files" --walk-only
  for fs in tmpfs ext4 disk; do
    [ -n "${fs_dir[$fs]:-}" ] || continue
    if wants walk; then
      echo "== walk only on $fs ($(cat "$results/stats-walk.json"))"
      walk_bench "walk-$fs" "$fs" "$masters/walk" 0
    fi
    if [ "$fs" = ext4 ] && wants cold-walk; then
      echo "== walk only on ext4, caches dropped before each run ($(cat "$results/stats-walk.json"))"
      for mode in $(cold_modes); do
        echo "-- loop device: $mode I/O"
        loop_io "$loop_dev" "$mode"
        walk_bench "walk-cold-ext4$(mode_suffix "$mode")" ext4 "$masters/walk" "$loop_dev:${fs_dir[ext4]}"
        loop_io "$loop_dev" buffered
      done
    fi
    [ "${fs_dir[$fs]}/walk" = "$masters/walk" ] || rm -rf "${fs_dir[$fs]}/walk"
  done
  rm -rf "$masters/walk"
fi

if wants large-walk; then
  fs=tmpfs
  [ -n "${fs_dir[$fs]:-}" ] || fs=disk
  gen large-walk "$large_walk_files" --walk-only
  echo "== walk only on $fs, large ($(cat "$results/stats-large-walk.json"))"
  walk_bench "walk-large-$fs" "$fs" "$masters/large-walk" 0
  [ "${fs_dir[$fs]}/walk" = "$masters/large-walk" ] || rm -rf "${fs_dir[$fs]}/walk"
  rm -rf "$masters/large-walk"
fi

# The walk alone through FUSE: SOURCE on tmpfs seen at a mount point outside it, mounted
# afresh before every timed run (__fuse_prepare); KIND fuse is bindfs, fuse-delay delayfs.
fuse_bench() {  # fuse_bench KIND FILES MOUNT-COMMAND...
  local kind=$1 n=$2
  shift 2
  local src="$masters/$kind" mp="$scratch/$kind-mnt"
  gen "$kind" "$n" --walk-only
  mkdir -p "$mp"
  local count
  count=$(find "$src" | wc -l)
  mounted=("$mp" "${mounted[@]}")
  "$@" "$src" "$mp"
  walk_rounds "walk-$kind" "$mp" "$src" "bash $here/run.sh __fuse_prepare $src $count $mp $* $src $mp" \
    "targetsweep" "targetsweep 2 cores" "fd" "fd 2 cores" "find -type d"
  bash "$here/run.sh" __verify_walk "$src" "$count" 0
  umount "$mp"
  rm -rf "$src"
}

if { wants fuse || wants fuse-delay; } && [ $is_root -eq 0 ]; then
  echo "NOTE: not root: no FUSE cases" >&2
elif { wants fuse || wants fuse-delay; } && [ ! -c /dev/fuse ]; then
  echo "NOTE: no /dev/fuse: no FUSE cases" >&2
else
  if wants fuse; then
    echo "== walk only through bindfs -o multithreaded on tmpfs ($(bindfs --version | head -1))"
    fuse_bench fuse "$fuse_files" bindfs -o multithreaded
    echo "   ($(cat "$results/stats-fuse.json"))"
  fi
  if wants fuse-delay; then
    # shellcheck disable=SC2046
    cc -O2 -Wall -o "$scratch/delayfs" "$here/delayfs.c" $(pkg-config --cflags --libs fuse3)
    echo "$fuse_delay_ms" >"$results/fuse-delay-ms.txt"
    echo "== walk only through delayfs on tmpfs, $fuse_delay_ms ms before every answer"
    fuse_bench fuse-delay "$fuse_delay_files" "$scratch/delayfs" --delay-ms "$fuse_delay_ms"
    echo "   ($(cat "$results/stats-fuse-delay.json"))"
  fi
fi

if wants deep; then
  fs=tmpfs
  [ -n "${fs_dir[$fs]:-}" ] || fs=disk
  echo "== a chain of $depth directories on $fs, against find"
  deep_bench "$fs" "$depth" 1
  if [ "$deep_max" -gt 0 ]; then
    echo "== a chain of $deep_max directories on $fs, targetsweep alone"
    deep_bench "$fs" "$deep_max" 0
  fi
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

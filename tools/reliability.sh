#!/usr/bin/env bash
# The reliability checks, each in a build directory of its own under build/:
#
#   fuzz   the libFuzzer targets of fuzz/, built with clang, AddressSanitizer and
#          UndefinedBehaviorSanitizer, each run for SECONDS from its seed corpus
#   asan   the Linux tests and the simulated-Windows tests under AddressSanitizer and
#          UndefinedBehaviorSanitizer
#   tsan   the Linux tests, the parallel deletion and the walk read ahead among them, and
#          the simulated-Windows tests, the simulated layer called from several threads
#          among them, under ThreadSanitizer
#   races  the link-swap race tests of the Linux walk and deletion, and the walk read ahead
#          against the walk alone, repeated
#
# Usage: tools/reliability.sh [SECONDS] [STEP...]
#   SECONDS  fuzzing time per target (default 60); the targets run side by side
#   STEP     any of fuzz asan tsan races (default: all, in that order)
#
# Needs cmake, g++, GoogleTest, clang and libclang-rt-14-dev (libFuzzer). Every step runs
# even when an earlier one failed; the exit status is 0 only when all of them passed.
set -uo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

seconds=60
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
steps=("$@")
[[ ${#steps[@]} -gt 0 ]] || steps=(fuzz asan tsan races)

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
race_repeat=${TARGETSWEEP_RACE_REPEAT:-5}
failed=()

say() { printf '\n== %s\n' "$*"; }

# Two tests that limit the process's address space or data, which the sanitizers' shadow
# memory and allocators cannot live with, and one that leaves the program a single spare
# descriptor, without which the undefined-behaviour checker cannot make the pipe it probes
# memory through and takes every object for a bad one.
sanitizer_excluded='^(Program\.(RunningOutOfMemoryEndsAtOnce|TooFewDescriptorsToReadTheTreeStopTheRun)|SweepTest\.DirectoriesPendingCostTheirNamesNotTheirDepth)$'

# logged LOG COMMAND...: runs the command with its output in LOG, shown only on failure.
logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if "$@" >"$log" 2>&1; then
    return 0
  fi
  echo "failed: $* (log: $log)"
  # The first findings and the list of failed tests, long lines cut.
  grep -E -A8 'error:|Failure$|ERROR: |WARNING: ThreadSanitizer|runtime error' "$log" |
    cut -c 1-300 | head -n 60
  sed -n '/The following tests FAILED/,$p' "$log"
  return 1
}

# configure_and_build DIR CMAKE-ARGS...: configures and builds everything, unoptimised so
# that a finding reads against the source line by line.
configure_and_build() {
  local dir=$1
  shift
  logged "$dir/reliability-configure.log" \
    cmake -S "$source_dir" -B "$dir" -DTARGETSWEEP_WERROR=ON -DCMAKE_BUILD_TYPE=Debug "$@" &&
    logged "$dir/reliability-build.log" cmake --build "$dir" -j "$jobs"
}

# run_tests DIR PRESET: every test of the build but those that cannot run under a
# sanitizer; a skip that tests/expected_skips.txt does not name for PRESET, the build
# without sanitizers, fails as it does there.
run_tests() {
  logged "$1/reliability-ctest.log" \
    ctest --test-dir "$1" -j "$jobs" --output-on-failure -E "$sanitizer_excluded" \
    --output-junit "$source_dir/$1/ctest-junit.xml" &&
    grep -m1 'tests passed' "$1/reliability-ctest.log" &&
    python3 tools/check_skips.py "$2" "$1/ctest-junit.xml"
}

step_fuzz() {
  local cxx
  cxx=$(command -v clang++ || command -v clang++-14) || {
    echo "clang++ not found" >&2
    return 1
  }
  local dir=build/reliability-fuzz
  say "fuzz: building with $cxx"
  CXX=$cxx logged "$dir/reliability-configure.log" \
    cmake -S "$source_dir" -B "$dir" -DTARGETSWEEP_WERROR=ON -DTARGETSWEEP_FUZZ=ON \
    -DTARGETSWEEP_TESTS=OFF -DTARGETSWEEP_SANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    logged "$dir/reliability-build.log" cmake --build "$dir" -j "$jobs" --target fuzzers ||
    return 1

  say "fuzz: ${seconds} s per target"
  local names=() pids=() name
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    name=${name%_fuzz}
    names+=("$name")
    local work=$dir/fuzz-runs/$name
    mkdir -p "$work/corpus" "$work/artifacts"
    # New inputs go to the work corpus; the committed seeds are only read.
    "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1 &
    pids+=($!)
  done
  local status=0 i
  for i in "${!names[@]}"; do
    if wait "${pids[$i]}"; then
      echo "${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
        "$dir/fuzz-runs/${names[$i]}/log" | grep -o '[0-9]*$') runs, no finding"
    else
      status=1
      echo "${names[$i]}: FINDING (log: $dir/fuzz-runs/${names[$i]}/log)"
      tail -n 40 "$dir/fuzz-runs/${names[$i]}/log"
      ls "$dir/fuzz-runs/${names[$i]}/artifacts"
    fi
  done
  return $status
}

step_asan() {
  local status=0
  export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
  export UBSAN_OPTIONS=print_stacktrace=1
  say "asan: Linux tests"
  configure_and_build build/reliability-asan -DTARGETSWEEP_SANITIZE=address,undefined &&
    run_tests build/reliability-asan linux || status=1
  say "asan: simulated-Windows tests"
  configure_and_build build/reliability-sim-asan -DTARGETSWEEP_SANITIZE=address,undefined \
    -DTARGETSWEEP_SIMULATED_WINDOWS=ON &&
    run_tests build/reliability-sim-asan sim-windows || status=1
  unset ASAN_OPTIONS UBSAN_OPTIONS
  return $status
}

step_tsan() {
  local status=0
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  say "tsan: Linux tests"
  configure_and_build build/reliability-tsan -DTARGETSWEEP_SANITIZE=thread &&
    run_tests build/reliability-tsan linux || status=1
  say "tsan: simulated-Windows tests"
  configure_and_build build/reliability-sim-tsan -DTARGETSWEEP_SANITIZE=thread \
    -DTARGETSWEEP_SIMULATED_WINDOWS=ON &&
    run_tests build/reliability-sim-tsan sim-windows || status=1
  unset TSAN_OPTIONS
  return $status
}

step_races() {
  say "races: ${race_repeat} runs"
  configure_and_build build/reliability-linux || return 1
  build/reliability-linux/tests/sweep_tests --gtest_filter='RemoveTreeRaces.*:SweepRaces.*:SweepSwaps.*:SweepReadAhead.*' \
    --gtest_repeat="$race_repeat" --gtest_brief=1 || return 1
}

for step in "${steps[@]}"; do
  case $step in
    fuzz | asan | tsan | races) "step_$step" || failed+=("$step") ;;
    *)
      echo "unknown step: $step (steps: fuzz asan tsan races)" >&2
      exit 2
      ;;
  esac
done

if [[ ${#failed[@]} -gt 0 ]]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "all passed: ${steps[*]}"

#!/usr/bin/env bash
# Builds targetsweep when needed and runs it on the roots given:  ./run.sh ROOT...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build/release"

if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: cmake and g++ are needed (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends cmake g++ make >&2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARGETSWEEP_TESTS=OFF >&2
fi
# The build says something only when it builds something: the lines for targets that are
# up to date are left out.
up_to_date='^\[ *[0-9]+%\] Built target |^Consolidate compiler generated|^ninja: no work to do'
cmake --build "$build" --target targetsweep -j "$(nproc)" 2>&1 |
  { grep -v -E "$up_to_date" || true; } >&2
exec "$build/src/targetsweep" "$@"

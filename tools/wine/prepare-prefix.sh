#!/usr/bin/env bash
# Makes a Wine prefix ready for running test programs:  prepare-prefix.sh PREFIX
#
# Creates the prefix if needed and leaves a persistent wineserver with Wine's own services
# running for it. Everything here runs with its output going nowhere: a Wine service
# started by a program whose output is captured (a test run) would inherit that pipe and
# keep the capturing side waiting for ever. Safe to run again; it only does what is
# missing, and concurrent runs wait for each other.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 PREFIX" >&2
  exit 2
fi
prefix="$1"
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts

# The lock's descriptor is closed for every Wine process (9>&-): a server or service that
# inherited it would hold the lock for as long as it runs.
exec 9>"$prefix.lock"
flock 9

# A running server for the prefix answers signal 0.
if [ -f "$prefix/system.reg" ] && wineserver -k0 </dev/null >/dev/null 2>&1 9>&-; then
  exit 0
fi

if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1 9>&-
  wineserver -w </dev/null >/dev/null 2>&1 9>&-
fi
wineserver -p </dev/null >/dev/null 2>&1 9>&-
# One run to start the services while nothing is watching their output.
wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true

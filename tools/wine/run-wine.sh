#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix:  run-wine.sh PREFIX PROGRAM [ARG...]
# TARGETSWEEP_WINEPREFIX, when set, replaces PREFIX. The prefix is prepared first if its
# server is not running (see prepare-prefix.sh), so that no Wine service ends up holding
# the output of this run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="${TARGETSWEEP_WINEPREFIX:-$1}"
shift
case "$prefix" in
  /*) ;;
  *) prefix="$PWD/$prefix" ;;
esac
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$prefix/system.reg" ] || ! wineserver -k0 </dev/null >/dev/null 2>&1; then
  "$here/prepare-prefix.sh" "$prefix" </dev/null >/dev/null 2>&1
fi
exec wine "$@"

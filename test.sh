#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test.
# Run as root on a fresh Debian 12 machine, or as a user who has the packages already.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make libgtest-dev googletest
          g++-mingw-w64-x86-64-posix wine wine64
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node may come from elsewhere than Debian; what counts is that both commands are there.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Unicode data the character tables are generated from and checked against.
if [ ! -d tools/unicode/node_modules/@unicode ]; then
  npm ci --prefix tools/unicode --no-audit --no-fund --loglevel=error
fi

jobs=$(nproc)
# Test discovery runs the Windows test programs under Wine while building, so the prefix
# and its server must be up before anything captures their output.
wine_prefix="$PWD/build/windows/wine-prefix"
tools/wine/prepare-prefix.sh "$wine_prefix"
trap 'WINEPREFIX="$wine_prefix" wineserver -k >/dev/null 2>&1 || true' EXIT

# Linux; the Windows sources on the simulated Win32 layer; the real Windows exe under Wine.
for preset in linux sim-windows windows; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Fuzzing, the sanitizer builds and the link-swap races, 60 seconds per fuzz target.
echo "== reliability"
tools/reliability.sh 60

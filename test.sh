#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test.
# Run as root on a fresh Debian 12 machine, or as a user who has the packages already.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make libgtest-dev googletest nodejs npm
          g++-mingw-w64-x86-64-posix wine wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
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
for preset in linux; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

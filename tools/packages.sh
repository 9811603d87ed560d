#!/usr/bin/env bash
# Makes the packages of a built preset and checks them as a user would meet them:
#
#   tools/packages.sh linux    cmake --install into a prefix (the program, the manual page,
#                              which must render without a warning, the README), then the
#                              .tar.gz and the .deb: their contents and the package fields;
#                              as root, the .deb is installed, run and removed again
#   tools/packages.sh windows  the .zip: its contents, its exe the very file the build
#                              made (whose version resource and manifest the tests read),
#                              and that exe run under Wine
#
# Every program is run on a real tree of its own, and what it deleted and kept is checked.
# The preset must be built. Exits non-zero at the first check that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if [[ $# -ne 1 || ! $1 =~ ^(linux|windows)$ ]]; then
  echo "usage: $0 linux|windows" >&2
  exit 2
fi
preset=$1
build=$source_dir/build/$preset
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "packages: $build is not configured" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

fail() {
  echo "packages: FAILED: $*" >&2
  exit 1
}
pass() { echo "packages: ok: $*"; }

# make_packages: cpack for the preset, its output shown only when it fails.
make_packages() {
  (cd "$source_dir" && cpack --preset "$preset") >"$work/cpack.log" 2>&1 ||
    fail "cpack --preset $preset:"$'\n'"$(cat "$work/cpack.log")"
}

# expect_same WHAT EXPECTED ACTUAL
expect_same() {
  [[ $2 == "$3" ]] || fail "$1"$'\n'"expected:"$'\n'"$2"$'\n'"got:"$'\n'"$3"
}

# make_tree DIR: two Cargo projects with build output, and what must survive a sweep.
make_tree() {
  mkdir -p "$1/app/src" "$1/app/target/debug/deps" "$1/nested/lib/target/release" \
    "$1/plain/target"
  touch "$1/app/Cargo.toml" "$1/app/src/main.rs" "$1/app/target/debug/deps/app.d" \
    "$1/nested/lib/Cargo.toml" "$1/nested/lib/target/release/lib.rlib" \
    "$1/plain/target/kept"
}

# check_swept DIR OUTPUT STATUS SHOWN_APP SHOWN_LIB: what a run over make_tree's tree
# must print and leave.
check_swept() {
  local dir=$1 out=$2 status=$3
  expect_same "exit status" 0 "$status"
  expect_same "announced paths" "$(printf '%s\n' "$4" "$5" | sort)" "$(sort <<<"$out")"
  [[ ! -e $dir/app/target && ! -e $dir/nested/lib/target ]] || fail "build output left"
  [[ -f $dir/app/Cargo.toml && -f $dir/app/src/main.rs && -f $dir/nested/lib/Cargo.toml &&
    -f $dir/plain/target/kept ]] || fail "the sweep deleted more than build output"
}

# sweep_with_linux_program PROGRAM WHAT
sweep_with_linux_program() {
  local tree
  tree=$(mktemp -d "$work/tree.XXXX")
  make_tree "$tree"
  local out status=0
  out=$("$1" "$tree") || status=$?
  check_swept "$tree" "$out" "$status" "\"$tree/app/target\"" "\"$tree/nested/lib/target\""
  pass "$2 swept a real tree"
}

check_linux() {
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  expect_same "installed files" \
    "$(printf '%s\n' bin/targetsweep share/doc/targetsweep/README.md \
      share/doc/targetsweep/copyright share/man/man1/targetsweep.1)" \
    "$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)"
  cmp -s "$prefix/share/doc/targetsweep/README.md" README.md || fail "installed README differs"
  pass "cmake --install: the program, the manual page and the README"

  # The manual page as man shows it, with every formatter warning turned on.
  local page warnings
  page=$(MANWIDTH=80 man --warnings=w -l "$prefix/share/man/man1/targetsweep.1" 2>"$work/man.err")
  warnings=$(cat "$work/man.err")
  [[ -z $warnings ]] || fail "the manual page has formatting warnings:"$'\n'"$warnings"
  local section
  for section in NAME SYNOPSIS DESCRIPTION OUTPUT 'EXIT STATUS' ENVIRONMENT EXAMPLES; do
    grep -q "^$section\$" <<<"$page" || fail "the manual page has no $section section"
  done
  grep -q 'TARGETSWEEP_BACKTRACE' <<<"$page" || fail "the manual page omits the variable"
  grep -q "^targetsweep $version " <<<"$page" || fail "the manual page does not show $version"
  pass "man -l renders the manual page of $version without a warning"

  sweep_with_linux_program "$prefix/bin/targetsweep" "the installed program"

  make_packages
  local tgz=$build/packages/targetsweep-$version-linux-x86_64.tar.gz
  local deb=$build/packages/targetsweep_${version}_$(dpkg --print-architecture).deb
  [[ -f $tgz && -f $deb ]] || fail "cpack made no $tgz and $deb"

  local top=targetsweep-$version-linux-x86_64
  expect_same ".tar.gz contents" \
    "$(printf '%s\n' "$top/bin/targetsweep" "$top/share/doc/targetsweep/README.md" \
      "$top/share/doc/targetsweep/copyright" "$top/share/man/man1/targetsweep.1")" \
    "$(tar tzf "$tgz" | grep -v '/$' | sort)"
  pass "$(basename "$tgz")"

  expect_same ".deb contents" \
    "$(printf '%s\n' ./usr/bin/targetsweep ./usr/share/doc/targetsweep/README.md \
      ./usr/share/doc/targetsweep/copyright ./usr/share/man/man1/targetsweep.1)" \
    "$(dpkg-deb --fsys-tarfile "$deb" | tar t | grep -v '/$' | sort)"
  expect_same "package name" targetsweep "$(dpkg-deb -f "$deb" Package)"
  expect_same "package version" "$version" "$(dpkg-deb -f "$deb" Version)"
  expect_same "architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)"
  expect_same "section" utils "$(dpkg-deb -f "$deb" Section)"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* && $depends == *libstdc++6* ]] ||
    fail "Depends lacks the C and C++ runtimes: $depends"
  [[ -n $(dpkg-deb -f "$deb" Maintainer) && -n $(dpkg-deb -f "$deb" Description) ]] ||
    fail "the package has no maintainer or description"
  pass "$(basename "$deb"): contents and fields (Depends: $depends)"

  if [[ $(id -u) -ne 0 ]]; then
    echo "packages: skipped: installing the .deb needs root"
    return
  fi
  if dpkg-query -W -f='${db:Status-Status}' targetsweep 2>/dev/null | grep -q '^installed$'; then
    echo "packages: skipped: a targetsweep package is installed already"
    return
  fi
  trap 'dpkg -r targetsweep >/dev/null 2>&1 || true; cleanup' EXIT
  dpkg -i "$deb" >/dev/null
  expect_same "installed program" /usr/bin/targetsweep "$(command -v targetsweep)"
  expect_same "installed manual page" /usr/share/man/man1/targetsweep.1 \
    "$(man -w targetsweep 2>/dev/null)"
  sweep_with_linux_program targetsweep "the program installed by dpkg -i"
  dpkg -r targetsweep >/dev/null
  trap cleanup EXIT
  [[ ! -e /usr/bin/targetsweep && ! -e /usr/share/doc/targetsweep &&
    ! -e /usr/share/man/man1/targetsweep.1 ]] || fail "dpkg -r left files behind"
  expect_same "package state after dpkg -r" not-installed \
    "$(dpkg-query -W -f='${db:Status-Status}' targetsweep 2>/dev/null || echo not-installed)"
  pass "dpkg -i, a run and dpkg -r leave nothing behind"
}

check_windows() {
  make_packages
  local zip=$build/packages/targetsweep-$version-windows-x86_64.zip
  [[ -f $zip ]] || fail "cpack made no $zip"
  local top=targetsweep-$version-windows-x86_64
  expect_same ".zip contents" "$(printf '%s\n' "$top/README.md" "$top/bin/targetsweep.exe")" \
    "$(cmake -E tar tf "$zip" | grep -v '/$' | sort)"
  mkdir "$work/unzipped"
  (cd "$work/unzipped" && cmake -E tar xf "$zip")
  local exe=$work/unzipped/$top/bin/targetsweep.exe
  cmp -s "$exe" "$build/src/targetsweep.exe" ||
    fail "the zip's exe is not the one the build made and the tests read"
  cmp -s "$work/unzipped/$top/README.md" README.md || fail "the zip's README differs"
  pass "$(basename "$zip"): the README and the exe whose version resource and manifest" \
    "the ExeResources tests read"

  # Run from the unpacked folder under Wine, the tree named as Windows sees it.
  local tree
  tree=$(mktemp -d "$work/tree.XXXX")
  make_tree "$tree"
  local win_tree="Z:${tree//\//\\}" out status=0
  out=$(tools/wine/run-wine.sh "$build/wine-prefix" "$exe" "$win_tree" </dev/null) || status=$?
  out=${out//$'\r'/}
  local shown=${win_tree//\\/\\\\}
  check_swept "$tree" "$out" "$status" "\"$shown\\\\app\\\\target\"" \
    "\"$shown\\\\nested\\\\lib\\\\target\""
  pass "the zip's exe swept a real tree under Wine"
}

"check_$preset"

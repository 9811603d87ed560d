#!/usr/bin/env bash
# Makes the packages of a built preset and checks them as a user would meet them:
#
#   tools/packages.sh linux    cmake --install into a prefix (the program, stripped, its
#                              debugging information beside it in the build; the manual
#                              page, which must render without a warning; the changelog,
#                              made from CHANGELOG.md; the README), then the .tar.gz and
#                              the .deb: their contents, the package fields, and lintian
#                              with --pedantic --info, which must report nothing; as
#                              root, the .deb is installed, run and removed again
#   tools/packages.sh windows  the .zip: its contents, its exe the very file the build
#                              made (whose version resource and manifest the tests read),
#                              stripped, and that exe run under Wine; then the winget and
#                              Scoop manifests made from that zip (tools/windows_manifests.py),
#                              against their published schemas
#
# Every program is run on a real tree of its own, and what it deleted and kept is checked.
# Last, the preset's program is built again from a copy of the sources in another folder,
# under another umask, time zone and locale, and packaged with the same date: every
# package must come out byte for byte the same.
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
# The binutils that read the preset's programs.
case $preset in
  linux) objdump=objdump objcopy=objcopy ;;
  windows) objdump=x86_64-w64-mingw32-objdump objcopy=x86_64-w64-mingw32-objcopy ;;
esac

work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

fail() {
  echo "packages: FAILED: $*" >&2
  exit 1
}
pass() { echo "packages: ok: $*"; }

# The date every package carries: the commit's, as cpack takes it (cmake/cpack_project.cmake).
commit_time=$(git -c safe.directory="$source_dir" -C "$source_dir" log -1 --format=%ct)

# make_packages [SOURCE_DIR]: cpack for the preset, its output shown only when it fails.
make_packages() {
  (cd "${1:-$source_dir}" && cpack --preset "$preset") >"$work/cpack.log" 2>&1 ||
    fail "cpack --preset $preset:"$'\n'"$(cat "$work/cpack.log")"
}

# package_files: the packages cpack made for the preset, one a line.
package_files() {
  find "$1/build/$preset/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.tar.gz' \
    -o -name '*.zip' \) -printf '%f\n' | sort
}

# check_stripped PROGRAM DEBUG_FILE: no symbol table and no debugging information in the
# program, which names the file that keeps them.
check_stripped() {
  local sections
  sections=$("$objdump" -h "$1" | awk '{print $2}')
  ! grep -qE '^\.(symtab|debug_info|debug_line)$' <<<"$sections" ||
    fail "$1 is not stripped:"$'\n'"$sections"
  "$objdump" -h "$2" | grep -q ' \.debug_info ' || fail "$2 holds no debugging information"
  "$objcopy" --dump-section .gnu_debuglink="$work/debuglink" "$1" "$work/copied-program"
  expect_same "the debug link of $1" "$(basename "$2")" "$(tr '\0' '\n' <"$work/debuglink" | head -n 1)"
}

# check_reproducible: the preset's program built again from a copy of the sources in
# another folder (the files git tracks or would, as they are now), under another umask,
# time zone and locale, and packaged with the commit's date, gives every package byte for
# byte.
check_reproducible() {
  local copy=$work/elsewhere/targetsweep
  mkdir -p "$copy"
  git -c safe.directory="$source_dir" -C "$source_dir" ls-files -z --cached --others \
    --exclude-standard | (cd "$source_dir" && xargs -0 cp --parents -t "$copy" 2>/dev/null) ||
    true
  # Whatever this run has, the copy has something else: a umask that leaves the group and
  # others nothing, a zone 14 hours east of UTC (a POSIX rule, which needs no zone data),
  # and the C locale or a UTF-8 one.
  local umask_there=077 locale_there=C
  [[ $(umask) != 0077 ]] || umask_there=002
  [[ $(locale charmap 2>/dev/null) == UTF-8 ]] || locale_there=C.UTF-8
  local there=(env TZ=KIR-14 LC_ALL=$locale_there)
  (umask "$umask_there" && cd "$copy" &&
    "${there[@]}" cmake --preset "$preset" -DTARGETSWEEP_TESTS=OFF &&
    "${there[@]}" cmake --build --preset "$preset" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}") \
    >"$work/copy.log" 2>&1 ||
    fail "building the copy in $copy:"$'\n'"$(tail -n 30 "$work/copy.log")"
  (umask "$umask_there" && cd "$copy" && SOURCE_DATE_EPOCH=$commit_time "${there[@]}" \
    cpack --preset "$preset") >"$work/cpack.log" 2>&1 ||
    fail "cpack --preset $preset in $copy:"$'\n'"$(cat "$work/cpack.log")"
  local names name
  names=$(package_files "$source_dir")
  expect_same "packages made in another folder" "$names" "$(package_files "$copy")"
  for name in $names; do
    cmp "$build/packages/$name" "$copy/build/$preset/packages/$name" ||
      fail "$name differs when built in another folder, under umask $umask_there," \
        "TZ=KIR-14 and LC_ALL=$locale_there"
  done
  pass "built again in another folder, under umask $umask_there, TZ=KIR-14 and" \
    "LC_ALL=$locale_there, the same bytes:" $names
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
      share/doc/targetsweep/changelog.gz share/doc/targetsweep/copyright \
      share/man/man1/targetsweep.1.gz)" \
    "$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)"
  cmp -s "$prefix/share/doc/targetsweep/README.md" README.md || fail "installed README differs"
  cmp -s "$prefix/bin/targetsweep" "$build/src/targetsweep" ||
    fail "the installed program is not the one the build made and the tests ran"
  check_stripped "$prefix/bin/targetsweep" "$build/src/targetsweep.debug"
  pass "cmake --install: the program (stripped, its debugging information in the build)," \
    "the manual page, the changelog and the README"

  # The changelog as Debian's tools read it: one entry a section of CHANGELOG.md, the
  # newest the version being built.
  local changelog
  changelog=$(gzip -dc "$prefix/share/doc/targetsweep/changelog.gz")
  expect_same "changelog entries" \
    "$(sed -n 's/^## \([^ ]*\) - .*/\1/p' CHANGELOG.md)" \
    "$(dpkg-parsechangelog -l- --all -S Version <<<"$changelog")"
  expect_same "the newest changelog entry" "$version" \
    "$(dpkg-parsechangelog -l- -S Version <<<"$changelog")"
  local item
  item=$(sed -n '/^## [0-9]/,$ { s/^- \(.*\)/\1/p }' CHANGELOG.md | head -n 1 | tr -d '`')
  grep -qF "  * $item" <<<"$changelog" || fail "the changelog lacks the item: $item"
  ! grep -qi unreleased <<<"$changelog" || fail "the changelog holds what is unreleased"
  pass "changelog.gz: every released section of CHANGELOG.md, the newest $version"

  # The manual page as man shows it, with every formatter warning turned on.
  local page warnings
  page=$(MANWIDTH=80 man --warnings=w -l "$prefix/share/man/man1/targetsweep.1.gz" \
    2>"$work/man.err")
  warnings=$(cat "$work/man.err")
  [[ -z $warnings ]] || fail "the manual page has formatting warnings:"$'\n'"$warnings"
  local section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT 'EXIT STATUS' ENVIRONMENT EXAMPLES; do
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
      "$top/share/doc/targetsweep/changelog.gz" "$top/share/doc/targetsweep/copyright" \
      "$top/share/man/man1/targetsweep.1.gz")" \
    "$(tar tzf "$tgz" | grep -v '/$' | sort)"
  # Entries in sorted order (directories before what they hold), each dated by the commit.
  local listed
  listed=$(tar tzf "$tgz")
  expect_same ".tar.gz order" "$(LC_ALL=C sort <<<"$listed")" "$listed"
  expect_same ".tar.gz dates" "$commit_time" \
    "$(tar --list --verbose --full-time --utc -zf "$tgz" | awk '{print $4 " " $5}' | sort -u |
      xargs -I{} date -u -d '{}' +%s)"
  pass "$(basename "$tgz"): contents in sorted order, dated by the commit"

  expect_same ".deb contents" \
    "$(printf '%s\n' ./usr/bin/targetsweep ./usr/share/doc/targetsweep/README.md \
      ./usr/share/doc/targetsweep/changelog.gz ./usr/share/doc/targetsweep/copyright \
      ./usr/share/man/man1/targetsweep.1.gz)" \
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

  # Debian's own judgement of the package, down to its pedantic and informational tags:
  # nothing at all.
  local findings
  findings=$(lintian --pedantic --info --display-info --fail-on none "$deb" 2>/dev/null) ||
    fail "lintian could not check $deb"
  [[ -z $findings ]] || fail "lintian on $(basename "$deb"):"$'\n'"$findings"
  pass "lintian --pedantic --info reports nothing on $(basename "$deb")"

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
  expect_same "installed manual page" /usr/share/man/man1/targetsweep.1.gz \
    "$(man -w targetsweep 2>/dev/null)"
  sweep_with_linux_program targetsweep "the program installed by dpkg -i"
  dpkg -r targetsweep >/dev/null
  trap cleanup EXIT
  [[ ! -e /usr/bin/targetsweep && ! -e /usr/share/doc/targetsweep &&
    ! -e /usr/share/man/man1/targetsweep.1.gz ]] || fail "dpkg -r left files behind"
  expect_same "package state after dpkg -r" not-installed \
    "$(dpkg-query -W -f='${db:Status-Status}' targetsweep 2>/dev/null || echo not-installed)"
  pass "dpkg -i, a run and dpkg -r leave nothing behind"
}

check_windows() {
  make_packages
  local zip=$build/packages/targetsweep-$version-windows-x86_64.zip
  [[ -f $zip ]] || fail "cpack made no $zip"
  local top=targetsweep-$version-windows-x86_64
  expect_same ".zip contents" \
    "$(printf '%s\n' "$top/CHANGELOG.md" "$top/README.md" "$top/bin/targetsweep.exe")" \
    "$(cmake -E tar tf "$zip" | grep -v '/$' | sort)"
  local listed
  listed=$(cmake -E tar tf "$zip")
  expect_same ".zip order" "$(LC_ALL=C sort <<<"$listed")" "$listed"
  # A zip keeps times to two seconds, in no time zone: the commit's in UTC.
  expect_same ".zip dates" "$(TZ=UTC date -d "@$((commit_time - commit_time % 2))" +%Y%m%d.%H%M%S)" \
    "$(unzip -Z -T "$zip" | awk '/^[-d]/ {print $7}' | sort -u)"
  mkdir "$work/unzipped"
  (cd "$work/unzipped" && cmake -E tar xf "$zip")
  local exe=$work/unzipped/$top/bin/targetsweep.exe
  cmp -s "$exe" "$build/src/targetsweep.exe" ||
    fail "the zip's exe is not the one the build made and the tests read"
  check_stripped "$exe" "$build/src/targetsweep.exe.debug"
  cmp -s "$work/unzipped/$top/README.md" README.md || fail "the zip's README differs"
  cmp -s "$work/unzipped/$top/CHANGELOG.md" CHANGELOG.md || fail "the zip's CHANGELOG.md differs"
  pass "$(basename "$zip"): in sorted order, dated by the commit: the README, the changelog" \
    "and the exe, stripped, whose version resource and manifest the ExeResources tests read"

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

  check_manifests "$zip"
}

# check_manifests ZIP: the winget and Scoop manifests made from the zip pass the check
# against their published schemas and the zip, and each of a table of faults in them,
# some only a schema sees and some only the zip shows, fails it.
check_manifests() {
  local made=$work/manifests
  local check=(/usr/bin/python3 tools/check_windows_manifests.py)
  /usr/bin/python3 tools/windows_manifests.py "$1" example-owner/targetsweep "$made" >/dev/null
  "${check[@]}" "$made" "$1" "$version" >/dev/null ||
    fail "the manifests made from $(basename "$1"):"$'\n'"$("${check[@]}" "$made" "$1" "$version" 2>&1)"
  local installer=winget/example-owner.targetsweep.installer.yaml
  local locale=winget/example-owner.targetsweep.locale.en-US.yaml
  local versions=winget/example-owner.targetsweep.yaml
  local scoop=scoop/targetsweep.json
  # FILE|sed EXPRESSION that breaks it|what the check must then say
  local faults=(
    "$locale|/^License:/d|'License' is a required property"
    "$locale|s/^Publisher: .*/Publisher: 'x'/|'x' is too short"
    "$locale|s/^LicenseUrl: 'https/LicenseUrl: 'ftp/|LicenseUrl: 'ftp://"
    "$installer|/^    InstallerSha256:/d|'InstallerSha256' is a required property"
    "$installer|s/InstallerSha256: '\\(.\\)\\(.*\\)'/InstallerSha256: '\\2\\1'/|InstallerSha256 is not the zip's"
    "$installer|s/^InstallerType: 'zip'/InstallerType: 'tarball'/|'tarball' is not one of"
    "$installer|/^NestedInstallerType:/d|a zip needs the NestedInstallerType"
    "$installer|s/\\\\bin\\\\/\\\\/|is not in the zip"
    "$installer|s/^ReleaseDate: .*/ReleaseDate: '2026-13-01'/|'2026-13-01' is not a 'date'"
    "$installer|/^ReleaseDate:/d|no ReleaseDate"
    "$versions|s/^ManifestType: .*/ManifestType: 'versions'/|is not one of"
    "$versions|s/^ManifestVersion: .*/ManifestVersion: '1.29.0'/|no published schema of ManifestVersion '1.29.0'"
    "$scoop|/\"version\"/d|'version' is a required property"
    "$scoop|s/\"hash\": \"[0-9a-f]/\"hash\": \"g/|architecture/64bit/hash:"
    "$scoop|s/\"homepage\"/\"home_page\"/|('home_page' was unexpected)"
    "$scoop|s/\"github\"/\"gitlab\"/|checkver:"
    "$scoop|s/\"Unknown\"/\"No licence chosen yet\"/|license 'No licence chosen yet' is neither"
    "$scoop|s/\"64bit\"/\"32bit\"/|not for 64-bit Windows alone"
    "$scoop|s/v\$version/v0.0.9/|autoupdate's 64-bit url, for this version, is not the zip's"
  )
  local fault file expression expected broken said
  for fault in "${faults[@]}"; do
    IFS='|' read -r file expression expected <<<"$fault"
    broken=$work/broken
    rm -rf "$broken" && cp -r "$made" "$broken"
    sed -i "$expression" "$broken/$file"
    ! cmp -s "$made/$file" "$broken/$file" || fail "the fault $expression changed nothing in $file"
    said=$("${check[@]}" "$broken" "$1" "$version" 2>&1) &&
      fail "the manifest check passed $file broken by $expression"
    grep -qF -- "$expected" <<<"$said" ||
      fail "the manifest check of $file broken by $expression did not say: $expected"$'\n'"$said"
  done
  pass "winget and Scoop manifests made from $(basename "$1") pass their published schemas" \
    "and the zip, and ${#faults[@]} faults in them are caught"
}

"check_$preset"
check_reproducible

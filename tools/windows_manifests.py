#!/usr/bin/env python3
"""Writes the manifests with which winget and Scoop install a release of targetsweep, from
the version in project() of CMakeLists.txt and the release's Windows .zip:

  OUT/winget/OWNER.targetsweep.yaml                the version manifest
  OUT/winget/OWNER.targetsweep.installer.yaml      the zip, its SHA256 and the portable exe
  OUT/winget/OWNER.targetsweep.locale.en-US.yaml   name, publisher, licence, description
  OUT/scoop/targetsweep.json                       the app manifest, for 64-bit Windows
                                                   only, with checkver and autoupdate for
                                                   a bucket to follow later releases

The release date is the day in the version's heading of CHANGELOG.md.

Usage: tools/windows_manifests.py ZIP OWNER/NAME OUT
OWNER/NAME is the repository on the code host whose release page holds the zip under the
tag vVERSION; the winget package identifier is OWNER.targetsweep."""

import hashlib
import json
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
# The newest manifest schema that winget has frozen.
WINGET_MANIFEST_VERSION = "1.28.0"
# winget takes any text for the licence; Scoop takes an SPDX identifier, a URL or one of
# a few words, of which Unknown is the one for a project that has chosen none yet.
LICENCE = "No licence chosen yet"
SCOOP_LICENCE = "Unknown"
PUBLISHER = "targetsweep developers"
SCOOP_SCHEMA = "https://raw.githubusercontent.com/ScoopInstaller/Scoop/master/schema.json"


def project():
    """The version and the description in project() of CMakeLists.txt."""
    text = (root / "CMakeLists.txt").read_text()
    call = re.search(r"\bproject\(\s*targetsweep\b(.*?)\)", text, re.S)
    version = call and re.search(r"\bVERSION\s+(\S+)", call.group(1))
    description = call and re.search(r'\bDESCRIPTION\s+"([^"]*)"', call.group(1))
    if not (version and description):
        sys.exit("windows_manifests: no project(targetsweep VERSION ... DESCRIPTION ...)")
    return version.group(1), description.group(1)


def release_day(version):
    """The day in the heading "## VERSION - YYYY-MM-DD" of CHANGELOG.md."""
    text = (root / "CHANGELOG.md").read_text()
    day = re.search(rf"^## {re.escape(version)} - (\d{{4}}-\d{{2}}-\d{{2}})$", text, re.M)
    if not day:
        sys.exit(f"windows_manifests: CHANGELOG.md has no section \"## {version} - YYYY-MM-DD\"")
    return day.group(1)


def yaml_document(fields):
    """YAML for mappings, lists and strings alone, every string quoted so that none is read
    as another type."""
    def scalar(value):
        return "'" + str(value).replace("'", "''") + "'"

    def lines(value, indent):
        pad = " " * indent
        if isinstance(value, dict):
            for key, item in value.items():
                if isinstance(item, (dict, list)):
                    yield f"{pad}{key}:"
                    yield from lines(item, indent + 2)
                else:
                    yield f"{pad}{key}: {scalar(item)}"
        else:
            for item in value:
                inner = list(lines(item, indent + 2)) if isinstance(item, dict) else \
                    [f"{pad}  {scalar(item)}"]
                yield f"{pad}- {inner[0].lstrip()}"
                yield from inner[1:]
    return "\n".join(lines(fields, 0)) + "\n"


def main():
    if len(sys.argv) != 4 or not re.fullmatch(r"[\w.-]+/[\w.-]+", sys.argv[2]):
        sys.exit(__doc__)
    zip_path, repository, out = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
    version, description = project()
    released = release_day(version)
    top = f"targetsweep-{version}-windows-x86_64"
    if zip_path.name != top + ".zip":
        sys.exit(f"windows_manifests: {zip_path.name} is not the zip of {version} ({top}.zip)")
    sha256 = hashlib.sha256(zip_path.read_bytes()).hexdigest()
    home = f"https://github.com/{repository}"
    url = f"{home}/releases/download/v{version}/{zip_path.name}"
    identifier = repository.split("/")[0] + ".targetsweep"

    common = {"PackageIdentifier": identifier, "PackageVersion": version}
    tail = {"ManifestVersion": WINGET_MANIFEST_VERSION}
    winget = {
        f"{identifier}.yaml": {
            **common, "DefaultLocale": "en-US", "ManifestType": "version", **tail},
        f"{identifier}.installer.yaml": {
            **common,
            "MinimumOSVersion": "10.0.0.0",
            "InstallerType": "zip",
            "NestedInstallerType": "portable",
            "NestedInstallerFiles": [{
                "RelativeFilePath": f"{top}\\bin\\targetsweep.exe",
                "PortableCommandAlias": "targetsweep",
            }],
            "Commands": ["targetsweep"],
            "ReleaseDate": released,
            "Installers": [{
                "Architecture": "x64",
                "InstallerUrl": url,
                "InstallerSha256": sha256.upper(),
            }],
            "ManifestType": "installer", **tail},
        f"{identifier}.locale.en-US.yaml": {
            **common,
            "PackageLocale": "en-US",
            "Publisher": PUBLISHER,
            "PublisherUrl": home,
            "PackageName": "targetsweep",
            "PackageUrl": home,
            "License": LICENCE,
            # The note that says no licence has been chosen, as the release holds it.
            "LicenseUrl": f"{home}/blob/v{version}/doc/copyright",
            "ShortDescription": description,
            "Moniker": "targetsweep",
            "ReleaseNotesUrl": f"{home}/releases/tag/v{version}",
            "ManifestType": "defaultLocale", **tail},
    }
    scoop = {
        "$schema": SCOOP_SCHEMA,
        "version": version,
        "description": description,
        "homepage": home,
        "license": SCOOP_LICENCE,
        # Only a 64-bit download: Scoop offers the app to no other Windows.
        "architecture": {"64bit": {"url": url, "hash": sha256}},
        "extract_dir": top,
        "bin": "bin\\targetsweep.exe",
        "checkver": {"github": home},
        "autoupdate": {
            "architecture": {"64bit": {
                "url": f"{home}/releases/download/v$version/targetsweep-$version-windows-x86_64.zip",
                # The release's SHA256SUMS names the zip beside its hash.
                "hash": {"url": "$baseurl/SHA256SUMS"},
            }},
            "extract_dir": "targetsweep-$version-windows-x86_64",
        },
    }

    (out / "winget").mkdir(parents=True, exist_ok=True)
    (out / "scoop").mkdir(parents=True, exist_ok=True)
    for name, fields in winget.items():
        (out / "winget" / name).write_text(yaml_document(fields), newline="\n")
    (out / "scoop" / "targetsweep.json").write_text(json.dumps(scoop, indent=4) + "\n",
                                                    newline="\n")
    print(f"windows_manifests: {version}, {zip_path.name} {sha256}: "
          f"winget {identifier}, scoop targetsweep.json in {out}")


main()

#!/usr/bin/env python3
"""Checks the manifests that tools/windows_manifests.py wrote: each against the published
JSON schema of its kind (winget's version, installer and default-locale manifests of
their ManifestVersion, Scoop's app manifest), kept in tools/schemas, and then against
what no schema can say: that the three winget manifests belong together, that both
describe this version and the zip given (its SHA256, its address, the exe's place in
it), that Scoop takes the licence and offers the app to 64-bit Windows alone, and that
autoupdate finds this very release from its version. Prints each problem and exits
non-zero if there is one.

Usage: tools/check_windows_manifests.py DIR ZIP VERSION
Needs PyYAML, jsonschema and, for the schemas' "uri" format, rfc3987 (Debian:
python3-yaml, python3-jsonschema, python3-rfc3987)."""

import hashlib
import json
import pathlib
import re
import sys
import zipfile

import jsonschema
import yaml

SCHEMAS = pathlib.Path(__file__).resolve().parent / "schemas"
WINGET_KINDS = ("version", "installer", "defaultLocale")
# The words Scoop takes for a licence besides an SPDX identifier or a URL.
SCOOP_LICENCE_WORDS = {"Freeware", "Proprietary", "Public Domain", "Shareware", "Unknown"}
SPDX_EXPRESSION = r"\(?[A-Za-z0-9][A-Za-z0-9.+-]*\)?( (AND|OR|WITH) \(?[A-Za-z0-9][A-Za-z0-9.+-]*\)?)*"

problems = []


def need(condition, message):
    if not condition:
        problems.append(message)
    return condition


def validator(schema_path):
    schema = json.loads(schema_path.read_text(encoding="utf-8"))
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    return cls(schema, format_checker=cls.FORMAT_CHECKER)


def check_schema(name, document, schema_path):
    """Every finding of the schema, each with where in the document it is."""
    errors = sorted(validator(schema_path).iter_errors(document), key=lambda e: list(e.path))
    for error in errors:
        where = "/".join(str(part) for part in error.absolute_path) or "(top)"
        problems.append(f"{name}: {where}: {error.message} (schema {schema_path.name})")
    return not errors


def check_winget(folder, zip_names, zip_name, sha256, version):
    manifests = {}
    for path in sorted(folder.glob("*.yaml")):
        document = yaml.safe_load(path.read_text(encoding="utf-8"))
        if not need(isinstance(document, dict), f"{path.name}: not a mapping"):
            continue
        kind, manifest_version = document.get("ManifestType"), document.get("ManifestVersion")
        if not need(kind in WINGET_KINDS,
                    f"{path.name}: ManifestType {kind!r} is not one of {list(WINGET_KINDS)}"):
            continue
        schema = SCHEMAS / "winget" / f"manifest.{kind}.{manifest_version}.json"
        if need(schema.is_file(), f"{path.name}: no published schema of ManifestVersion "
                f"{manifest_version!r} is kept here"):
            check_schema(path.name, document, schema)
        need(kind not in manifests, f"{path.name}: a second {kind} manifest")
        manifests[kind] = (path.name, document)
    need(sorted(manifests) == sorted(WINGET_KINDS),
         f"winget: the manifests are {sorted(manifests)}, not {sorted(WINGET_KINDS)}")
    for key in ("PackageIdentifier", "PackageVersion", "ManifestVersion"):
        values = {str(document.get(key)) for _, document in manifests.values()}
        need(len(values) == 1, f"winget: the manifests disagree on {key}: {sorted(values)}")
    for name, document in manifests.values():
        need(document.get("PackageVersion") == version, f"{name}: PackageVersion is not {version}")
    if "defaultLocale" in manifests and "version" in manifests:
        need(manifests["defaultLocale"][1].get("PackageLocale") ==
             manifests["version"][1].get("DefaultLocale"),
             "winget: the default locale manifest is not of the DefaultLocale")

    name, installer = manifests.get("installer", ("installer", {}))
    entries = installer.get("Installers")
    for index, entry in enumerate(entries if isinstance(entries, list) else []):
        if not isinstance(entry, dict):
            continue
        where = f"{name}: Installers[{index}]"
        # What an installer says for itself wins over what the manifest says for all.
        merged = {**installer, **entry}
        need(merged.get("InstallerType") is not None, f"{where}: no InstallerType")
        need(merged.get("ReleaseDate") is not None, f"{where}: no ReleaseDate")
        need(str(entry.get("InstallerUrl", "")).endswith("/" + zip_name),
             f"{where}: InstallerUrl is not the zip's")
        need(str(entry.get("InstallerSha256", "")).lower() == sha256,
             f"{where}: InstallerSha256 is not the zip's")
        if merged.get("InstallerType") != "zip":
            continue
        need(merged.get("NestedInstallerType") is not None,
             f"{where}: a zip needs the NestedInstallerType inside it")
        nested = merged.get("NestedInstallerFiles")
        if need(isinstance(nested, list) and nested, f"{where}: a zip needs its NestedInstallerFiles"):
            for file in nested:
                relative = file.get("RelativeFilePath", "") if isinstance(file, dict) else ""
                need(str(relative).replace("\\", "/") in zip_names,
                     f"{where}: RelativeFilePath {relative!r} is not in the zip")


def check_scoop(path, zip_names, zip_name, sha256, version):
    try:
        app = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        need(False, f"{path.name}: {error}")
        return
    if not check_schema(path.name, app, SCHEMAS / "scoop" / "schema.json"):
        return
    need(app["version"] == version, f"{path.name}: version is not {version}")
    licence = app["license"]
    identifier = licence.get("identifier") if isinstance(licence, dict) else licence
    need(identifier in SCOOP_LICENCE_WORDS or re.fullmatch(SPDX_EXPRESSION, identifier) or
         re.fullmatch(r"https?://\S+", identifier),
         f"{path.name}: license {identifier!r} is neither an SPDX identifier, a URL nor one of "
         f"{sorted(SCOOP_LICENCE_WORDS)}")
    # The exe is for 64-bit Windows alone: only there may Scoop find a download.
    architectures = app.get("architecture", {})
    need("url" not in app and sorted(architectures) == ["64bit"],
         f"{path.name}: the download is not for 64-bit Windows alone "
         f"(architectures {sorted(architectures)}, url at the top: {'url' in app})")
    bits = architectures.get("64bit", {})
    url = bits.get("url")
    need(isinstance(url, str) and url.endswith("/" + zip_name),
         f"{path.name}: architecture.64bit.url is not the zip's")
    need(str(bits.get("hash", "")).lower().removeprefix("sha256:") == sha256,
         f"{path.name}: architecture.64bit.hash is not the zip's SHA256")
    for key in ("bin", "checkver", "autoupdate"):
        need(key in app or key in bits, f"{path.name}: {key} is missing")
    top = bits.get("extract_dir", app.get("extract_dir", ""))
    program = bits.get("bin", app.get("bin"))
    if need(isinstance(program, str), f"{path.name}: bin is not the one program's path"):
        inside = "/".join(part for part in (top, program.replace("\\", "/")) if part)
        need(inside in zip_names, f"{path.name}: bin {program!r} is not in the zip")
    auto = app.get("autoupdate", {})
    auto_url = auto.get("architecture", {}).get("64bit", {}).get("url")
    need(isinstance(auto_url, str) and "$version" in auto_url and
         auto_url.replace("$version", version) == url,
         f"{path.name}: autoupdate's 64-bit url, for this version, is not the zip's")
    auto_dir = auto.get("architecture", {}).get("64bit", {}).get("extract_dir",
                                                                  auto.get("extract_dir"))
    need(isinstance(auto_dir, str) and auto_dir.replace("$version", version) == top,
         f"{path.name}: autoupdate's extract_dir, for this version, is not extract_dir")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, zip_path, version = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    sha256 = hashlib.sha256(zip_path.read_bytes()).hexdigest()
    with zipfile.ZipFile(zip_path) as archive:
        zip_names = set(archive.namelist())
    check_winget(folder / "winget", zip_names, zip_path.name, sha256, version)
    check_scoop(folder / "scoop" / "targetsweep.json", zip_names, zip_path.name, sha256, version)
    if problems:
        sys.exit("check_windows_manifests:\n  " + "\n  ".join(problems))
    print(f"check_windows_manifests: winget and Scoop manifests of {version} in {folder} "
          "pass their published schemas and match the zip")


main()

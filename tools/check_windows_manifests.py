#!/usr/bin/env python3
"""Checks the manifests that tools/windows_manifests.py wrote against what the published
schemas of winget (the version, installer and default-locale manifests) and Scoop (the
app manifest) require, and against the zip they describe: its SHA256 and the exe's place
in it. Prints each problem and exits non-zero if there is one.

Usage: tools/check_windows_manifests.py DIR ZIP VERSION   (needs PyYAML)"""

import hashlib
import json
import pathlib
import re
import sys
import zipfile

import yaml

problems = []


def need(condition, message):
    if not condition:
        problems.append(message)
    return condition


# What the winget schemas ask of the fields used here: the required ones of each manifest
# type, and the form of a value wherever the schema gives one.
IDENTIFIER_PART = r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}'
WINGET_FORMS = {
    "PackageIdentifier": rf"{IDENTIFIER_PART}(\.{IDENTIFIER_PART}){{1,7}}",
    "PackageVersion": r'[^\\/:*?"<>|\x01-\x1f]{1,128}',
    "PackageLocale": r"([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*",
    "ManifestVersion": r"\d{1,5}\.\d{1,5}\.\d{1,5}",
    "MinimumOSVersion": r"\d{1,5}(\.\d{1,5}){0,3}",
    "InstallerUrl": r"[Hh][Tt][Tt][Pp][Ss]?://.+",
    "PackageUrl": r"[Hh][Tt][Tt][Pp][Ss]?://.+",
    "ReleaseNotesUrl": r"[Hh][Tt][Tt][Pp][Ss]?://.+",
    "InstallerSha256": r"[A-Fa-f0-9]{64}",
}
WINGET_FORMS["DefaultLocale"] = WINGET_FORMS["PackageLocale"]
WINGET_LENGTHS = {"Publisher": (2, 256), "PackageName": (2, 256), "License": (3, 512),
                  "ShortDescription": (3, 256), "Moniker": (1, 40)}
WINGET_REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType",
                "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType",
                  "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher",
                      "PackageName", "License", "ShortDescription", "ManifestType",
                      "ManifestVersion"],
}
INSTALLER_REQUIRED = ["Architecture", "InstallerUrl", "InstallerSha256"]
ARCHITECTURES = {"x86", "x64", "arm", "arm64", "neutral"}
INSTALLER_TYPES = {"msix", "msi", "appx", "exe", "zip", "inno", "nullsoft", "wix", "burn",
                   "pwa", "portable", "font"}
NESTED_TYPES = INSTALLER_TYPES - {"zip", "pwa"}


def check_fields(where, fields):
    """The forms and lengths of whichever known fields a mapping holds."""
    for key, value in fields.items():
        if key in WINGET_FORMS:
            need(isinstance(value, str) and re.fullmatch(WINGET_FORMS[key], value),
                 f"{where}: {key} {value!r} is not of the schema's form")
        if key in WINGET_LENGTHS:
            low, high = WINGET_LENGTHS[key]
            need(isinstance(value, str) and low <= len(value) <= high,
                 f"{where}: {key} must be a text of {low} to {high} characters")


def check_winget(folder, zip_names, sha256, version):
    manifests = {}
    for path in sorted(folder.glob("*.yaml")):
        document = yaml.safe_load(path.read_text())
        if not need(isinstance(document, dict), f"{path.name}: not a mapping"):
            continue
        kind = document.get("ManifestType")
        if need(kind in WINGET_REQUIRED, f"{path.name}: ManifestType {kind!r} is not one of "
                f"{sorted(WINGET_REQUIRED)}"):
            need(kind not in manifests, f"{path.name}: a second {kind} manifest")
            manifests[kind] = (path.name, document)
    need(sorted(manifests) == sorted(WINGET_REQUIRED),
         f"winget: the manifests are {sorted(manifests)}, not {sorted(WINGET_REQUIRED)}")
    for kind, (name, document) in manifests.items():
        for key in WINGET_REQUIRED[kind]:
            need(key in document, f"{name}: the required {key} is missing")
        check_fields(name, document)
    for key in ("PackageIdentifier", "PackageVersion", "ManifestVersion"):
        values = {document.get(key) for _, document in manifests.values()}
        need(len(values) == 1, f"winget: the manifests disagree on {key}: {sorted(map(str, values))}")
    for name, document in manifests.values():
        need(document.get("PackageVersion") == version,
             f"{name}: PackageVersion is not {version}")
    if "defaultLocale" in manifests and "version" in manifests:
        need(manifests["defaultLocale"][1].get("PackageLocale") ==
             manifests["version"][1].get("DefaultLocale"),
             "winget: the default locale manifest is not of the DefaultLocale")

    name, installer = manifests.get("installer", ("installer", {}))
    entries = installer.get("Installers")
    if not need(isinstance(entries, list) and entries, f"{name}: Installers must list one at least"):
        return
    for index, entry in enumerate(entries):
        where = f"{name}: Installers[{index}]"
        if not need(isinstance(entry, dict), f"{where}: not a mapping"):
            continue
        for key in INSTALLER_REQUIRED:
            need(key in entry, f"{where}: the required {key} is missing")
        check_fields(where, entry)
        need(entry.get("Architecture") in ARCHITECTURES, f"{where}: unknown Architecture")
        # The installer's type may be given for all installers or for each.
        merged = {**installer, **entry}
        kind = merged.get("InstallerType")
        need(kind in INSTALLER_TYPES, f"{where}: InstallerType {kind!r} is not a known type")
        if kind == "zip":
            need(merged.get("NestedInstallerType") in NESTED_TYPES,
                 f"{where}: a zip needs the NestedInstallerType inside it")
            nested = merged.get("NestedInstallerFiles")
            if need(isinstance(nested, list) and nested,
                    f"{where}: a zip needs its NestedInstallerFiles"):
                for file in nested:
                    relative = file.get("RelativeFilePath", "") if isinstance(file, dict) else ""
                    need(relative.replace("\\", "/") in zip_names,
                         f"{where}: RelativeFilePath {relative!r} is not in the zip")
                    alias = file.get("PortableCommandAlias") if isinstance(file, dict) else None
                    need(alias is None or 1 <= len(alias) <= 40,
                         f"{where}: PortableCommandAlias must be 1 to 40 characters")
        need(str(entry.get("InstallerSha256", "")).lower() == sha256,
             f"{where}: InstallerSha256 is not the zip's")


# What the Scoop schema allows at the top of an app manifest, and what it asks of the
# parts used here.
SCOOP_KEYS = {"##", "_comment", "architecture", "autoupdate", "bin", "checkver", "cookie",
              "depends", "description", "env_add_path", "env_set", "extract_dir",
              "extract_to", "hash", "homepage", "innosetup", "installer", "license", "msi",
              "notes", "persist", "post_install", "pre_install", "psmodule", "shortcuts",
              "suggest", "uninstaller", "url", "version"}
SCOOP_CHECKVER_KEYS = {"github", "re", "regex", "url", "jp", "jsonpath", "xpath", "reverse",
                       "replace", "useragent"}
SCOOP_AUTOUPDATE_KEYS = {"architecture", "extract_dir", "hash", "note", "url"}
SCOOP_HASH_EXTRACTION_KEYS = {"find", "regex", "jp", "jsonpath", "xpath", "mode", "type", "url"}
SCOOP_HASH = r"[a-fA-F0-9]{64}|(sha1|sha256|sha512|md5):([a-fA-F0-9]{32}|[a-fA-F0-9]{40}|" \
             r"[a-fA-F0-9]{64}|[a-fA-F0-9]{128})"


def strings(value):
    return isinstance(value, str) or (isinstance(value, list) and value and
                                      all(isinstance(item, str) for item in value))


def check_scoop(path, zip_names, sha256, version, zip_name):
    try:
        app = json.loads(path.read_text())
    except (OSError, ValueError) as error:
        need(False, f"{path.name}: {error}")
        return
    if not need(isinstance(app, dict), f"{path.name}: not an object"):
        return
    unknown = sorted(set(app) - SCOOP_KEYS)
    need(not unknown, f"{path.name}: keys the schema does not allow: {unknown}")
    need(isinstance(app.get("version"), str) and re.fullmatch(r"[\w.+-]+", app["version"]),
         f"{path.name}: the required version is missing or not of the schema's form")
    need(app.get("version") == version, f"{path.name}: version is not {version}")
    # What a release of this project needs beyond the schema's one required key.
    for key in ("bin", "hash", "url", "checkver", "autoupdate"):
        need(key in app, f"{path.name}: {key} is missing")
    url = app.get("url")
    need(isinstance(url, str) and re.fullmatch(r"https://[^\s$]+", url),
         f"{path.name}: url must be an address without variables")
    need(isinstance(url, str) and url.endswith("/" + zip_name), f"{path.name}: url is not the zip's")
    need(isinstance(app.get("hash"), str) and re.fullmatch(SCOOP_HASH, app["hash"]),
         f"{path.name}: hash is not of the schema's form")
    need(str(app.get("hash", "")).lower().removeprefix("sha256:") == sha256,
         f"{path.name}: hash is not the zip's SHA256")
    need(strings(app.get("bin")), f"{path.name}: bin must be a text or a list of texts")
    top = app.get("extract_dir", "")
    for program in [app["bin"]] if isinstance(app.get("bin"), str) else []:
        inside = "/".join(part for part in (top, program.replace("\\", "/")) if part)
        need(inside in zip_names, f"{path.name}: bin {program!r} is not in the zip")
    checkver = app.get("checkver")
    need(isinstance(checkver, str) or (isinstance(checkver, dict) and checkver and
                                      set(checkver) <= SCOOP_CHECKVER_KEYS),
         f"{path.name}: checkver is neither a pattern nor an object of the schema's keys")
    auto = app.get("autoupdate")
    if need(isinstance(auto, dict) and set(auto) <= SCOOP_AUTOUPDATE_KEYS,
            f"{path.name}: autoupdate is not an object of the schema's keys"):
        need(isinstance(auto.get("url"), str) and "$version" in auto["url"],
             f"{path.name}: autoupdate's url does not follow $version")
        need(isinstance(auto.get("url"), str) and auto["url"].replace("$version", version) == url,
             f"{path.name}: autoupdate's url for this version is not url")
        hash_rule = auto.get("hash")
        need(hash_rule is None or (isinstance(hash_rule, dict) and
                                   set(hash_rule) <= SCOOP_HASH_EXTRACTION_KEYS),
             f"{path.name}: autoupdate's hash is not an object of the schema's keys")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, zip_path, version = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    sha256 = hashlib.sha256(zip_path.read_bytes()).hexdigest()
    with zipfile.ZipFile(zip_path) as archive:
        zip_names = set(archive.namelist())
    check_winget(folder / "winget", zip_names, sha256, version)
    check_scoop(folder / "scoop" / "targetsweep.json", zip_names, sha256, version, zip_path.name)
    if problems:
        sys.exit("check_windows_manifests:\n  " + "\n  ".join(problems))
    print(f"check_windows_manifests: winget and Scoop manifests of {version} in {folder}")


main()

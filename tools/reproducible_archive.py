#!/usr/bin/env python3
"""Writes a .tar.gz or a .zip of one folder so that the same files give the same bytes:
entries in sorted order, every one dated by the given time, owned by root, with the
permission bits of the file and no other metadata of the machine that made it. Or, for
a .deb, sets the metadata of its ar members (the date, root as owner, mode rw-r--r--),
which cpack takes from the files it wrote and so from the umask of whoever made it.

Usage: tools/reproducible_archive.py ARCHIVE FOLDER SECONDS
       tools/reproducible_archive.py PACKAGE.deb SECONDS
The archive holds FOLDER under its own name; SECONDS is the date (SOURCE_DATE_EPOCH)."""

import gzip
import io
import os
import pathlib
import stat
import sys
import tarfile
import time
import zipfile


def entries(folder):
    """(name in the archive, path, is a directory), parents before their contents."""
    top = folder.name
    found = [(top + "/", folder, True)]
    for path in folder.rglob("*"):
        name = top + "/" + path.relative_to(folder).as_posix()
        if path.is_symlink() or not (path.is_dir() or path.is_file()):
            sys.exit(f"reproducible_archive: {path}: neither a file nor a folder")
        found.append((name + "/" if path.is_dir() else name, path, path.is_dir()))
    return sorted(found)


def mode(path, is_dir):
    return 0o755 if is_dir else (0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644)


def write_tar_gz(archive, items, seconds):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, path, is_dir in items:
            info = tarfile.TarInfo(name.rstrip("/"))
            info.mtime = seconds
            info.mode = mode(path, is_dir)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if is_dir:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = path.stat().st_size
                with path.open("rb") as content:
                    tar.addfile(info, content)
    with archive.open("wb") as out:
        # No file name in the gzip header, and the same date as the entries.
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9,
                           mtime=seconds) as packed:
            packed.write(data.getvalue())


def write_zip(archive, items, seconds):
    date = time.gmtime(max(seconds, 315532800))[:6]  # a zip cannot date before 1980
    with zipfile.ZipFile(archive, "w") as out:
        for name, path, is_dir in items:
            info = zipfile.ZipInfo(name, date)
            info.create_system = 3  # Unix, so that the permission bits are read
            info.external_attr = (mode(path, is_dir) | (stat.S_IFDIR if is_dir else stat.S_IFREG)) << 16
            if is_dir:
                info.external_attr |= 0x10  # the MS-DOS directory bit
                out.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                out.writestr(info, path.read_bytes(), compresslevel=9)


def normalise_deb(package, seconds):
    """The members' headers as dpkg-deb writes them; their contents are left alone."""
    data = bytearray(package.read_bytes())
    if not data.startswith(b"!<arch>\n"):
        sys.exit(f"reproducible_archive: {package}: not an ar archive")
    at = 8
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            sys.exit(f"reproducible_archive: {package}: a broken member header at {at}")
        size = int(header[48:58].decode("ascii"))
        fields = (b"%-12d" % seconds) + b"0     " + b"0     " + b"100644  "
        data[at + 16:at + 48] = fields
        at += 60 + size + (size % 2)  # members start at even offsets
    package.write_bytes(bytes(data))


def main():
    if len(sys.argv) == 3 and sys.argv[1].endswith(".deb") and sys.argv[2].isdigit():
        normalise_deb(pathlib.Path(sys.argv[1]), int(sys.argv[2]))
        return
    if len(sys.argv) != 4 or not sys.argv[3].isdigit():
        sys.exit(__doc__)
    archive, folder, seconds = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
    items = entries(folder)
    if archive.name.endswith(".tar.gz"):
        write_tar_gz(archive, items, seconds)
    elif archive.name.endswith(".zip"):
        write_zip(archive, items, seconds)
    else:
        sys.exit(f"reproducible_archive: {archive}: neither a .tar.gz nor a .zip")


main()

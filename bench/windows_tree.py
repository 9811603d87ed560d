#!/usr/bin/env python3
"""Makes the tree of the Windows benchmarks:  windows_tree.py ROOT PROJECTS FILES

ROOT gets PROJECTS projects, each with a manifest (Cargo.toml), a source file
(src/main.rs) and a target of FILES files of 128 bytes in cargo's shape: deps,
.fingerprint, build-script and incremental directories below target/debug. It holds no
links, which Wine would take for plain directories. The targets are
ROOT/projectNNN/target, NNN from 000; the same arguments give the same tree on Linux and
on Windows."""

import os
import sys

BODY = b"x" * 128


def put(path):
    with open(path, "wb") as f:
        f.write(BODY)


def target(dir, count):
    """count files below dir, shaped like cargo's debug output."""
    made = 0

    def file(path):
        nonlocal made
        if made < count:
            put(path)
            made += 1

    debug = os.path.join(dir, "debug")
    for sub in ("deps", ".fingerprint", "build", "incremental"):
        os.makedirs(os.path.join(debug, sub))
    file(os.path.join(dir, "CACHEDIR.TAG"))
    file(os.path.join(dir, ".rustc_info.json"))
    crates = 0
    while made < count:
        name = f"crate{crates:04d}-{crates * 7919 % 65536:04x}"
        crates += 1
        for ext in ("rlib", "rmeta", "d"):
            file(os.path.join(debug, "deps", f"lib{name}.{ext}"))
        fp = os.path.join(debug, ".fingerprint", name)
        os.makedirs(fp)
        for leaf in ("lib", "lib.json", "dep-lib", "invoked.timestamp"):
            file(os.path.join(fp, leaf))
        if crates % 5 == 0:
            build = os.path.join(debug, "build", name)
            os.makedirs(os.path.join(build, "out"))
            for leaf in ("output", "stderr", "root-output", "invoked.timestamp",
                         os.path.join("out", "generated.rs"), os.path.join("out", "bindings.rs")):
                file(os.path.join(build, leaf))
        if crates % 10 == 0:
            inc = os.path.join(debug, "incremental", name, "s-session")
            os.makedirs(inc)
            for i in range(12):
                file(os.path.join(inc, f"{i:03d}.o"))
    return made


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.splitlines()[0])
    root, projects, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for p in range(projects):
        project = os.path.join(root, f"project{p:03d}")
        os.makedirs(os.path.join(project, "src"))
        put(os.path.join(project, "Cargo.toml"))
        put(os.path.join(project, "src", "main.rs"))
        assert target(os.path.join(project, "target"), files) == files


if __name__ == "__main__":
    main()

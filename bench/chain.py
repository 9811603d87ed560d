#!/usr/bin/env python3
"""Makes and checks a deep chain of directories for the benchmarks: one directory per level,
each named "d", so that a chain of N levels is a path of about 2N bytes, far past PATH_MAX.
Everything is made and looked at relative to the directory above it, never by the whole
path, so any depth works.

  chain.py make ROOT LEVELS [--project]   ROOT must not exist; --project puts a Cargo
                                          project at the bottom, with a small target
  chain.py check ROOT LEVELS [--unswept | --swept]
                                          exits 1 unless the chain is whole: each level
                                          holds exactly the next one, and the bottom
                                          nothing, or with --unswept the whole project,
                                          or with --swept the project without its target
  chain.py path ROOT LEVELS               prints the bottom's path, for comparing with
                                          what a sweep announces
"""

import argparse
import os
import sys

NAME = "d"
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def make(root, levels, project):
    os.mkdir(root)
    fd = os.open(root, DIR_FLAGS)
    try:
        for _ in range(levels):
            os.mkdir(NAME, dir_fd=fd)
            below = os.open(NAME, DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = below
        if project:
            with open(os.open("Cargo.toml", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd), "w") as f:
                f.write('[package]\nname = "deep"\nversion = "0.1.0"\n')
            os.mkdir("target", dir_fd=fd)
            t = os.open("target", DIR_FLAGS, dir_fd=fd)
            try:
                os.mkdir("debug", dir_fd=t)
                os.close(os.open("CACHEDIR.TAG", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=t))
            finally:
                os.close(t)
    finally:
        os.close(fd)


def check(root, levels, swept):
    """None when the chain is whole, else what is wrong with it."""
    try:
        fd = os.open(root, DIR_FLAGS)
    except OSError as e:
        return "cannot open the root: %s" % e
    try:
        for level in range(levels):
            names = os.listdir(fd)
            if names != [NAME]:
                return "level %d holds %s, not [%r]" % (level, sorted(names)[:5], NAME)
            below = os.open(NAME, DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = below
        names = sorted(os.listdir(fd))
        if swept is None:
            want = []
        else:
            want = ["Cargo.toml"] if swept else ["Cargo.toml", "target"]
        if names != want:
            return "the bottom (level %d) holds %s, not %s" % (levels, names, want)
        return None
    finally:
        os.close(fd)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("action", choices=("make", "check", "path"))
    p.add_argument("root")
    p.add_argument("levels", type=int)
    p.add_argument("--project", action="store_true", help="make: a project at the bottom")
    p.add_argument("--swept", action="store_true", help="check: the project's target is gone")
    p.add_argument("--unswept", action="store_true", help="check: the project is whole")
    a = p.parse_args()
    if a.action == "make":
        make(a.root, a.levels, a.project)
    elif a.action == "path":
        sys.stdout.write(a.root + ("/" + NAME) * a.levels + "/target\n")
    else:
        swept = True if a.swept else False if a.unswept else None
        problem = check(a.root, a.levels, swept)
        if problem:
            print("VERIFICATION FAILED: chain %s: %s" % (a.root, problem), file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()

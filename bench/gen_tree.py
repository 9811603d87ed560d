#!/usr/bin/env python3
"""Generates a synthetic tree of Cargo projects for the benchmarks, and what must remain.

The build output imitates what cargo leaves behind: target/ holds debug/ and often
release/, each with deps/, build/, .fingerprint/ and incremental/ beneath. Directories are
small (median about 2 entries, p90 about 9, a few dozen at most) and so are most files; a
few binaries are some MB. Around the projects are the cases a sweep must get right:
projects grouped in plain directories, nested projects with their own target, a project
inside a deleted target, a directory named target that belongs to no project (searched,
kept), sources that must survive, symbolic links to targets (kept) and links inside
targets that point outside (removed as links, their destinations kept).

The same seed and sizes give the same tree, byte for byte. Beside the tree, in --meta:

  targets.txt    the target directories a sweep deletes, one path relative to the root
                 per line, sorted
  expected.txt   every entry that must remain afterwards, "TYPE PATH" with TYPE d, f or l,
                 sorted by path; the root itself is not listed
  stats.json     counts: files and directories inside targets, walked directories, ...

With --walk-only the tree has the same shape but no project has a manifest, so nothing
is deleted and a sweep walks every directory, targets included.
"""

import argparse
import json
import math
import os
import random
import sys

SMALL_CHUNK = b"x" * 65536


class Tree:
    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.entries = {}      # rel path -> 'd', 'f' or 'l'
        self.in_target = set()  # rel paths of entries that a sweep deletes
        self.bytes = 0

    def _mark(self, rel, kind, doomed):
        self.entries[rel] = kind
        if doomed:
            self.in_target.add(rel)

    def mkdir(self, rel, doomed=False):
        os.makedirs(os.path.join(self.root, rel), exist_ok=True)
        self._mark(rel, "d", doomed)

    def file(self, rel, size, doomed=False):
        with open(os.path.join(self.root, rel), "wb") as f:
            left = size
            while left > 0:
                n = min(left, len(SMALL_CHUNK))
                f.write(SMALL_CHUNK[:n])
                left -= n
        self.bytes += size
        self._mark(rel, "f", doomed)

    def symlink(self, rel, dest, doomed=False):
        os.symlink(dest, os.path.join(self.root, rel))
        self._mark(rel, "l", doomed)


def small_size(rng):
    r = rng.random()
    if r < 0.4:
        return rng.randint(0, 64)
    if r < 0.9:
        return rng.randint(64, 1024)
    return rng.randint(1024, 8192)


def hexid(rng, n=16):
    return "%0*x" % (n, rng.getrandbits(4 * n))


class TargetBuilder:
    """Fills one target directory until it holds about `budget` files."""

    def __init__(self, tree, rng, rel, budget, big_binary, doomed):
        self.t = tree
        self.rng = rng
        self.rel = rel
        self.budget = budget
        self.files = 0
        self.big_binary = big_binary
        self.doomed = doomed

    def d(self, rel):
        self.t.mkdir(rel, self.doomed)

    def f(self, rel, size=None):
        self.t.file(rel, small_size(self.rng) if size is None else size, self.doomed)
        self.files += 1

    def build(self, name):
        rng = self.rng
        self.d(self.rel)
        self.f(self.rel + "/CACHEDIR.TAG", 177)
        self.f(self.rel + "/.rustc_info.json", rng.randint(800, 1400))
        profiles = ["debug"]
        if rng.random() < 0.6:
            profiles.append("release")
        shares = [0.7, 0.3] if len(profiles) == 2 else [1.0]
        for prof, share in zip(profiles, shares):
            self.profile(self.rel + "/" + prof, name, int(self.budget * share), prof == "debug")

    def profile(self, rel, name, budget, debug):
        rng = self.rng
        start = self.files
        self.d(rel)
        for sub in ("deps", "build", ".fingerprint", "examples"):
            self.d(rel + "/" + sub)
        if debug:
            self.d(rel + "/incremental")
        self.f(rel + "/.cargo-lock", 0)
        if rng.random() < 0.7:
            size = rng.randint(2, 6) << 20 if self.big_binary else rng.randint(16000, 96000)
            self.f(rel + "/" + name, size)
            self.f(rel + "/" + name + ".d", rng.randint(100, 1500))
        crates = 0
        # Crates until the budget is spent; deps/ gets three entries per crate, so their
        # number is capped and the rest of the budget goes into build-script output.
        while self.files - start < budget:
            left = budget - (self.files - start)
            crate = "c%s" % hexid(rng, 4)
            h = hexid(rng)
            if crates < 20:
                crates += 1
                self.crate(rel, crate, h, left)
            else:
                # No more crates: the rest goes into one large build-script output.
                self.build_script(rel, crate, hexid(rng), left, left)
        if debug:
            for _ in range(rng.randint(1, 3)):
                self.incremental(rel + "/incremental", name)

    def crate(self, rel, crate, h, left):
        rng = self.rng
        fp = "%s/.fingerprint/%s-%s" % (rel, crate, h)
        self.d(fp)
        self.f(fp + "/dep-lib-" + crate, rng.randint(8, 400))
        self.f(fp + "/lib-" + crate, 16)
        self.f(fp + "/lib-%s.json" % crate, rng.randint(300, 900))
        if rng.random() < 0.5:
            self.f(fp + "/invoked.timestamp", 0)
        deps = rel + "/deps"
        self.f("%s/lib%s-%s.rlib" % (deps, crate, h), rng.randint(1000, 8000))
        self.f("%s/lib%s-%s.rmeta" % (deps, crate, h), rng.randint(500, 4000))
        self.f("%s/%s-%s.d" % (deps, crate, h), rng.randint(100, 2000))
        if rng.random() < 0.35:
            self.build_script(rel, crate, hexid(rng), left - 8)

    def build_script(self, rel, crate, h, left, size=None):
        rng = self.rng
        b1 = "%s/build/%s-%s" % (rel, crate, h)
        self.d(b1)
        self.f(b1 + "/build-script-build", rng.randint(2000, 16000))
        self.f("%s/build_script_build-%s" % (b1, h), rng.randint(2000, 16000))
        self.f("%s/build_script_build-%s.d" % (b1, h), rng.randint(100, 800))
        h2 = hexid(rng)
        b2 = "%s/build/%s-%s" % (rel, crate, h2)
        self.d(b2)
        for fh, kind in ((h, "build-script-build-script-build"),
                         (h2, "run-build-script-build-script-build")):
            fp = "%s/.fingerprint/%s-%s" % (rel, crate, fh)
            self.d(fp)
            self.f(fp + "/" + kind, 16)
            self.f(fp + "/" + kind + ".json", rng.randint(200, 700))
        for n in ("invoked.timestamp", "output", "root-output", "stderr"):
            self.f(b2 + "/" + n)
        self.d(b2 + "/out")
        # Output of a vendored native build: a nest of small directories, few files each.
        if size is None:
            size = min(max(0, left - 10), int(rng.expovariate(1 / 60.0)))
        self.out_tree(b2 + "/out", size, 0)

    def out_tree(self, rel, size, depth):
        rng = self.rng
        if size <= 0:
            return
        leaf = size <= 14 or depth >= 14 or rng.random() < 0.15
        if leaf:
            here = min(size, rng.choice((1, 2, 2, 6, 9, 11, 14, 20)))
        else:
            here = rng.choice((0, 0, 0, 1, 1, 1))
        for i in range(here):
            self.f("%s/f%d.o" % (rel, i))
        size -= here
        if leaf or size <= 0:
            return
        kids = rng.choice((1, 1, 1, 2, 2, 3))
        for k in range(kids):
            sub = "%s/d%d" % (rel, k)
            self.d(sub)
            self.out_tree(sub, size // kids, depth + 1)

    def incremental(self, rel, name):
        rng = self.rng
        c = "%s/%s-%s" % (rel, name, hexid(rng, 13))
        self.d(c)
        s = "s-%s-%s" % (hexid(rng, 10), hexid(rng, 8))
        self.d(c + "/" + s)
        self.f(c + "/" + s + ".lock", 0)
        for n in ("dep-graph.bin", "query-cache.bin", "work-products.bin"):
            self.f("%s/%s/%s" % (c, s, n), rng.randint(1000, 8000))
        for i in range(rng.randint(2, 30)):
            self.f("%s/%s/%s.%s-cgu.%d.rcgu.o" % (c, s, name, hexid(rng, 4), i))


class Generator:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.tree = Tree(args.root, self.rng)
        self.targets = []
        self.walk_only = args.walk_only

    def sources(self, proj, doomed=False):
        t, rng = self.tree, self.rng
        t.file(proj + "/Cargo.lock", rng.randint(200, 8000), doomed)
        t.file(proj + "/README.md", rng.randint(100, 3000), doomed)
        t.mkdir(proj + "/src", doomed)
        t.file(proj + "/src/main.rs" if rng.random() < 0.5 else proj + "/src/lib.rs",
               rng.randint(100, 6000), doomed)
        for i in range(rng.randint(0, 4)):
            t.file(proj + "/src/m%d.rs" % i, rng.randint(100, 6000), doomed)
        if rng.random() < 0.4:
            t.mkdir(proj + "/src/bin", doomed)
            t.file(proj + "/src/bin/tool.rs", rng.randint(100, 3000), doomed)
        if rng.random() < 0.3:
            t.mkdir(proj + "/tests", doomed)
            t.file(proj + "/tests/it.rs", rng.randint(100, 3000), doomed)
        if not doomed and rng.random() < 0.5:
            t.mkdir(proj + "/.git", doomed)
            t.file(proj + "/.git/HEAD", 23, doomed)
            t.mkdir(proj + "/.git/refs", doomed)
            t.mkdir(proj + "/.git/objects", doomed)
            t.file(proj + "/.git/objects/pack-%s" % hexid(rng), rng.randint(1000, 40000), doomed)

    def manifest(self, proj, doomed=False):
        name = "Cargo.toml.orig" if self.walk_only else "Cargo.toml"
        self.tree.file(proj + "/" + name, self.rng.randint(150, 900), doomed)

    def project(self, proj, budget, nested_ok=True):
        t, rng = self.tree, self.rng
        t.mkdir(proj)
        self.manifest(proj)
        self.sources(proj)
        name = os.path.basename(proj)
        big = rng.random() < 0.05
        doomed = not self.walk_only
        tb = TargetBuilder(t, rng, proj + "/target", budget, big, doomed)
        tb.build(name)
        if doomed:
            self.targets.append(proj + "/target")
        r = rng.random()
        if r < 0.05:
            # cargo package leaves a project with its own target inside the target.
            pkg = proj + "/target/package/%s-0.1.0" % name
            t.mkdir(proj + "/target/package", doomed)
            t.mkdir(pkg, doomed)
            self.manifest(pkg, doomed)
            self.sources(pkg, doomed)
            inner = TargetBuilder(t, rng, pkg + "/target", budget // 10, False, doomed)
            inner.build(name)
        elif r < 0.08:
            # A link out of the target: removed as a link, what it points to is kept.
            t.symlink(proj + "/target/debug/assets", "../../src", doomed)
        if nested_ok and rng.random() < 0.08:
            # A workspace member with a target of its own.
            t.mkdir(proj + "/crates")
            self.project(proj + "/crates/%s-core" % name, budget // 4, nested_ok=False)
        return tb.files

    def run(self):
        a, t, rng = self.args, self.tree, self.rng
        os.makedirs(a.root, exist_ok=False)
        # Per-project budgets from a skewed distribution, scaled to the requested total.
        weights = [rng.lognormvariate(0, 0.9) for _ in range(a.projects)]
        scale = a.files / sum(weights) * 0.93
        budgets = [max(20, int(w * scale)) for w in weights]
        groups = max(1, a.projects // 25)
        for i, budget in enumerate(budgets):
            g = "group-%02d" % (i % groups)
            if i < groups:
                t.mkdir(g)
                t.file(g + "/notes.txt", 100)
            r = rng.random()
            if r < 0.6:
                proj = "%s/p%04d" % (g, i)
            elif r < 0.9:
                sub = "%s/sub%d" % (g, i % 3)
                if sub not in t.entries:
                    t.mkdir(sub)
                proj = "%s/p%04d" % (sub, i)
            else:
                # A directory named target that is nobody's build output: searched, kept.
                other = "%s/scratch%d" % (g, i % 4)
                if other not in t.entries:
                    t.mkdir(other)
                    t.mkdir(other + "/target")
                    t.file(other + "/target/keep.txt", 10)
                proj = "%s/target/p%04d" % (other, i)
            self.project(proj, budget)
            if rng.random() < 0.02:
                # A project whose target is a link: the link and its destination stay.
                shared = "%s/shared-out-%04d" % (g, i)
                t.mkdir(shared)
                t.file(shared + "/keep.bin", 1000)
                lp = "%s/linked%04d" % (g, i)
                t.mkdir(lp)
                self.manifest(lp)
                self.sources(lp)
                t.symlink(lp + "/target", "../shared-out-%04d" % i)

    def write_meta(self):
        a, t = self.args, self.tree
        os.makedirs(a.meta, exist_ok=True)
        with open(os.path.join(a.meta, "targets.txt"), "w") as f:
            for rel in sorted(self.targets):
                f.write(rel + "\n")
        remaining = sorted(p for p in t.entries if p not in t.in_target)
        with open(os.path.join(a.meta, "expected.txt"), "w") as f:
            for rel in remaining:
                f.write("%s %s\n" % (t.entries[rel], rel))
        doomed_dirs = sum(1 for p in t.in_target if t.entries[p] == "d")
        doomed_other = len(t.in_target) - doomed_dirs
        walked = 1 + sum(1 for p in remaining if t.entries[p] == "d")
        # Entries per directory, over every directory of the tree.
        counts = {p: 0 for p, k in t.entries.items() if k == "d"}
        counts[""] = 0
        for p in t.entries:
            counts[os.path.dirname(p)] += 1
        per_dir = sorted(counts.values())

        def pct(q):
            return per_dir[min(len(per_dir) - 1, int(q * len(per_dir)))]

        stats = {
            "seed": a.seed,
            "entries": len(t.entries),
            "files": sum(1 for k in t.entries.values() if k != "d"),
            "dirs": sum(1 for k in t.entries.values() if k == "d") + 1,
            "targets": len(self.targets),
            "deleted_dirs": doomed_dirs,
            "deleted_files": doomed_other,
            "walked_dirs": len(counts) if self.walk_only else walked,
            "bytes": t.bytes,
            "entries_per_dir": {"median": pct(0.5), "p90": pct(0.9), "max": per_dir[-1]},
        }
        with open(os.path.join(a.meta, "stats.json"), "w") as f:
            json.dump(stats, f, indent=1)
        return stats


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("root", help="directory to create (must not exist)")
    p.add_argument("--meta", required=True, help="directory for targets.txt, expected.txt, stats.json")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--projects", type=int, default=300)
    p.add_argument("--files", type=int, default=300000, help="about this many files in all")
    p.add_argument("--walk-only", action="store_true", help="no manifests: nothing is deleted")
    args = p.parse_args()
    g = Generator(args)
    g.run()
    stats = g.write_meta()
    json.dump(stats, sys.stderr)
    sys.stderr.write("\n")


if __name__ == "__main__":
    main()

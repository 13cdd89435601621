#!/usr/bin/env python3
"""Two revisions' engines against libdeflate on the same archives, on this CPU, in turns.

    bench/ab_compare.py [--m32] [--pads 0,16,48] [--rounds 6] [--reps 7] [--cpu N]
                        --archives DIR REV_A REV_B [NAME ...]

Each revision is checked out in a scratch work tree under build-ab/ and its engine libraries
built there (with -m32: the build that ships, against Debian's 32-bit libdeflate). Then
bench/ab_main.cc of this tree is linked against each, once for every padding in --pads, so
that the engine's loops land at as many places in memory: on some CPUs a loop's speed moves
with where it lands by more than a change to it does. The programs take turns on one core
(--cpu, default the last), each run timing REPS decodes of one archive; the table shows the
range of the medians of libdeflate/engine over the placements, for each revision and archive.

DIR holds one-member archives, as `mx_bench --work DIR --keep` leaves them; NAME picks some
(text-1 for text-1.zip; default: every text-* and binaries-* archive). A revision is anything
git names (a commit, main, HEAD); the working tree's uncommitted changes are not seen. The
work trees stay for the next run; `rm -rf build-ab && git worktree prune` removes them.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ["libmx_unzip.a", "libmx_decompress.a", "libmx_unzip_io.a"]


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit("ab_compare: %s failed:\n%s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return r.stdout


def build_engine(rev, m32, scratch):
    sha = run(["git", "-C", ROOT, "rev-parse", "--short", rev]).strip()
    tree = os.path.join(scratch, sha)
    if not os.path.isdir(tree):
        run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, sha])
    out = "b32" if m32 else "b64"
    if m32:
        run(["bash", "-c", '. "$1/scripts/m32-lib.sh" && mx_m32_configure "$2" "$3"', "-",
             ROOT, tree, out])
    else:
        run(["cmake", "-S", tree, "-B", os.path.join(tree, out),
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    run(["cmake", "--build", os.path.join(tree, out), "-j", str(os.cpu_count()),
         "--target", "mx_unzip", "mx_decompress", "mx_unzip_io"])
    libdir = os.path.join(tree, out, "lib")
    return sha, tree, [os.path.join(libdir, lib) for lib in LIBS]


def link(sha, tree, libs, pad, m32, scratch):
    exe = os.path.join(scratch, "mx_ab-%s-%s-%d" % (sha, "m32" if m32 else "64", pad))
    flags = ["-m32"] if m32 else []
    peer = ["-L/usr/lib/i386-linux-gnu", "-l:libdeflate.so.0"] if m32 else ["-ldeflate"]
    run(["g++", "-O2", *flags, "-DMX_AB_PAD=%d" % pad, "-I" + tree, "-I" + ROOT,
         os.path.join(ROOT, "bench", "ab_main.cc"), os.path.join(ROOT, "bench", "corpus.cc"),
         "-o", exe, *libs, *peer])
    return exe


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--m32", action="store_true")
    ap.add_argument("--pads", default="0,16,48")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--archives", required=True)
    ap.add_argument("rev_a")
    ap.add_argument("rev_b")
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()
    names = a.names or sorted(f[:-4] for f in os.listdir(a.archives)
                              if re.match(r"(text|binaries)-\d\.zip$", f))
    pads = [int(p) for p in a.pads.split(",")]
    scratch = os.path.join(ROOT, "build-ab")
    os.makedirs(scratch, exist_ok=True)
    revs = []
    for rev in (a.rev_a, a.rev_b):
        sha, tree, libs = build_engine(rev, a.m32, scratch)
        revs.append((rev, [link(sha, tree, libs, p, a.m32, scratch) for p in pads]))
    ratios = {(rev, name, exe): [] for rev, exes in revs for name in names for exe in exes}
    runs = [(rev, exe) for rev, exes in revs for exe in exes]
    cpu = ""
    for r in range(a.rounds):
        for name in names:
            zip_path = os.path.join(a.archives, name + ".zip")
            # Alternate the order from round to round, so that no program always runs first.
            for rev, exe in runs if r % 2 == 0 else runs[::-1]:
                lines = run(["taskset", "-c", str(a.cpu), exe, zip_path, str(a.reps)]).splitlines()
                cpu = lines[0][len("CPU: "):]
                ratios[(rev, name, exe)].append(float(lines[-1].split()[-1]))
    print("## libdeflate/engine, %s build, placements %s, median of %d rounds of %d\n" %
          ("32-bit" if a.m32 else "64-bit", a.pads, a.rounds, a.reps))
    print("CPU: %s\n" % cpu)
    print("| archive | %s | %s |" % (a.rev_a, a.rev_b))
    print("|---|---|---|")
    for name in names:
        cells = []
        for rev, exes in revs:
            meds = [statistics.median(ratios[(rev, name, exe)]) for exe in exes]
            cells.append("%.2f–%.2f" % (min(meds), max(meds)))
        print("| %s | %s | %s |" % (name, cells[0], cells[1]))


if __name__ == "__main__":
    main()

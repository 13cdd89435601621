#!/usr/bin/env python3
"""The archive writer `mkset zip` against Python's zipfile (zlib) and bsdtar, on three trees.

    zip_bench.py --bin BINDIR --work DIR [--runs N] [--quick] [--cpu N]

Makes, under DIR/zip (kept between runs, remade when the generator changes), three trees:

  payload/   the files of the benchmark's 41-archive payload set: a setup script and 40 files of
             2.5 MB, generated text and this machine's executables and libraries in turn (10 MB
             in all with --quick)
  text/      32 MiB of generated text in files of 1 MiB (8 MiB with --quick)
  binaries/  32 MiB of this machine's executables and libraries in files of 1 MiB

and writes each as one archive with every contender, the contenders taking turns, median of N
runs (default 3): `mkset zip` at levels 6, 9, 10, 11 and 12 with one job, and at its default
level with every CPU; Python's zipfile at levels 6 and 9; `bsdtar --format zip`. The one-job
contenders run pinned to one core (--cpu, default the last one); the all-CPU run is not pinned.
Reported for each: seconds, the archive's size and its ratio to zlib level 9's, the time's ratio
to zlib level 9's, peak resident memory, and how fast the engine tests the archive (`mxunzip -t`,
decode and CRC, MB/s of member data; median of at least 7 runs). Printed as Markdown.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_bench  # noqa: E402  (the same generated text and machine binaries)

GENERATOR_VERSION = "1"
LEVELS = (6, 9, 10, 11, 12)
DEFAULT_LEVEL = 10
PY_ZIP = """
import os, sys, zipfile
out, level, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            z.write(p, os.path.relpath(p, root))
"""


def fail(message):
    sys.stderr.write("zip_bench: %s\n" % message)
    sys.exit(1)


def write_files(root, data, piece):
    os.makedirs(root)
    for i in range(0, len(data), piece):
        with open(os.path.join(root, "part%03d" % (i // piece)), "wb") as f:
            f.write(data[i:i + piece])


def prepare(work, quick):
    stamp = os.path.join(work, "stamp")
    want = "%s quick=%d" % (GENERATOR_VERSION, quick)
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    sys.stderr.write("zip_bench: generating the trees in %s\n" % work)
    total = (10 if quick else 100) * 1000 * 1000
    per = total // 40
    text = e2e_bench.generated_text(per * 20, 1)
    binaries = e2e_bench.machine_binaries(per * 20)
    if len(binaries) < per * 20:
        binaries += e2e_bench.generated_text(per * 20 - len(binaries), 2)
    payload = os.path.join(work, "payload")
    os.makedirs(payload)
    with open(os.path.join(payload, "setup"), "wb") as f:
        f.write(e2e_bench.SETUP_SCRIPT)
    os.chmod(os.path.join(payload, "setup"), 0o755)
    for i in range(40):
        src = text if i % 2 == 0 else binaries
        with open(os.path.join(payload, "data%02d.%s" % (i, "txt" if i % 2 == 0 else "bin")), "wb") as f:
            f.write(src[(i // 2) * per:(i // 2 + 1) * per])
    mib = (8 if quick else 32) << 20
    write_files(os.path.join(work, "text"), e2e_bench.generated_text(mib, 3), 1 << 20)
    write_files(os.path.join(work, "binaries"), e2e_bench.machine_binaries(mib), 1 << 20)
    with open(stamp, "w") as f:
        f.write(want)


def run_measured(argv):
    """Runs argv; returns (seconds, peak resident KiB). GNU time reports the memory: a child
    forked from this process would count the generator's data as its own."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zip_bench.%d.time" % os.getpid())
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + argv, stdout=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        fail("%s failed with status %d" % (" ".join(argv), r.returncode))
    with open(report) as f:
        peak = int(f.read().split()[-1])
    os.unlink(report)
    return t, peak


def tree_bytes(root):
    total = 0
    largest = 0
    for d, _, files in os.walk(root):
        for f in files:
            n = os.path.getsize(os.path.join(d, f))
            total += n
            largest = max(largest, n)
    return total, largest


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    work = os.path.abspath(os.path.join(args.work, "zip"))
    for tool in ("bsdtar", "taskset", "/usr/bin/time"):
        if shutil.which(tool) is None:
            fail("%s is missing (scripts/install-deps installs it)" % tool)
    prepare(work, args.quick)
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    mkset = os.path.join(bindir, "mkset")
    mxunzip = os.path.join(bindir, "mxunzip")
    pin = ["taskset", "-c", str(args.cpu)]
    cpus = len(os.sched_getaffinity(0))
    os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
    py_zip = os.path.join(out, "pyzip.py")
    with open(py_zip, "w") as f:
        f.write(PY_ZIP)

    print("## Archive writer: mkset zip against zlib (Python's zipfile) and bsdtar\n")
    print("%d CPUs; one-job contenders pinned to core %d; median of %d runs.\n" % (cpus, args.cpu, args.runs))
    goals = []
    for tree in ("payload", "text", "binaries"):
        root = os.path.join(work, tree)
        data, largest = tree_bytes(root)

        def archive(name):
            return os.path.join(out, "%s-%s.zip" % (tree, name))

        contenders = []
        for level in LEVELS:
            contenders.append(("mkset zip --level=%d --jobs=1" % level, "l%d" % level,
                               pin + [mkset, "zip", "--level=%d" % level, "--jobs=1", "-o",
                                      archive("l%d" % level), "-C", root, "."]))
        contenders.append(("mkset zip, all %d CPUs (level %d)" % (cpus, DEFAULT_LEVEL), "all",
                           [mkset, "zip", "-o", archive("all"), "-C", root, "."]))
        for level in (6, 9):
            contenders.append(("Python zipfile, zlib level %d" % level, "py%d" % level,
                               pin + [sys.executable, py_zip, archive("py%d" % level), str(level), root]))
        contenders.append(("bsdtar --format zip", "bsdtar",
                           pin + ["bsdtar", "--format", "zip", "-cf", archive("bsdtar"), "-C", root, "."]))
        times = {key: [] for _, key, _ in contenders}
        rss = {key: 0 for _, key, _ in contenders}
        for _ in range(args.runs):
            for _, key, argv in contenders:
                if os.path.exists(archive(key)):
                    os.unlink(archive(key))
                t, peak = run_measured(argv)
                times[key].append(t)
                rss[key] = max(rss[key], peak)
        secs = {k: statistics.median(v) for k, v in times.items()}
        sizes = {key: os.path.getsize(archive(key)) for _, key, _ in contenders}
        if open(archive("all"), "rb").read() != open(archive("l%d" % DEFAULT_LEVEL), "rb").read():
            fail("%s: the all-CPU archive differs from the one-job one" % tree)
        # Testing is quick: more runs, the archives taking turns.
        tests = {key: [] for _, key, _ in contenders}
        for _ in range(max(7, args.runs)):
            for _, key, _ in contenders:
                tests[key].append(run_measured(pin + [mxunzip, "-t", "-qq", archive(key)])[0])
        decode = {key: data / statistics.median(ts) / 1e6 for key, ts in tests.items()}

        print("### %s: %.1f MB in %d files, the largest %.1f MB\n" % (
            tree, data / 1e6, sum(len(f) for _, _, f in os.walk(root)), largest / 1e6))
        print("| writer | s | MB/s | size (MB) | size / zlib 9 | time / zlib 9 | peak RSS (MiB) | engine test (MB/s) |")
        print("|---|---|---|---|---|---|---|---|")
        for label, key, _ in contenders:
            print("| %s | %.2f | %.1f | %.3f | %.4f | %.2f | %.1f | %.0f |" % (
                label, secs[key], data / secs[key] / 1e6, sizes[key] / 1e6,
                sizes[key] / sizes["py9"], secs[key] / secs["py9"], rss[key] / 1024, decode[key]))
        print()
        key = "l%d" % DEFAULT_LEVEL
        goals.append((tree, sizes[key] / sizes["py9"], secs[key] / secs["py9"], secs[key] / secs["all"],
                      rss["all"] / 1024, (3 * largest + (256 << 20)) / (1 << 20),
                      decode["l12"] / decode["py9"]))

    need = min(4, cpus / 2)
    print("### Goals (default level %d)\n" % DEFAULT_LEVEL)
    print("| tree | size / zlib 9 (<= 0.975) | jobs=1 time / zlib 9 (<= 1.1) | "
          "all CPUs speed-up (>= %.1f) | peak RSS, all CPUs (MiB) | bound: 3x largest + 256 MiB | "
          "engine test, level 12 / zlib 9 (>= 1.0) |" % need)
    print("|---|---|---|---|---|---|---|")
    for tree, size, t, speedup, peak, bound, dec in goals:
        print("| %s | %.4f | %.2f | %.1f | %.1f | %.0f | %.2f |" % (tree, size, t, speedup, peak, bound, dec))
    print()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""End-to-end timings of the built programs against bsdtar, on generated installation sets.

    e2e_bench.py --bin BINDIR --work DIR [--runs N] [--quick] [--mx-bench-output FILE]

Makes, under DIR (kept between runs, rebuilt when the generator changes):

  stage/    the staging sample: 41 one-file installer archives f0_001 ... f0_041 of about
            100 MB in all (generated text and this machine's binaries, deflated by Python's
            zipfile at level 6), the same files as one archive, and the set in container form
  mem/      sets of about 10 MB and 1 GB (one large member) for the peak memory while staging
  scale/    containers of 2,500, 5,000 and 10,000 members for -extract, and sets of 41 archives
            of which one holds 2,000, 4,000 or 8,000 members

and times them (medians of N runs after two warm-up runs, the contenders taking turns):

  - staging the container form with console progress (the start-up program with "-r:", whose
    staged setup program is a script that exits at once), against bsdtar extracting the same
    41 archives one process each, and all 41 files from one archive; both sides end with the
    output removed, as the start-up program removes its staging directory;
  - `mxunzip -t` on a one-member archive (decode and CRC check, nothing written);
  - peak resident memory of the start-up program while staging (GNU time's -v);
  - -extract of the large containers and staging of the many-member sets.

With --mx-bench-output, the summary table also takes the ratios of the benchmark program's
output. Everything is printed as Markdown.
"""
import argparse
import json
import os
import random
import shutil
import stat
import statistics
import subprocess
import sys
import time
import zipfile

GENERATOR_VERSION = "3"
FIXED_TIME = (2024, 1, 2, 3, 4, 6)
SETUP_SCRIPT = b"#!/bin/sh\nexit 0\n"


def fail(message):
    sys.stderr.write("e2e_bench: %s\n" % message)
    sys.exit(1)


# ---- data ----

def generated_text(size, seed):
    """Numbered lines of words from a fixed vocabulary: compresses like ordinary text."""
    rnd = random.Random(seed)
    syllables = [b"ka", b"lo", b"mi", b"ne", b"ru", b"sa", b"te", b"vo", b"zi", b"ba", b"do",
                 b"fu", b"ge", b"hi", b"ju", b"x", b"q", b"7", b"3", b"the", b"and", b"int"]
    words = [b"".join(rnd.choice(syllables) for _ in range(rnd.randint(1, 5)))
             for _ in range(4096)]
    # A block of lines repeated with a changing prefix: quick to make in quantity.
    block = bytearray()
    for line in range(1, 20000):
        block += b"%06d " % line
        block += b" ".join(words[int(rnd.random() ** 2 * 4096)] for _ in range(10)) + b"\n"
    out = bytearray()
    copy = 0
    while len(out) < size:
        out += b"part %06d of the generated text\n" % copy
        out += block
        copy += 1
    return bytes(out[:size])


def machine_binaries(size):
    """Whole ELF files of this machine, in name order, until `size` bytes (or fewer)."""
    out = bytearray()
    seen = set()
    for d in ["/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/sbin"]:
        try:
            names = sorted(os.listdir(d))
        except OSError:
            continue
        for n in names:
            if len(out) >= size:
                return bytes(out[:size])
            p = os.path.join(d, n)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode) or st.st_size < 4096 or st.st_size > 32 << 20:
                continue
            if (st.st_dev, st.st_ino) in seen:
                continue
            seen.add((st.st_dev, st.st_ino))
            try:
                with open(p, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if data[:4] == b"\x7fELF":
                out += data
    return bytes(out[:size])


def zip_info(name, mode):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = (stat.S_IFREG | mode) << 16
    return info


def write_zip(path, members, level=6):
    """members: (name, bytes, mode) tuples."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, mode in members:
            z.writestr(zip_info(name, mode), data, compresslevel=level)


def write_big_zip(path, name, size, level=1):
    """One member of `size` bytes of text, streamed so that memory stays small."""
    chunk = generated_text(8 << 20, 7)
    info = zip_info(name, 0o644)
    info.file_size = size  # known in advance, so no 64-bit extension is written
    try:
        info.compress_level = level
    except AttributeError:
        info._compresslevel = level  # its name before Python 3.13
    with zipfile.ZipFile(path, "w") as z:
        with z.open(info, "w") as out:
            done = 0
            n = 0
            while done < size:
                piece = (b"big part %08d\n" % n + chunk)[:size - done]
                out.write(piece)
                done += len(piece)
                n += 1


def make_set(bindir, root, archives):
    """A set in container form: `archives` maps installer archive names to member lists; f0_001
    always holds the staged setup program. Returns the container's path."""
    loose = os.path.join(root, "loose")
    os.makedirs(loose)
    for name, members in sorted(archives.items()):
        write_zip(os.path.join(loose, name), members)
    shutil.copyfile(os.path.join(bindir, "setup"), os.path.join(loose, "setup"))
    os.chmod(os.path.join(loose, "setup"), 0o775)
    container = os.path.join(root, "setup")
    run([os.path.join(bindir, "mkset"), "build", "-o", container, loose])
    return container


def prepare(bindir, work, quick):
    stamp = os.path.join(work, "stamp")
    want = "%s quick=%d setup=%d" % (GENERATOR_VERSION, quick,
                                    os.path.getsize(os.path.join(bindir, "setup")))
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    sys.stderr.write("e2e_bench: generating the sample sets in %s\n" % work)

    # The staging sample: 40 data archives of about 2.5 MB, text and binaries in turn.
    total = (10 if quick else 100) * 1000 * 1000
    per = total // 40
    text = generated_text(per * 20, 1)
    binaries = machine_binaries(per * 20)
    if len(binaries) < per * 20:
        binaries += generated_text(per * 20 - len(binaries), 2)
    stage = os.path.join(work, "stage")
    archives = {"f0_001": [("setup", SETUP_SCRIPT, 0o755)]}
    files = [("setup", SETUP_SCRIPT, 0o755)]
    for i in range(40):
        src = text if i % 2 == 0 else binaries
        data = src[(i // 2) * per:(i // 2 + 1) * per]
        name = "data%02d.%s" % (i, "txt" if i % 2 == 0 else "bin")
        archives["f0_%03d" % (i + 2)] = [(name, data, 0o644)]
        files.append((name, data, 0o644))
    make_set(bindir, stage, archives)
    write_zip(os.path.join(stage, "all.zip"), files)
    # One large member on its own, for `mxunzip -t`.
    write_zip(os.path.join(stage, "one.zip"), [("one.txt", text[:per * 8], 0o644)])

    # Peak memory: about 10 MB in one member, and 1 GB (or 100 MB when quick) in one member.
    mem = os.path.join(work, "mem")
    small = os.path.join(mem, "10MB")
    make_set(bindir, small, {"f0_001": [("setup", SETUP_SCRIPT, 0o755)],
                             "f0_002": [("data.txt", text[:10 * 1000 * 1000], 0o644)]})
    big = os.path.join(mem, "100MB" if quick else "1GB")
    os.makedirs(os.path.join(big, "loose"))
    write_zip(os.path.join(big, "loose", "f0_001"), [("setup", SETUP_SCRIPT, 0o755)])
    write_big_zip(os.path.join(big, "loose", "f0_002"), "big.txt",
                  (100 if quick else 1000) * 1000 * 1000)
    shutil.copyfile(os.path.join(bindir, "setup"), os.path.join(big, "loose", "setup"))
    os.chmod(os.path.join(big, "loose", "setup"), 0o775)
    run([os.path.join(bindir, "mkset"), "build", "-o", os.path.join(big, "setup"),
         os.path.join(big, "loose")])

    # Scale: containers of many small members, and sets with one many-member archive.
    scale = os.path.join(work, "scale")
    for n in (2500, 5000, 10000):
        d = os.path.join(scale, "extract%d" % n, "loose")
        os.makedirs(d)
        # The start-up program is a member too: n members in all.
        for i in range(n - 1):
            with open(os.path.join(d, "file%05d.dat" % i), "wb") as f:
                f.write(b"member %d\n" % i * 20)
        shutil.copyfile(os.path.join(bindir, "setup"), os.path.join(d, "setup"))
        os.chmod(os.path.join(d, "setup"), 0o775)
        # Containers for -extract only: no installer archive, which the packager's check of a
        # set to be run would refuse.
        run([os.path.join(bindir, "mkset"), "build", "--no-check", "-o",
             os.path.join(scale, "extract%d" % n, "setup"), d])
    for n in (2000, 4000, 8000):
        archives = {"f0_001": [("setup", SETUP_SCRIPT, 0o755)]}
        archives["f0_002"] = [("m%04d.txt" % i, b"line %d\n" % i * 50, 0o644) for i in range(n)]
        for i in range(3, 42):
            archives["f0_%03d" % i] = [("small%02d.txt" % i, b"small\n" * 100, 0o644)]
        make_set(bindir, os.path.join(scale, "stage%d" % n), archives)

    with open(stamp, "w") as f:
        f.write(want)


# ---- measuring ----

def run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, **kw)
    if r.returncode != 0:
        fail("%s failed with status %d" % (" ".join(argv), r.returncode))


def timed(commands, runs, prepare_cmd=None):
    """Median wall-clock seconds of each shell command over `runs` runs, after two warm-up runs;
    `prepare_cmd` (one for all, or a list with one for each) runs untimed before each run.
    The commands take turns (a, b, c, a, b, c, ...), so that a disturbance from elsewhere on
    the machine, or the write-back of an earlier run's files, falls on each of them alike."""
    times = [[] for _ in commands]
    for rep in range(runs + 2):
        for i, command in enumerate(commands):
            prepare = prepare_cmd[i] if isinstance(prepare_cmd, list) else prepare_cmd
            if prepare:
                subprocess.run(prepare, shell=True, check=True)
            t0 = time.perf_counter()
            r = subprocess.run(command, shell=True)
            t = time.perf_counter() - t0
            if r.returncode != 0:
                fail("%s failed with status %d" % (command, r.returncode))
            if rep >= 2:
                times[i].append(t)
    return [statistics.median(t) for t in times]


def q(path):
    return "'" + path.replace("'", "'\\''") + "'"


def stage_command(container, tmp):
    # The program is run by its own name from its directory; stdin is empty, so no question
    # of the system checks can wait for an answer.
    d, name = os.path.split(container)
    return "cd %s && TMP=%s ./%s -r: </dev/null >/dev/null" % (q(d), q(tmp), name)


def peak_rss_kib(command):
    r = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", command], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        fail("%s failed:\n%s" % (command, r.stderr))
    for line in r.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    fail("no peak memory figure from /usr/bin/time")


def parse_mx_bench(path):
    """Rows of the benchmark program's tables: {(table, first cells): cells}."""
    rows = {}
    table = None
    with open(path) as f:
        for line in f:
            if line.startswith("## "):
                table = line[3:].split(":")[0]
            elif line.startswith("| ") and not line.startswith("|---"):
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                rows.setdefault(table, []).append(cells)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--quick", action="store_true", help="10 MB and 100 MB sets instead")
    ap.add_argument("--mx-bench-output")
    args = ap.parse_args()
    bindir = os.path.abspath(args.bin)
    work = os.path.abspath(args.work)
    for tool in ("bsdtar",):
        if shutil.which(tool) is None:
            fail("%s is missing (scripts/install-deps installs it)" % tool)
    if not os.path.exists("/usr/bin/time"):
        fail("/usr/bin/time is missing (scripts/install-deps installs it)")
    prepare(bindir, work, args.quick)
    scratch = os.path.join(work, "scratch")
    tmp = os.path.join(scratch, "tmp")
    out = os.path.join(scratch, "out")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(tmp)
    stage = os.path.join(work, "stage")
    runs = args.runs
    summary = []

    # Staging against bsdtar.
    archives = sorted(n for n in os.listdir(os.path.join(stage, "loose")) if n.startswith("f0_"))
    per_process = "mkdir %s && for a in %s; do bsdtar -xf %s/$a -C %s || exit 1; done; rm -rf %s" % (
        q(out), " ".join(archives), q(os.path.join(stage, "loose")), q(out), q(out))
    one_archive = "mkdir %s && bsdtar -xf %s -C %s && rm -rf %s" % (
        q(out), q(os.path.join(stage, "all.zip")), q(out), q(out))
    t_stage, t_bsd41, t_bsd1 = timed(
        [stage_command(os.path.join(stage, "setup"), tmp), per_process, one_archive], runs,
        prepare_cmd="rm -rf %s" % q(out))
    if os.listdir(tmp):
        fail("staging left something behind in its temporary directory")
    size = sum(os.path.getsize(os.path.join(stage, "loose", a)) for a in archives)
    data = 0
    for a in archives:
        with zipfile.ZipFile(os.path.join(stage, "loose", a)) as z:
            data += sum(i.file_size for i in z.infolist())
    print("## Staging the 41-archive sample (%.1f MB of files in %.1f MB of archives), "
          "median of %d\n" % (data / 1e6, size / 1e6, runs))
    print("| work | s | ratio to staging |")
    print("|---|---|---|")
    print("| start-up program, container form, console progress | %.3f | 1.00 |" % t_stage)
    print("| bsdtar, one process per archive | %.3f | %.2f |" % (t_bsd41, t_bsd41 / t_stage))
    print("| bsdtar, all files in one archive | %.3f | %.2f |" % (t_bsd1, t_bsd1 / t_stage))
    print()
    summary.append(("Staging / bsdtar one process per archive (s)", t_stage / t_bsd41, "<= 1.0"))
    summary.append(("Staging / bsdtar one archive (s)", t_stage / t_bsd1, "<= 1.0"))

    # mxunzip -t against bsdtar -xOf (which decodes too and writes to /dev/null).
    one = os.path.join(stage, "one.zip")
    t_mx, t_bsdt = timed(["%s -t %s >/dev/null" % (q(os.path.join(bindir, "mxunzip")), q(one)),
                          "bsdtar -xOf %s >/dev/null" % q(one)], runs)
    with zipfile.ZipFile(one) as z:
        usize = z.infolist()[0].file_size
    print("## One member tested (%.1f MB), median of %d\n" % (usize / 1e6, runs))
    print("| work | s | MB/s |")
    print("|---|---|---|")
    print("| mxunzip -t | %.3f | %.0f |" % (t_mx, usize / 1e6 / t_mx))
    print("| bsdtar -xOf to /dev/null | %.3f | %.0f |" % (t_bsdt, usize / 1e6 / t_bsdt))
    print()

    # Peak memory while staging.
    print("## Peak resident memory while staging (GNU time -v)\n")
    print("| set | peak RSS, MiB |")
    print("|---|---|")
    peaks = []
    def archive_bytes(name):
        loose = os.path.join(work, "mem", name, "loose")
        return sum(os.path.getsize(os.path.join(loose, a)) for a in os.listdir(loose)
                   if a.startswith("f0_"))
    for name in sorted(os.listdir(os.path.join(work, "mem")), key=archive_bytes):
        kib = peak_rss_kib(stage_command(os.path.join(work, "mem", name, "setup"), tmp))
        peaks.append(kib)
        print("| %s of data (%.0f MB of archives) | %.1f |" % (name, archive_bytes(name) / 1e6,
                                                               kib / 1024))
    kib = peak_rss_kib(stage_command(os.path.join(stage, "setup"), tmp))
    peaks.append(kib)
    print("| the 41-archive sample | %.1f |" % (kib / 1024))
    print()
    summary.append(("Peak RSS while staging, largest (MiB)", max(peaks) / 1024, "< 8"))

    # Scale.
    scale = os.path.join(work, "scale")
    print("## Scale, median of %d\n" % runs)
    # Growth: the cost of the members added from one size to the next. Linear work costs the
    # same for each added thousand; work that scans per member would cost more each time.
    print("| work | members | s | ms per 1,000 added members |")
    print("|---|---|---|---|")

    def rows(label, sizes, times):
        marginal = []
        for i, (n, t) in enumerate(zip(sizes, times)):
            if i == 0:
                print("| %s | %d | %.3f | |" % (label, n, t))
                continue
            marginal.append((t - times[i - 1]) / (n - sizes[i - 1]) * 1e6)
            print("| %s | %d | %.3f | %.1f |" % (label, n, t, marginal[-1]))
        return marginal[-1] / marginal[0] if marginal[0] > 0 else float("nan")

    sizes = (2500, 5000, 10000)
    outs = [os.path.join(scratch, "out%d" % n) for n in sizes]
    times = timed(["%s -extract %s -r: </dev/null >/dev/null 2>&1" % (
                       q(os.path.join(scale, "extract%d" % n, "setup")), q(o))
                   for n, o in zip(sizes, outs)], runs,
                  prepare_cmd=["rm -rf %s && mkdir %s" % (q(o), q(o)) for o in outs])
    for n, o in zip(sizes, outs):
        if len(os.listdir(o)) != n:
            fail("-extract of %d members wrote %d files" % (n, len(os.listdir(o))))
    growth_extract = rows("-extract of a container", sizes, times)
    sizes = (2000, 4000, 8000)
    times = timed([stage_command(os.path.join(scale, "stage%d" % n, "setup"), tmp)
                   for n in sizes], runs)
    growth_stage = rows("staging, 41 archives, one of them with this many members", sizes, times)
    print()
    summary.append(("-extract: cost per added member, 5,000 to 10,000 / 2,500 to 5,000",
                    growth_extract, "about 1 (linear)"))
    summary.append(("Staging: cost per added member, 4,000 to 8,000 / 2,000 to 4,000",
                    growth_stage, "about 1 (linear)"))
    shutil.rmtree(scratch, ignore_errors=True)

    if args.mx_bench_output:
        rows = parse_mx_bench(args.mx_bench_output)
        inflate = rows.get("Inflate", [])
        for cells in inflate:
            if cells[0] == "all":
                summary.insert(0, ("Inflate, all corpora and levels: engine / zlib (MB/s)",
                                   float(cells[7]), ">= 1.0"))
                summary.insert(1, ("Inflate: engine / libdeflate (MB/s)", float(cells[8]),
                                   ">= 0.9"))
        # Stored blocks (the random corpus) are bound by the 2,048-byte reads, not the decoder.
        compressed = [float(c[8]) for c in inflate if c[0] in ("text", "binaries")]
        if compressed:
            summary.insert(2, ("Inflate: engine / libdeflate, lowest text or binaries corpus",
                               min(compressed), ">= 0.9"))
        for cells in rows.get("CRC-32", []):
            if cells[0] != "byte table":
                summary.insert(3, ("CRC-32: engine / zlib (MB/s)", float(cells[4]), ">= 1.0"))
        for cells in rows.get("Stored", []):
            if cells[0] != "MB":
                summary.append(("Stored member tested: engine / (memcpy + zlib crc32) (MB/s)",
                                float(cells[3]), "reported"))
        ex = [float(c[4]) for c in rows.get("Explode", []) if c[0] != "input"]
        if ex:
            summary.append(("Explode, slowest variant (MB/s)", min(ex), "reported"))

    print("## Summary\n")
    print("| goal | measured | target |")
    print("|---|---|---|")
    for name, value, target in summary:
        print("| %s | %.2f | %s |" % (name, value, target))


if __name__ == "__main__":
    main()

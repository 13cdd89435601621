#!/usr/bin/env python3
"""The 32-bit build beside the 64-bit one, from the two runs of the benchmark program.

    builds_compare.py MX_BENCH_64.md MX_BENCH_32.md

Prints, as Markdown, each inflate corpus and the many-member archive with the engine's MB/s in
both builds, the 32-bit engine against the 64-bit one, and each build against the libdeflate of
its own width (as the benchmark program measured them, in the same process).
"""
import sys


def tables(path):
    """{table name: [cells of each data row]} and the machine line of the run."""
    rows, table, machine = {}, None, ""
    with open(path) as f:
        for line in f:
            if line.startswith("## "):
                table = line[3:].split(":")[0]
            elif line.startswith("CPU: ") and not machine:
                machine = line.strip()
            elif line.startswith("| ") and not line.startswith("|---"):
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                rows.setdefault(table, []).append(cells)
    return rows, machine


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: builds_compare.py MX_BENCH_64.md MX_BENCH_32.md")
    wide, machine = tables(sys.argv[1])
    narrow, _ = tables(sys.argv[2])
    print("## The 32-bit build beside the 64-bit one: engine MB/s of output\n")
    print(machine.split(";")[0] + "\n")
    print("| corpus | level | 64-bit | 32-bit | 32-bit/64-bit | 64-bit/libdeflate-64 "
          "| 32-bit/libdeflate-32 |")
    print("|---|---|---|---|---|---|---|")
    # Inflate rows: corpus, level, MB, ratio, zlib, libdeflate, engine, ...; the many-member
    # row: members, MB, ratio, zlib, libdeflate, engine, ...
    # (The first row of each table is its heading.)
    pairs = [(w, n, w[0], w[1], 6) for w, n in zip(wide.get("Inflate", [])[1:],
                                                   narrow.get("Inflate", [])[1:])]
    pairs += [(w, n, "%s members" % w[0], "6", 5) for w, n in
              zip(wide.get("Many small members", [])[1:],
                  narrow.get("Many small members", [])[1:])]
    for w, n, name, level, col in pairs:
        if (w[0], w[1]) != (n[0], n[1]):
            sys.exit("builds_compare: the two runs have different corpora")
        e64, l64, e32, l32 = (float(w[col]), float(w[col - 1]), float(n[col]), float(n[col - 1]))
        print("| %s | %s | %.0f | %.0f | %.2f | %.2f | %.2f |"
              % (name, level, e64, e32, e32 / e64, e64 / l64, e32 / l32))
    print()


main()

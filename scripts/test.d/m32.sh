#!/usr/bin/env bash
# The 32-bit build: the whole tree compiled with -m32 (the product's target is 32-bit Linux) and
# its unit tests run, so that a width assumption (a long for a 32-bit file field, a pointer-sized
# count) fails here (scripts/m32-lib.sh: GoogleTest for i386 and Debian's 32-bit libraries). The
# X11 unit tests run against the caller's X server, or a private Xvfb when DISPLAY is not set.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
jobs=$(nproc)
out=build-m32
. scripts/m32-lib.sh

# Everything but the benchmarks (they time against 64-bit peers; scripts/bench makes its own
# 32-bit run) and the fuzzers (clang's 32-bit fuzzing runtime is not packaged).
mx_m32_configure "$root" "$out" -DMX_BENCH=OFF
cmake --build "$out" -j "$jobs"

# A 64-bit object slipping in would have failed the link already; check the programs' class too.
for exe in setup mxunzip mkset; do
  if [ -e "$out/bin/$exe" ] && ! od -An -tx1 -j4 -N1 "$out/bin/$exe" | grep -q 01; then
    echo "m32: $out/bin/$exe is not a 32-bit program" >&2
    exit 1
  fi
done

stop_x=""
if [ -z "${DISPLAY:-}" ]; then
  . scripts/xvfb-lib.sh
  mx_start_xvfb
  stop_x=mx_stop_xvfb
  trap mx_stop_xvfb EXIT
fi
echo "== 32-bit unit and X11 tests (DISPLAY=$DISPLAY)"
(cd "$out" && ctest --output-on-failure -j "$jobs" -L 'unit|x11' --timeout 600)
$stop_x

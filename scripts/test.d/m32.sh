#!/usr/bin/env bash
# The 32-bit build: the whole tree compiled with -m32 (the product's target is 32-bit Linux) and
# its unit tests run, so that a width assumption (a long for a 32-bit file field, a pointer-sized
# count) fails here. GoogleTest is compiled for i386 from the sources Debian ships; zlib and libX11
# come from Debian's 32-bit packages (lib32z1-dev, libx11-dev:i386). The X11 unit tests run against
# the caller's X server, or a private Xvfb when DISPLAY is not set.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
jobs=$(nproc)
out=build-m32
gtest_src=/usr/src/googletest
x11_lib=/usr/lib/i386-linux-gnu/libX11.so
z_lib=/usr/lib32/libz.so
for need in "$gtest_src/CMakeLists.txt" "$x11_lib" "$z_lib"; do
  if [ ! -e "$need" ]; then
    echo "m32: $need is missing; run scripts/install-deps" >&2
    exit 1
  fi
done

if [ ! -e "$out/gtest/lib/libgtest.a" ]; then
  echo "m32: building GoogleTest for i386"
  cmake -S "$gtest_src" -B "$out/gtest-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_INSTALL_PREFIX="$root/$out/gtest" \
    -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$out/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$out/gtest-build" >/dev/null
fi

# Everything but the benchmarks (they time against 64-bit peers) and the fuzzers (clang's 32-bit
# fuzzing runtime is not packaged).
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
  -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 \
  -DCMAKE_PREFIX_PATH="$root/$out/gtest" -DGTest_DIR="$root/$out/gtest/lib/cmake/GTest" \
  -DZLIB_LIBRARY="$z_lib" -DZLIB_INCLUDE_DIR=/usr/include \
  -DX11_X11_LIB="$x11_lib" \
  -DMX_BENCH=OFF \
  >/dev/null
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

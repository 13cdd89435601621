# Sourced by the scripts that build the tree with -m32 (the product's 32-bit target): GoogleTest
# compiled for i386 from the sources Debian ships, and the configure step with Debian's 32-bit
# zlib, libX11 and libdeflate (lib32z1-dev, libx11-dev:i386, libdeflate-dev:i386).
#
#   mx_m32_configure ROOT OUT [CMAKE ARGS...]   configures OUT (relative to ROOT) for -m32

mx_m32_configure() {
  local root=$1 out=$2
  shift 2
  local gtest_src=/usr/src/googletest
  local x11_lib=/usr/lib/i386-linux-gnu/libX11.so
  local z_lib=/usr/lib32/libz.so
  local need
  for need in "$gtest_src/CMakeLists.txt" "$x11_lib" "$z_lib"; do
    if [ ! -e "$need" ]; then
      echo "m32: $need is missing; run scripts/install-deps" >&2
      return 1
    fi
  done
  if [ ! -e "$root/$out/gtest/lib/libgtest.a" ]; then
    echo "m32: building GoogleTest for i386"
    cmake -S "$gtest_src" -B "$root/$out/gtest-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
      -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_INSTALL_PREFIX="$root/$out/gtest" \
      -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$root/$out/gtest-build" -j "$(nproc)" >/dev/null
    cmake --install "$root/$out/gtest-build" >/dev/null
  fi
  cmake -S "$root" -B "$root/$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
    -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 \
    -DCMAKE_PREFIX_PATH="$root/$out/gtest" -DGTest_DIR="$root/$out/gtest/lib/cmake/GTest" \
    -DZLIB_LIBRARY="$z_lib" -DZLIB_INCLUDE_DIR=/usr/include \
    -DX11_X11_LIB="$x11_lib" \
    -DLIBDEFLATE_LIBRARY=/usr/lib/i386-linux-gnu/libdeflate.so \
    "$@" >/dev/null
}

#!/usr/bin/env bash
# The Debian package: cpack makes it from build/, dpkg unpacks it into a scratch root, and the
# tools installed there build, check and list a set of their own, the packaged start-up program
# installs from it, and a C program links the packaged engine through its pkg-config file.
set -euo pipefail
root=$1
build=${MX_BUILD_DIR:-$root/build}  # scripts/test builds build/
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package.sh: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = mxsetup ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on the C library"
dpkg -x "$deb" "$scratch/root"
usr=$scratch/root/usr
for f in bin/mkset bin/mxunzip lib/mxsetup/setup include/mxunzip.h \
         share/man/man1/mkset.1 share/man/man1/mxunzip.1 share/man/man1/setup.1; do
  [ -f "$usr/$f" ] || fail "$f is not in the package"
done
"$usr/bin/mkset" --version | grep -Eqx 'mkset \(mxsetup\) [0-9]+\.[0-9]+\.[0-9]+' || fail "mkset --version"
"$usr/bin/mxunzip" --version | grep -Eqx 'mxunzip \(mxsetup\) [0-9]+\.[0-9]+\.[0-9]+' || fail "mxunzip --version"

# A set of one's own: a setup program (a shell script here) and one product file, with no
# start-up program in it, so that mkset takes the packaged one.
loose=$scratch/loose
mkdir "$loose"
python3 - "$loose" <<'PY'
import stat, sys, zipfile
def archive(path, name, data, mode):
    info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = (stat.S_IFREG | mode) << 16
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(info, data)
d = sys.argv[1]
archive(d + "/f0_001", "setup", "#!/bin/sh\necho packaged setup program ran\nexit 3\n", 0o755)
archive(d + "/f_0001", "hello.txt", "hello, world\n", 0o644)
open(d + "/setup.ins", "w").write("[Files]\nf_0001=hello.txt\n")
PY
"$usr/bin/mkset" build -o "$scratch/setup" "$loose"
out=$("$usr/bin/mkset" check "$scratch/setup") || fail "mkset check: $out"
echo "$out"
"$usr/bin/mkset" check "$loose" >/dev/null && fail "a loose set without its start-up program passed the check"
[ "$("$usr/bin/mxunzip" -l "$loose/f_0001")" = "$(printf '13\thello.txt')" ] || fail "mxunzip -l"

# The set runs: the packaged start-up program stages the setup program and ends with its status.
status=0
ran=$(cd "$scratch" && TMP=$scratch LD_LIBRARY_PATH=. ./setup -rsp1 </dev/null 2>&1) || status=$?
[ "$status" = 3 ] || fail "the set's run ended with $status: $ran"
echo "$ran" | grep -q "packaged setup program ran" || fail "the setup program did not run: $ran"
[ -z "$(ls -d "$scratch"/mx*.tmp 2>/dev/null)" ] || fail "a staging directory was left behind"

# The engine from C, through the packaged pkg-config file.
pc=$(find "$usr" -name mxunzip.pc)
cat > "$scratch/crc.c" <<'C'
#include <stdio.h>
#include <mxunzip.h>
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int crc = getCRC32(argv[1]);
  printf("\n%08x\n", (unsigned)crc);
  return crc == 0;
}
C
cc -Wall -Werror -o "$scratch/crc" "$scratch/crc.c" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs mxunzip)
want=$(python3 -c 'import zlib; print("%08x" % zlib.crc32(b"hello, world\n"))')
[ "$("$scratch/crc" "$loose/f_0001" | tail -1)" = "$want" ] || fail "the engine linked from C"
echo "package.sh: $(basename "$deb") installs and works"

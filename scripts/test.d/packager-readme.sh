#!/usr/bin/env bash
# The README's worked example for packagers, run as a reader would paste it: the tools installed
# from build/ into a scratch prefix and put on PATH, a scratch HOME, no display.
set -euo pipefail
root=$1
build=${MX_BUILD_DIR:-$root/build}  # scripts/test builds build/
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
awk '/^### A worked example/ {found = 1}
     found && /^```sh/ {inside = 1; next}
     inside && /^```/ {exit}
     inside' "$root/README.md" > "$scratch/example.sh"
[ -s "$scratch/example.sh" ] || { echo "packager-readme.sh: no worked example in README.md" >&2; exit 1; }
# The example names build/; a different build directory stands in for it.
sed -i "s|\\\$src/build/|$build/|g" "$scratch/example.sh"
mkdir "$scratch/home"
log=$scratch/example.log
if ! (cd "$root" && env -u DISPLAY HOME="$scratch/home" TMPDIR="$scratch" PATH="$scratch/prefix/bin:$PATH" \
        bash -euo pipefail "$scratch/example.sh") >"$log" 2>&1; then
  cat "$log"
  echo "packager-readme.sh: the README's worked example failed" >&2
  exit 1
fi
grep -q '^dist/setup: no problems found' "$log"
grep -q '^extracted: no problems found' "$log"
grep -q '^volumes/setup-000.bin: no problems found' "$log"
grep -q 'Hello from my product.' "$log"
grep -q '^[0-9]*	README$' "$log"
grep -q '^No errors detected in loose/f_0001 for the 1 file tested\.$' "$log"
echo "packager-readme.sh: the README's worked example runs"

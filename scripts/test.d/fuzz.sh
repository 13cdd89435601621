#!/usr/bin/env bash
# The CI fuzz step: every libFuzzer harness for 10 seconds, starting from its seed corpus (which
# holds the reproducers of faults found so far). Fails on any crash, leak, hang or sanitizer
# report. Longer runs: scripts/fuzz SECONDS.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
exec scripts/fuzz "${MX_CI_FUZZ_SECONDS:-10}"

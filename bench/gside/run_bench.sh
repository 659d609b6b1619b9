#!/usr/bin/env bash
# Runs gside_bench from the release tree and, when Rscript is installed, the R peers' fits on
# the same simulated data. Usage: bench/gside/run_bench.sh [build folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/bench/gside_bench" "$out"
if command -v Rscript >/dev/null 2>&1; then
  Rscript "$top/bench/gside/peer_fits.R" "$out"
fi

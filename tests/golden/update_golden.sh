#!/usr/bin/env bash
# Rewrites the golden listing and JSON of examples/sleepstudy.qor from a built runner (default
# build/bin/qor); the JSON is indented so that its changes read line by line. Check the new
# numbers against tests/peers/expected before committing: the golden test does so as well.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runner=${1:-$top/build/bin/qor}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
QOR_TEST_FIXED_CLOCK=0 "$runner" run "$top/examples/sleepstudy.qor" --data "$top/examples/data" \
  --json "$json" > "$top/tests/golden/sleepstudy.lst"
python3 -m json.tool --indent 1 "$json" > "$top/tests/golden/sleepstudy.json"

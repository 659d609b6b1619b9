#!/usr/bin/env bash
# Rewrites the golden listings and JSON of examples/sleepstudy.qor and tests/golden/details.qor
# from a built runner (default build/bin/qor); the JSON is indented so that its changes read line
# by line. Check the new numbers against tests/peers/expected and tests/golden/details_reference.json
# before committing: the golden tests do so as well.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runner=${1:-$top/build/bin/qor}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
QOR_TEST_FIXED_CLOCK=0 "$runner" run "$top/examples/sleepstudy.qor" --data "$top/examples/data" \
  --json "$json" > "$top/tests/golden/sleepstudy.lst"
python3 -m json.tool --indent 1 "$json" > "$top/tests/golden/sleepstudy.json"
QOR_TEST_FIXED_CLOCK=0 "$runner" run "$top/tests/golden/details.qor" --data "$top/tests/golden/data" \
  --json "$json" > "$top/tests/golden/details.lst" 2>/dev/null
python3 -m json.tool --indent 1 "$json" > "$top/tests/golden/details.json"

#!/usr/bin/env bash
# Runs gside_bench from the release tree, then whole fits of the same simulated data through
# the runner (random intercept and slope TYPE=UN; REPEATED AR(1) of y on x) with their
# criterion and estimates, and, when Rscript is installed, the R peers' fits of the same models. Usage: bench/gside/run_bench.sh [build]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/bench/gside_bench" "$out"
cat > "$out/un.qor" <<'PROGRAM'
proc tovarin data=gside_un;
  class subject;
  model y = x;
  random intercept x / subject=subject type=un;
  nloptions gconv=1e-12;
run;
PROGRAM
cat > "$out/ar1.qor" <<'PROGRAM'
proc tovarin data=gside_ar1;
  class subject time;
  model y = x;
  repeated time / subject=subject type=ar(1);
  nloptions gconv=1e-12;
run;
PROGRAM
for program in un ar1; do
  start=$(date +%s.%N)
  "$build/bin/qor" run "$out/$program.qor" --data "$out" --json "$out/$program.json" >/dev/null 2>&1 ||
    echo "qor $program fit failed"
  end=$(date +%s.%N)
  echo "qor $program fit: $(echo "$end - $start" | bc) s, $(python3 - "$out/$program.json" <<'SUMMARY'
import json, sys
doc = json.load(open(sys.argv[1]))
items = [i for s in doc["steps"] for g in s["groups"] for i in g["items"]]
fit = {i["name"]: i["rows"] for i in items if i.get("name") in ("FitStatistics", "CovParms")}
print("-2 Res Log Likelihood %.6f;" % fit["FitStatistics"][0][1],
      ", ".join("%s %.6g" % (r[0], r[-1]) for r in fit["CovParms"]))
SUMMARY
)"
done
if command -v Rscript >/dev/null 2>&1; then
  Rscript "$top/bench/gside/peer_fits.R" "$out"
fi

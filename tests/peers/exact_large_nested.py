#!/usr/bin/env python3
"""Checks lme4's numbers in tests/peers/large_nested.json against the REML criterion computed
in 60-digit decimal arithmetic from the data (standard library only; about a minute of CPU for
both data sets, not part of the test suite):

    python3 tests/peers/exact_large_nested.py [DATA_DIR]     (default build/bench-data)

V of one herd h is s2 I + va J + vb blockdiag(J over its animals). With the animals' record
counts n_k, w_k = 1 / (s2 + n_k vb) and D_h = 1/va + sum_k n_k w_k, two Woodbury steps give
  u'V^-1 v = (u'v - sum_k vb w_k S_k(u) S_k(v)) / s2 - sum_h T_h(u) T_h(v) / D_h,
S_k the animal's sums, T_h(u) = sum_k w_k S_k(u), and
  log|V| = sum_k ((n_k - 1) log s2 + log(s2 + n_k vb)) + sum_h log(va D_h).
X holds the 55 non-aliased 0/1 columns (last levels aliased) and x; the criterion is
(n - 55) log(2 pi) + log|V| + log|X'V^-1 X| + y'V^-1 y - g'(X'V^-1 X)^-1 g, g = X'V^-1 y.
The data values are the doubles the CSV text rounds to, taken exactly.
"""
import csv
import json
import os
import sys
from decimal import Decimal, getcontext

getcontext().prec = 60
PI = Decimal("3.14159265358979323846264338327950288419716939937510582097494")
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
P, Y = 55, 55   # fixed columns; the response's index in the cross products


def columns(f2, f5, f49):
    """Indices of the record's 0/1 columns: intercept, f2 (S0), f5 (T0-T3), f49 (U00-U47)."""
    c = [0]
    if f2 == "S0":
        c.append(1)
    if int(f5[1:]) < 4:
        c.append(2 + int(f5[1:]))
    if int(f49[1:]) < 48:
        c.append(6 + int(f49[1:]))
    return c


def sums(path):
    """X'X and X'y with y'y (as a 56 x 56 matrix), and each animal's herd and column sums."""
    cells, animals = {}, {}
    with open(path) as f:
        rows = csv.reader(f)
        next(rows)
        for a, b, f2, f5, f49, xs, ys in rows:
            x, y = Decimal(float(xs)), Decimal(float(ys))
            c = cells.setdefault((f2, f5, f49), [0, Decimal(0), Decimal(0), Decimal(0), Decimal(0), Decimal(0)])
            c[0] += 1; c[1] += x; c[2] += x * x; c[3] += y; c[4] += x * y; c[5] += y * y
            s = animals.setdefault((a, b), {})
            for i in columns(f2, f5, f49):
                s[i] = s.get(i, 0) + 1
            s[P - 1] = s.get(P - 1, Decimal(0)) + x
            s[Y] = s.get(Y, Decimal(0)) + y
    m = [[Decimal(0)] * (P + 1) for _ in range(P + 1)]
    for (f2, f5, f49), (n, sx, sxx, sy, sxy, syy) in cells.items():
        c = columns(f2, f5, f49)
        for i in c:
            for j in c:
                m[i][j] += n
            m[i][P - 1] += sx; m[P - 1][i] += sx; m[i][Y] += sy; m[Y][i] += sy
        m[P - 1][P - 1] += sxx; m[P - 1][Y] += sxy; m[Y][P - 1] += sxy; m[Y][Y] += syy
    return m, sum(c[0] for c in cells.values()), animals


def criterion(m, n, animals, va, vb, s2):
    q = [[v / s2 for v in row] for row in m]
    herds, log_v = {}, Decimal(0)
    for (a, _), s in animals.items():
        nk = s[0]
        w = 1 / (s2 + nk * vb)
        items = [(i, Decimal(v)) for i, v in s.items()]
        for i, si in items:
            ci, row = vb * w * si / s2, q[i]
            for j, sj in items:
                row[j] -= ci * sj
        h = herds.setdefault(a, [1 / va, {}])
        h[0] += nk * w
        for i, si in items:
            h[1][i] = h[1].get(i, Decimal(0)) + w * si
        log_v += (nk - 1) * s2.ln() + (s2 + nk * vb).ln()
    for d, t in herds.values():
        items = list(t.items())
        for i, ti in items:
            for j, tj in items:
                q[i][j] -= ti * tj / d
        log_v += (va * d).ln()
    low, log_a, z = [[Decimal(0)] * P for _ in range(P)], Decimal(0), []
    for j in range(P):
        pivot = q[j][j] - sum(low[j][k] * low[j][k] for k in range(j))
        low[j][j] = pivot.sqrt()
        log_a += pivot.ln()
        for i in range(j + 1, P):
            low[i][j] = (q[i][j] - sum(low[i][k] * low[j][k] for k in range(j))) / low[j][j]
    for i in range(P):
        z.append((q[i][Y] - sum(low[i][k] * z[k] for k in range(i))) / low[i][i])
    return (n - P) * (2 * PI).ln() + log_v + log_a + q[Y][Y] - sum(v * v for v in z)


def main(argv):
    data_dir = argv[0] if argv else os.path.join(TOP, "build", "bench-data")
    with open(os.path.join(TOP, "tests", "peers", "large_nested.json")) as f:
        reference = json.load(f)
    for ref in reference["data_sets"]:
        m, n, animals = sums(os.path.join(data_dir, ref["data_set"] + ".csv"))
        if n != ref["records"]:
            print(f"{ref['data_set']}: {n} records, lme4 had {ref['records']}")
            return 1
        for k, point in enumerate(ref["points"]):
            va, vb, s2 = (Decimal(v) for v in point["cov_parms"])
            exact = criterion(m, n, animals, va, vb, s2)
            peer = Decimal(point["reml_criterion"])
            print(f"{ref['data_set']:18s} point {k + 1}  exact {exact:.20}  lme4 {point['reml_criterion']!r}  "
                  f"rel diff {float(abs(peer - exact) / exact):.1e}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

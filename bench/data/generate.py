#!/usr/bin/env python3
"""Writes the synthetic benchmark data sets as CSV files (seeded, deterministic).

    bench/data/generate.py OUT_DIR [--only NAME ...] [--scale F]

Each data set NAME goes to OUT_DIR/NAME.csv with a sidecar OUT_DIR/NAME.meta.json that
records its rows and level counts. Existing files are kept. --scale shrinks every data
set (records and levels) by the factor F for a quick trial; the default is 1.
Standard library only.
"""
import argparse
import json
import math
import os
import random
import sys


def fmt(v):
    return f"{v:.6g}"


def rows_by_10(rng, scale):
    n = int(1_000_000 * scale)
    yield "y,x1,x2,x3,x4,x5,x6,x7,x8,x9"
    for _ in range(n):
        x = [rng.random() for _ in range(9)]
        y = 1.0 + sum((k + 1) * 0.1 * v for k, v in enumerate(x)) + rng.gauss(0, 1)
        yield ",".join([fmt(y)] + [fmt(v) for v in x])


def class_levels(rng, scale):
    n = int(1_000_000 * scale)
    k1, k2, k3 = 10, max(2, int(1000 * scale)), max(2, int(100_000 * scale))
    yield "c10,c1k,c100k,y"
    for _ in range(n):
        a, b, c = rng.randrange(k1), rng.randrange(k2), rng.randrange(k3)
        yield f"L{a},M{b:04d},N{c:06d},{fmt(0.3 * a + rng.gauss(0, 1))}"


def random_intercept(rng, scale):
    n, groups = int(1_000_000 * scale), max(2, int(100_000 * scale))
    effects = [rng.gauss(0, 2) for _ in range(groups)]
    yield "g,x,y"
    for i in range(n):
        g = i % groups
        x = rng.random()
        yield f"G{g:06d},{fmt(x)},{fmt(10 + 0.5 * x + effects[g] + rng.gauss(0, 3))}"


def blup_levels(rng, scale, levels=1_000_000):
    """Three records on each level of one random effect (variances 4 and 9)."""
    groups = max(2, int(levels * scale))
    effects = [rng.gauss(0, 2) for _ in range(groups)]
    yield "g,x,y"
    for i in range(3 * groups):
        g = i % groups
        x = rng.random()
        yield f"L{g:07d},{fmt(x)},{fmt(20 + 0.5 * x + effects[g] + rng.gauss(0, 3))}"


def crossed(rng, scale, records=200_000, subjects=5000, items=500):
    n = int(records * scale)
    ns, ni = max(2, int(subjects * scale)), max(2, int(items * scale))
    su = [rng.gauss(0, 3) for _ in range(ns)]
    it = [rng.gauss(0, 2) for _ in range(ni)]
    yield "subj,item,cond,y"
    for _ in range(n):
        s, i = rng.randrange(ns), rng.randrange(ni)
        cond = "odd" if i % 2 else "even"
        yield f"S{s:05d},I{i:04d},{cond},{fmt(100 + su[s] + it[i] + (1.5 if i % 2 else 0) + rng.gauss(0, 4))}"


def nested(rng, scale):
    n = int(1_000_000 * scale)
    studs, sires = max(2, int(500 * scale)), max(4, int(50_000 * scale))
    stud_eff = [rng.gauss(0, 2) for _ in range(studs)]
    sire_eff = [rng.gauss(0, 1.5) for _ in range(sires)]
    yield "stud,sire,y"
    for _ in range(n):
        s = rng.randrange(sires)
        st = s % studs
        yield f"T{st:03d},R{s:05d},{fmt(50 + stud_eff[st] + sire_eff[s] + rng.gauss(0, 2.5))}"


def intercept_slope(rng, scale):
    subjects, times = max(2, int(10_000 * scale)), 10
    yield "subj,t,y"
    for s in range(subjects):
        a, b = rng.gauss(0, 5), rng.gauss(0, 1)
        for t in range(times):
            yield f"S{s:05d},{t},{fmt(250 + a + (10 + b) * t + rng.gauss(0, 8))}"


def repeated_ar1(rng, scale, subjects=20_000, times=5):
    subjects, rho = max(2, int(subjects * scale)), 0.6
    yield "subj,trt,time,y"
    for s in range(subjects):
        trt = "A" if s % 2 else "B"
        e = rng.gauss(0, 1)
        for t in range(1, times + 1):
            if t > 1:
                e = rho * e + math.sqrt(1 - rho * rho) * rng.gauss(0, 1)
            yield f"S{s:05d},{trt},{t},{fmt(10 + 0.4 * t + (0.8 if trt == 'B' else 0) + 2 * e)}"


def repeated_un4(rng, scale, subjects=50_000):
    """Four times per subject with unstructured residual covariances (variances 4, 5, 6, 7;
    correlations falling from 0.7 with the distance in time)."""
    subjects = max(2, int(subjects * scale))
    sd = [2.0, math.sqrt(5), math.sqrt(6), math.sqrt(7)]
    rho = [[1.0 if i == j else 0.7 / (1 + 0.3 * abs(i - j)) for j in range(4)] for i in range(4)]
    cov = [[rho[i][j] * sd[i] * sd[j] for j in range(4)] for i in range(4)]
    chol = [[0.0] * 4 for _ in range(4)]
    for i in range(4):
        for j in range(i + 1):
            v = cov[i][j] - sum(chol[i][k] * chol[j][k] for k in range(j))
            chol[i][j] = math.sqrt(v) if i == j else v / chol[j][j]
    yield "subj,trt,time,y"
    for s in range(subjects):
        trt = "A" if s % 2 else "B"
        z = [rng.gauss(0, 1) for _ in range(4)]
        for t in range(4):
            e = sum(chol[t][k] * z[k] for k in range(t + 1))
            yield f"S{s:06d},{trt},{t + 1},{fmt(10 + 0.4 * t + (0.8 if trt == 'B' else 0) + e)}"


def inst_eval(rng, scale):
    """The lecture evaluations that lme4 ships (73,421 records), written out by Rscript; never
    scaled. Absent when R or the package is not installed."""
    import subprocess
    import tempfile
    with tempfile.NamedTemporaryFile("r", suffix=".csv") as tmp:
        subprocess.run(["Rscript", "-e", "a <- commandArgs(TRUE); write.csv(lme4::InstEval, a[length(a)], "
                        "row.names = FALSE, quote = FALSE)", tmp.name], check=True)
        for line in open(tmp.name, encoding="ascii"):
            yield line.rstrip("\n")


def nested_fixed(rng, scale, records=1_000_000):
    """Animals b within herds a. Fixed CLASS effects of 2 levels (per animal), 5 (per herd)
    and 49 (per record), each with one aliased column beside the intercept, and a covariate."""
    n = int(records * scale)
    herds, per_herd = max(2, int(50 * scale)), max(2, int(100 * scale))
    herd_eff = [rng.gauss(0, 2) for _ in range(herds)]
    animal_eff = [rng.gauss(0, 1.5) for _ in range(herds * per_herd)]
    region = [h % 5 for h in range(herds)]
    sex = [rng.randrange(2) for _ in range(herds * per_herd)]
    f5_eff = [0.0, 0.5, -0.3, 1.0, 0.2]
    yield "a,b,f2,f5,f49,x,y"
    for _ in range(n):
        h, k = rng.randrange(herds), rng.randrange(per_herd)
        f2, f5, f49 = sex[h * per_herd + k], region[h], rng.randrange(49)
        x = rng.random()
        y = (20 + 0.8 * f2 + f5_eff[f5] + 0.02 * f49 + 1.5 * x + herd_eff[h] +
             animal_eff[h * per_herd + k] + rng.gauss(0, 3))
        yield f"H{h:03d},B{k:03d},S{f2},T{f5},U{f49:02d},{fmt(x)},{fmt(y)}"


def nested_fixed_100k(rng, scale):
    """The nested design of nested_fixed_1m (same levels) over 100,000 records."""
    return nested_fixed(rng, scale, records=100_000)


def small_100(rng, scale):
    """100 records of one random intercept with 10 levels: the start-up case (never scaled)."""
    effects = [rng.gauss(0, 2) for _ in range(10)]
    yield "g,x,y"
    for i in range(100):
        x = rng.random()
        yield f"G{i % 10:02d},{fmt(x)},{fmt(10 + 0.5 * x + effects[i % 10] + rng.gauss(0, 1))}"


def columns_100k(rng, scale):
    """12 records of 100,003 variables: g, x, y and 100,000 more (never scaled)."""
    yield "g,x,y," + ",".join(f"v{k}" for k in range(100_000))
    for i in range(12):
        x = rng.random()
        rest = ",".join(str((i * 7 + k) % 10) for k in range(100_000))
        yield f"G{i % 3},{fmt(x)},{fmt(10 + x + (i % 3) + rng.gauss(0, 1))}," + rest


def quoted_breaks(rng, scale):
    """48 records of g, x, y and a character column the models do not use, whose first value
    is quoted and holds 100,000 line breaks (never scaled)."""
    yield "g,x,y,note"
    for i in range(48):
        x = rng.random()
        note = '"' + "line\n" * 100_000 + '"' if i == 0 else "plain"
        yield f"G{i % 4},{fmt(x)},{fmt(10 + x + (i % 4) + rng.gauss(0, 1))},{note}"


def random_statements(rng, scale):
    """48 records of y and x with a (3 levels) and b (8 levels), each pair of levels twice
    (never scaled)."""
    yield "a,b,x,y"
    for i in range(48):
        x = rng.random()
        yield f"{i % 3},{i % 8},{fmt(x)},{fmt(5 + x + rng.gauss(0, 1))}"


def dense_columns(rng, scale, rows=2000, columns=1500):
    """Records of `columns` dense covariates x1, x2, ... (standard normal) and y: an intercept
    of 5, a coefficient drawn from N(0, 0.25) per covariate and a residual of variance 4 (the
    same data serve the covariates as fixed effects and as random coefficients of one
    variance); never scaled."""
    beta = [rng.gauss(0, 0.5) for _ in range(columns)]
    yield "y," + ",".join(f"x{k + 1}" for k in range(columns))
    for _ in range(rows):
        x = [rng.gauss(0, 1) for _ in range(columns)]
        y = 5 + sum(b * v for b, v in zip(beta, x)) + rng.gauss(0, 2)
        yield ",".join([fmt(y)] + [fmt(v) for v in x])


def by_groups(rng, scale, groups=100_000):
    """Three records in each of many BY groups g (sorted by g), a line in x within each."""
    count = max(2, int(groups * scale))
    yield "g,x,y"
    for g in range(count):
        level = rng.gauss(0, 2)
        for _ in range(3):
            x = rng.random()
            yield f"{g},{fmt(x)},{fmt(level + 0.5 * x + rng.gauss(0, 1))}"


# name: (generator, seed, rows at scale 1, level counts at scale 1)
DATA_SETS = {
    "rows_1m_by_10": (rows_by_10, 101, 1_000_000, {}),
    "class_levels_1m": (class_levels, 102, 1_000_000, {"c10": 10, "c1k": 1000, "c100k": 100_000}),
    "random_intercept_100k": (random_intercept, 103, 1_000_000, {"g": 100_000}),
    "crossed_5000x500": (crossed, 104, 200_000, {"subj": 5000, "item": 500}),
    "nested_sires_50k": (nested, 105, 1_000_000, {"stud": 500, "sire": 50_000}),
    "intercept_slope_10k": (intercept_slope, 106, 100_000, {"subj": 10_000}),
    "repeated_ar1_20k": (repeated_ar1, 107, 100_000, {"subj": 20_000, "time": 5}),
    "blup_levels_1m": (blup_levels, 108, 3_000_000, {"g": 1_000_000}),
    "nested_fixed_1m": (nested_fixed, 109, 1_000_000, {"a": 50, "b": 100}),
    "nested_fixed_100k": (nested_fixed_100k, 110, 100_000, {"a": 50, "b": 100}),
    "startup_100": (small_100, 111, 100, {"g": 10}),
    "columns_100k": (columns_100k, 112, 12, {"g": 3}),
    "quoted_breaks_100k": (quoted_breaks, 121, 48, {"g": 4}),
    "random_statements_48": (random_statements, 122, 48, {"a": 3, "b": 8}),
    "repeated_ar1_50k": (lambda rng, scale: repeated_ar1(rng, scale, 50_000, 10), 113, 500_000,
                         {"subj": 50_000, "time": 10}),
    "repeated_un4_50k": (repeated_un4, 114, 200_000, {"subj": 50_000, "time": 4}),
    "repeated_ar1_2m": (lambda rng, scale: repeated_ar1(rng, scale, 200_000, 10), 119, 2_000_000,
                        {"subj": 200_000, "time": 10}),
    "repeated_un4_2m": (lambda rng, scale: repeated_un4(rng, scale, 500_000), 120, 2_000_000,
                        {"subj": 500_000, "time": 4}),
    "inst_eval": (inst_eval, 115, 73_421, {"s": 2972, "d": 1128, "dept": 14}),
    "crossed_1m": (lambda rng, scale: crossed(rng, scale, 1_000_000, 25_000, 1000), 116, 1_000_000,
                   {"subj": 25_000, "item": 1000}),
    "crossed_5m": (lambda rng, scale: crossed(rng, scale, 5_000_000, 125_000, 1000), 117, 5_000_000,
                   {"subj": 125_000, "item": 1000}),
    "dense_2000x1500": (dense_columns, 123, 2000, {}),
    "blup_levels_10m": (lambda rng, scale: blup_levels(rng, scale, 10_000_000), 118, 30_000_000,
                        {"g": 10_000_000}),
    "by_groups_100k": (by_groups, 125, 300_000, {"g": 100_000}),
    "crossed_4m": (lambda rng, scale: crossed(rng, scale, 4_000_000, 100_000, 1000), 123, 4_000_000,
                   {"subj": 100_000, "item": 1000}),
    "blup_levels_5m": (lambda rng, scale: blup_levels(rng, scale, 5_000_000), 124, 15_000_000,
                       {"g": 5_000_000}),
}


def write_data_set(out_dir, name, scale):
    gen, seed, rows, levels = DATA_SETS[name]
    path = os.path.join(out_dir, name + ".csv")
    meta = os.path.join(out_dir, name + ".meta.json")
    if os.path.exists(path) and os.path.exists(meta):
        return False
    rng = random.Random(seed)
    tmp = path + ".part"
    count = -1
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        buf = []
        for line in gen(rng, scale):
            buf.append(line)
            count += 1
            if len(buf) >= 50_000:
                f.write("\n".join(buf) + "\n")
                buf.clear()
        if buf:
            f.write("\n".join(buf) + "\n")
    os.replace(tmp, path)
    fixed = ("c10", "time") if name not in ("inst_eval", "random_statements_48") else tuple(levels)
    scaled = {k: (v if k in fixed else max(2, int(v * scale))) for k, v in levels.items()}
    with open(meta, "w", encoding="ascii") as f:
        json.dump({"name": name, "records": count, "levels": scaled, "seed": seed, "scale": scale}, f)
    return True


def main(argv):
    p = argparse.ArgumentParser(description="Write the synthetic benchmark data sets.")
    p.add_argument("out_dir")
    p.add_argument("--only", nargs="*", choices=sorted(DATA_SETS), default=None)
    p.add_argument("--scale", type=float, default=1.0)
    a = p.parse_args(argv)
    if not (0 < a.scale <= 1):
        p.error("--scale must lie in (0, 1]")
    os.makedirs(a.out_dir, exist_ok=True)
    for name in a.only or sorted(DATA_SETS):
        if write_data_set(a.out_dir, name, a.scale):
            print(f"wrote {name}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

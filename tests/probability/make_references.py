#!/usr/bin/env python3
# Regenerates the reference CSVs of the probability tests from mpmath at 40 digits:
# every expected value here is an independent high-precision evaluation of the defining
# formula (series, integrals or root finding), never the library's own output.
# Usage: python3 make_references.py  (writes references/*.csv next to this script)
import csv
import os
from mpmath import mp, mpf, log, exp, sqrt, erfc, npdf, ncdf, loggamma, betainc, gammainc, \
    besseli, quad, inf, findroot, beta as betafn, log1p, expm1, pi

mp.dps = 40
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "references")


def D(text):
    """An input as the double the tests pass, so that rounding of decimal inputs is not
    mistaken for error."""
    return mpf(float(mpf(text)))


def log_pair(lower, upper):
    """log P and log Q, each taken from the smaller tail so that a value near 1 keeps its digits."""
    if lower < upper:
        return log(lower), log1p(-lower)
    return log1p(-upper), log(upper)


def solve(f, lo, hi):
    """Root of a monotone f in [lo, hi] by the Illinois method (bracketing)."""
    lo, hi = mpf(lo), mpf(hi)
    return findroot(f, (lo, hi), solver="illinois", tol=mpf(10) ** -36, maxsteps=400)


def write(name, header, rows):
    with open(os.path.join(HERE, name), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        for r in rows:
            w.writerow([r[0]] + [v if isinstance(v, str) else mp.nstr(mpf(v), 20) for v in r[1:]])


def gamma_tails(x, a):
    """P(a, x) and Q(a, x); shapes of 1e6 and more by quadrature about the peak."""
    if a < 1e6:
        return gammainc(a, 0, x, regularized=True), gammainc(a, x, inf, regularized=True)
    w = sqrt(a)
    dens = lambda t: exp((a - 1) * log(t) - t - loggamma(a))
    pts = [a - 60 * w + k * 5 * w for k in range(25)]
    def part(lo, hi):
        cuts = [lo] + [p for p in pts if lo < p < hi] + [hi]
        return sum(quad(dens, [cuts[i], cuts[i + 1]]) for i in range(len(cuts) - 1))
    lower = part(max(mpf(0), a - 60 * w), x)
    upper = part(x, a + 60 * w)
    return lower, upper


def normal_rows():
    rows = []
    for x in ["-40", "-38", "-30", "-20", "-10", "-5.66", "-5.65", "-3", "-1", "-0.663", "-0.664",
              "0", "0.3", "0.663", "0.664", "1", "2", "5.65", "5.66", "8", "40"]:
        rows.append(("normal_cdf", x, ncdf(D(x)), 0))
    for x in ["-40", "-10", "-5", "-4.9", "-1", "0", "1", "4.9", "5", "10", "30"]:
        rows.append(("log_normal_tails", x) + log_pair(ncdf(D(x)), ncdf(-D(x))))
    for x in ["-12", "-10", "0", "4.9", "5", "10", "50"]:
        x = D(x)
        rows.append(("mills_ratio", x, ncdf(-x) / npdf(x), 0))
    for t in ["0.25", "0.5", "1", "2", "4", "5", "26"]:
        rows.append(("erfc", t, erfc(D(t)), 0))
    for p in ["1e-300", "1e-20", "1e-17", "1e-10", "0.001", "0.01", "0.0101", "0.2", "0.5", "0.975", "0.999",
              "0.9999999"]:
        p = D(p)
        rows.append(("quantile_normal", p, sqrt(2) * mp.erfinv(2 * p - 1) if p > mpf('1e-20') else solve(lambda z: log(ncdf(z)) - log(p), -40, -5), 0))
    write("normal.csv", ["function", "x", "expected", "expected2"], rows)


def elementary_rows():
    rows = []
    for x in ["1e-10", "0.1", "0.5", "0.9", "1.2", "1.5", "1.7", "2.5", "3.3", "7.5", "14.9", "15", "20",
              "100", "1e5", "1e10"]:
        rows.append(("log_gamma", x, 0, loggamma(D(x))))
    for a, b in [("0.5", "0.5"), ("2", "3"), ("0.001", "5"), ("14", "14"), ("15", "2"), ("100", "0.5"),
                 ("1e6", "1e6"), ("3", "40")]:
        a, b = D(a), D(b)
        rows.append(("log_beta", a, b, loggamma(a) + loggamma(b) - loggamma(a + b)))
    for x in ["1e-10", "-1e-10", "0.03", "0.032", "-0.5", "10"]:
        rows.append(("log_one_plus", x, 0, log1p(D(x))))
    for x in ["1e-10", "0.005", "0.011", "-0.5", "5"]:
        rows.append(("exp_minus_one", x, 0, expm1(D(x))))
    for x in ["15", "100", "1e4"]:
        x = D(x)
        rows.append(("stirling_term", x, 0, loggamma(x) - ((x - mpf(1) / 2) * log(x) - x + log(2 * pi) / 2)))
    write("elementary.csv", ["function", "a", "b", "expected"], rows)


def beta_rows():
    rows = []
    grid = [("0.01", "0.5", "0.5"), ("0.3", "0.5", "3"), ("0.5", "1", "1"), ("0.9", "2.5", "10"),
            ("0.999", "10", "0.7"), ("0.2", "10", "10"), ("0.6", "100", "50"), ("0.05", "0.2", "0.2"),
            ("0.7", "0.3", "1.5"), ("0.001", "3", "200"), ("0.95", "200", "3"), ("0.5", "1000", "1000")]
    for x, a, b in grid:
        x, a, b = D(x), D(a), D(b)
        dens = x ** (a - 1) * (1 - x) ** (b - 1) / betafn(a, b)
        rows.append(("incomplete_beta", x, a, b, betainc(a, b, 0, x, regularized=True), dens))
    for p, a, b in [("0.975", "5", "0.5"), ("0.025", "2", "3"), ("1e-10", "0.5", "0.5"), ("0.5", "10", "10"),
                    ("0.3", "0.8", "3"), ("0.999", "50", "60")]:
        p, a, b = D(p), D(a), D(b)
        root = solve(lambda x: betainc(a, b, 0, x, regularized=True) - p, "1e-30", 1 - mpf("1e-30"))
        rows.append(("inverse_beta", p, a, b, root, 0))
    for x, a, b in [("1e-5", "5", "3"), ("0.99999", "4", "6"), ("0.3", "2", "5"), ("0.8", "0.05", "2"),
                    ("1e-200", "2", "3")]:
        x, a, b = D(x), D(a), D(b)
        lo = betainc(a, b, 0, x, regularized=True)
        hi = betainc(a, b, x, 1, regularized=True)
        rows.append(("beta_log_cdf", x, a, b) + log_pair(lo, hi))
    for p, a, b in [("0.1", "2", "5"), ("0.9", "0.5", "0.5"), ("1e-8", "3", "4")]:
        p, a, b = D(p), D(a), D(b)
        root = solve(lambda x: betainc(a, b, 0, x, regularized=True) - p, "1e-30", 1 - mpf("1e-30"))
        rows.append(("beta_lower_quantile", p, a, b, root, 0))
        root = solve(lambda x: betainc(a, b, x, 1, regularized=True) - p, "1e-30", 1 - mpf("1e-30"))
        rows.append(("beta_upper_quantile", p, a, b, root, 0))
    import random
    rng = random.Random(7001)
    for _ in range(30):
        a = D(repr(round(10 ** rng.uniform(-1.5, 3.5), 4)))
        b = D(repr(round(10 ** rng.uniform(-1.5, 3.5), 4)))
        x = D(repr(round(rng.uniform(0.0005, 0.9995), 5)))
        with mp.workdps(80):  # each tail as a lower integral, so neither is a difference
            lo = betainc(a, b, 0, x, regularized=True)
            hi = betainc(b, a, 0, 1 - x, regularized=True)
            pair = log_pair(lo, hi)
        rows.append(("beta_spread", x, a, b) + pair)
    # large shapes near the centre (a = 6000, b = 200)
    x, a, b = mpf("0.965"), mpf(6000), mpf(200)
    rows.append(("large_shapes", x, a, b, betainc(a, b, 0, x, regularized=True), 0))
    # the F upper tail
    for f, d1, d2 in [("1", "1", "1"), ("4.96", "1", "10"), ("0.5", "3", "20"), ("100", "5", "7"),
                      ("1e6", "2", "2"), ("2.5", "30", "1e4"), ("1e-3", "4", "4")]:
        f, d1, d2 = D(f), D(d1), D(d2)
        y = d2 / (f * d1 + d2)
        rows.append(("prob_f_upper", f, d1, d2, betainc(d2 / 2, d1 / 2, 0, y, regularized=True), 0))
    write("beta.csv", ["function", "x", "a", "b", "expected", "expected2"], rows)


def gamma_rows():
    rows = []
    for x, a in [("2", "0.5"), ("0.1", "0.3"), ("3", "5"), ("10", "3"), ("0.5", "20"), ("30", "20"),
                 ("1e-3", "1e-3"), ("1", "1")]:
        x, a = D(x), D(a)
        dens = x ** (a - 1) * exp(-x) / mp.gamma(a)
        rows.append(("incomplete_gamma", x, a, gammainc(a, 0, x, regularized=True), gammainc(a, x, inf, regularized=True), dens))
    for x, a in [("1e-3", "10"), ("450", "3"), ("200", "1.5"), ("0.5", "0.2"), ("5", "0.7"), ("1e-50", "2"),
                 ("80", "0.6"), ("2e9", "2e9"), ("2.00002e9", "2e9"), ("9.99e7", "1e8")]:
        x, a = D(x), D(a)
        lower, upper = gamma_tails(x, a)
        rows.append(("gamma_log_cdf", x, a) + log_pair(lower, upper) + (0,))
    import random
    rng = random.Random(7002)
    for _ in range(30):
        a = D(repr(round(10 ** rng.uniform(-2, 4), 4)))
        x = D(repr(round(float(max(a + rng.uniform(-6, 10) * sqrt(a), a / 100)), 4)))
        rows.append(("gamma_spread", x, a) + log_pair(gammainc(a, 0, x, regularized=True),
                                                      gammainc(a, x, inf, regularized=True)) + (0,))
    for p, a in [("0.05", "3"), ("0.5", "0.5"), ("1e-6", "10"), ("0.999", "2")]:
        p, a = D(p), D(a)
        lo = solve(lambda x: gammainc(a, 0, x, regularized=True) - p, "1e-30", 1000)
        hi = solve(lambda x: gammainc(a, x, inf, regularized=True) - p, "1e-30", 1000)
        rows.append(("gamma_lower_quantile", p, a, lo, 0, 0))
        rows.append(("gamma_upper_quantile", p, a, hi, 0, 0))
    for x, df in [("3.84", "1"), ("100", "10"), ("0.01", "2"), ("1000", "500"), ("1e-5", "1"), ("60", "3")]:
        x, df = D(x), D(df)
        rows.append(("prob_chisq_upper", x, df, gammainc(df / 2, x / 2, inf, regularized=True), 0, 0))
    for p, df in [("0.95", "1"), ("0.05", "1"), ("0.5", "10"), ("1e-10", "3"), ("0.999999", "50"), ("0.1", "0.5"),
                  ("0.9", "2e5"), ("0.3", "4")]:
        p, df = D(p), D(df)
        root = solve(lambda x: gammainc(df / 2, 0, x / 2, regularized=True) - p, max(mpf("1e-30"), df - 15 * sqrt(2 * df)), df + 15 * sqrt(2 * df) + 200)
        rows.append(("quantile_chisq", p, df, root, 0, 0))
    write("gamma.csv", ["function", "x", "a", "expected", "expected2", "expected3"], rows)


def t_rows():
    rows = []
    for p, df in [("0.975", "10"), ("0.025", "10"), ("0.5", "10"), ("0.5005", "3"), ("0.4999999999", "7"),
                  ("0.95", "1"), ("0.999", "2.5"), ("1e-8", "30"), ("0.7", "1e6"), ("0.5002", "0.5")]:
        p, df = D(p), D(df)
        def cdf(t):
            x = df / (df + t * t)
            if x < mpf(1) / 2:
                tail = betainc(df / 2, mpf(1) / 2, 0, x, regularized=True) / 2
            else:
                tail = (1 - betainc(mpf(1) / 2, df / 2, 0, t * t / (df + t * t), regularized=True)) / 2
            return 1 - tail if t > 0 else tail
        guess = sqrt(2) * mp.erfinv(2 * p - 1)
        root = solve(lambda t: cdf(t) - p, -3 if df > 1000 else -60, 3 if df > 1000 else 60) if p != mpf("0.5") else mpf(0)
        rows.append(("quantile_t", p, df, root))
    write("student_t.csv", ["function", "p", "df", "expected"], rows)


def noncentral_f_cdf(x, d1, d2, lam):
    a, b, h = d1 / 2, d2 / 2, lam / 2
    y = d1 * x / (d1 * x + d2)
    center = int(h)
    lo_sum = mpf(0)
    hi_sum = mpf(0)
    span = int(12 * sqrt(h + 1)) + 30
    for j in range(0, center + span):
        w = exp(j * log(h) - h - loggamma(j + 1)) if h > 0 else (1 if j == 0 else 0)
        lo_sum += w * betainc(a + j, b, 0, y, regularized=True)
        hi_sum += w * betainc(a + j, b, y, 1, regularized=True)
    return log_pair(lo_sum, hi_sum)


def noncentral_f_density(x, d1, d2, lam):
    a, b, h = d1 / 2, d2 / 2, lam / 2
    y = d1 * x / (d1 * x + d2)
    jac = (d1 / d2) / (1 + d1 * x / d2) ** 2
    total = mpf(0)
    center = int(h)
    span = int(12 * sqrt(h + 1)) + 30
    for j in range(0, center + span):
        w = exp(j * log(h) - h - loggamma(j + 1)) if h > 0 else (1 if j == 0 else 0)
        total += w * y ** (a + j - 1) * (1 - y) ** (b - 1) / betafn(a + j, b)
    return log(total * jac)


def noncentral_chisq_cdf(x, df, lam):
    b, h, a = df / 2, lam / 2, x / 2
    center = int(h)
    span = int(12 * sqrt(h + 1)) + 30
    lo = mpf(0)
    hi = mpf(0)
    for j in range(0, center + span):
        w = exp(j * log(h) - h - loggamma(j + 1)) if h > 0 else (1 if j == 0 else 0)
        lo += w * gammainc(b + j, 0, a, regularized=True)
        hi += w * gammainc(b + j, a, inf, regularized=True)
    return log_pair(lo, hi)


def noncentral_rows():
    rows = []
    for x, d1, d2, lam in [("2", "3", "10", "0"), ("50", "4", "12", "0"), ("0.01", "5", "7", "0"),
                           ("2", "3", "10", "4"), ("0.3", "5", "20", "30"), ("15", "2", "8", "10"),
                           ("3", "6", "25", "500"), ("3", "6", "25", "500.5"), ("0.2", "4", "40", "600"),
                           ("40", "10", "30", "700"), ("1.5", "1", "5", "0.5"), ("1e-3", "3", "15", "20"),
                           ("2", "0.5", "9", "2"), ("1", "1", "10", "520"), ("0.5", "1.5", "12", "800")]:
        x, d1, d2, lam = D(x), D(d1), D(d2), D(lam)
        lc, ls = noncentral_f_cdf(x, d1, d2, lam)
        rows.append(("noncentral_f", x, d1, d2, lam, lc, ls))
    for x, d1, d2, lam in [("2", "3", "10", "0"), ("0.7", "8", "3", "0"), ("2", "3", "10", "4"),
                           ("5", "6", "4", "40"), ("0.1", "1", "12", "3")]:
        x, d1, d2, lam = D(x), D(d1), D(d2), D(lam)
        rows.append(("noncentral_f_log_density", x, d1, d2, lam, noncentral_f_density(x, d1, d2, lam), 0))
    for x, df, lam in [("4", "3", "0"), ("3.84", "1", "0"), ("12", "4", "10"), ("0.5", "6", "15"),
                       ("520", "5", "500"), ("520", "5", "501"), ("380", "7", "501"), ("700", "3", "501"),
                       ("1", "0.5", "2"), ("400", "1", "501"), ("620", "1.2", "501"),
                       ("520", "0.0014", "140")]:  # the series cancels to nothing in the upper tail
        x, df, lam = D(x), D(df), D(lam)
        lc, ls = noncentral_chisq_cdf(x, df, lam)
        rows.append(("noncentral_chisq", x, df, lam, 0, lc, ls))
    for x, df, lam in [("4", "3", "0"), ("12", "4", "10"), ("3", "1", "2.5")]:
        x, df, lam = D(x), D(df), D(lam)
        if lam == 0:
            dens = exp(-x / 2) * x ** (df / 2 - 1) / (2 ** (df / 2) * mp.gamma(df / 2))
        else:
            nu = df / 2 - 1
            dens = exp(-(x + lam) / 2) * (x / lam) ** (nu / 2) * besseli(nu, sqrt(lam * x)) / 2
        rows.append(("noncentral_chisq_log_density", x, df, lam, 0, log(dens), 0))
    for prob, df, lam in [("0.05", "1", "0"), ("0.5", "4", "3"), ("0.01", "10", "20")]:
        prob, df, lam = D(prob), D(df), D(lam)
        def lower(x):
            return exp(noncentral_chisq_cdf(x, df, lam)[0])
        lo = solve(lambda x: lower(x) - prob, "1e-6", 10 * (df + lam) + 50)
        hi = solve(lambda x: lower(x) - (1 - prob), "1e-6", 10 * (df + lam) + 50)
        rows.append(("noncentral_chisq_lower_quantile", prob, df, lam, 0, lo, 0))
        rows.append(("noncentral_chisq_upper_quantile", prob, df, lam, 0, hi, 0))
    # log_prob_f: the F evaluation and its chi-square limits (d = 3e9 is beyond the F record's range)
    for f, d1, d2 in [("3.5", "2", "20"), ("0.2", "5", "5"), ("300", "3", "50"), ("1.2", "4", "3e9"),
                      ("0.8", "3e9", "6")]:
        f, d1, d2 = D(f), D(d1), D(d2)
        if d2 > 1e7:
            x = f * d1
            lc, ls = log_pair(gammainc(d1 / 2, 0, x / 2, regularized=True), gammainc(d1 / 2, x / 2, inf, regularized=True))
        elif d1 > 1e7:
            x = d2 / f
            ls, lc = log_pair(gammainc(d2 / 2, 0, x / 2, regularized=True), gammainc(d2 / 2, x / 2, inf, regularized=True))
        else:
            lc, ls = noncentral_f_cdf(f, d1, d2, mpf(0))
        rows.append(("log_prob_f", f, d1, d2, 0, lc, ls))
    # A seeded spread of parameters over both tails, series and quadrature alike.
    import random
    rng = random.Random(20261214)
    for _ in range(24):
        df = D(repr(round(10 ** rng.uniform(-2, 2.5), 4)))
        lam = D(repr(round(10 ** rng.uniform(-1, 3), 3)))
        mean, sd = df + lam, sqrt(2 * (df + 2 * lam))
        x = D(repr(round(float(max(mean + rng.uniform(-4, 8) * sd, mean / 50)), 3)))
        lc, ls = noncentral_chisq_cdf(x, df, lam)
        rows.append(("noncentral_chisq_spread", x, df, lam, 0, lc, ls))
    for _ in range(20):
        d1 = D(repr(round(10 ** rng.uniform(-0.5, 2), 3)))
        d2 = D(repr(round(10 ** rng.uniform(0.5, 2.5), 3)))
        lam = D(repr(round(10 ** rng.uniform(-1, 2.9), 3)))
        x = D(repr(round(10 ** rng.uniform(-2, 1.5), 4)))
        lc, ls = noncentral_f_cdf(x, d1, d2, lam)
        rows.append(("noncentral_f_spread", x, d1, d2, lam, lc, ls))
    write("noncentral.csv", ["function", "x", "d1", "d2", "lambda", "expected", "expected2"], rows)


def bessel_rows():
    rows = []
    for x, nu in [("1.9", "0"), ("1.9", "5"), ("1.9", "50"), ("20", "2"), ("20", "10"), ("16", "40"),
                  ("10", "40"), ("5", "0.3"), ("12", "3.5"), ("12.5", "3.5"), ("100", "0.5"), ("100", "20"),
                  ("1000", "50"), ("3000", "5"), ("2", "0"), ("30", "35"), ("30", "36"), ("0.001", "20"),
                  ("16.9", "5"), ("17.1", "5")]:
        x, nu = D(x), D(nu)
        rows.append(("log_bessel_i", x, nu, log(besseli(nu, x))))
    import random
    rng = random.Random(7003)
    for _ in range(30):
        x = D(repr(round(10 ** rng.uniform(-2, 3.5), 4)))
        nu = D(repr(round(10 ** rng.uniform(-2, 2.5), 4)))
        rows.append(("bessel_spread", x, nu, log(besseli(nu, x))))
    write("bessel.csv", ["function", "x", "order", "expected"], rows)


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    normal_rows()
    elementary_rows()
    beta_rows()
    gamma_rows()
    t_rows()
    noncentral_rows()
    bessel_rows()

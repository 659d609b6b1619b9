# Reference design columns of constructed effects, made in R independently of the procedure:
# B-splines with splines::splineDesign and bs(), truncated powers and natural cubic splines from
# their formulas (the natural one also against ns()'s column space), percentile knots with
# quantile(type = 2), polynomials with polym() and scale(), and MULTIMEMBER, COLLECTION and LAG
# matrices built by hand. Writes tests/effects/references/columns.json. Run from the repository
# root:  Rscript tests/effects/columns_reference.R
suppressPackageStartupMessages({ library(splines); library(jsonlite) })

set.seed(2028)
n <- 24
d <- data.frame(
  y = round(rnorm(n), 3),
  x = round(runif(n, 0, 10), 2),
  z = round(rnorm(n, 5, 2), 2),
  w = round(runif(n, 0.5, 2), 2),
  a = sample(c("p", "q", "r"), n, TRUE),
  b = sample(c("q", "r", "s"), n, TRUE),
  stringsAsFactors = FALSE
)
d$x[c(3, 11)] <- c(0, 10)          # the range ends exactly at 0 and 10
d$b[c(2, 7)] <- ""                 # two rows without a second member ...
d$z[c(2, 7)] <- c(5, 5.5)          # ... inside the range of the others (levelization takes the
                                   # ranges of complete rows)
d$w2 <- round(runif(n, 0.1, 1), 2)
d$subject <- rep(1:4, each = 6)    # subjects
d$t <- rep(1:6, 4)                 # periods
d$t[d$subject == 3 & d$t == 4] <- 6      # subject 3 has no period 4 ...
d$t[d$subject == 3 & d$t == 6][2] <- 5   # ... (rows keep distinct periods)
d <- d[!(d$subject == 3 & duplicated(d[c("subject", "t")])), ]
n <- nrow(d)

e0 <- 1.110223024625157e-13
boundary <- function(v, direction) {
  step <- e0
  repeat {
    p <- v + direction * step
    if ((direction < 0 && p < v) || (direction > 0 && p > v)) return(p)
    step <- step * 10
  }
}
mn <- min(d$x); mx <- max(d$x)
lo <- boundary(mn, -1); hi <- boundary(mx, 1)

# The B-spline basis of a knot vector t of degree deg: d lower boundary knots, the interior ones,
# max(d, 1) upper ones. Its columns are splineDesign's over t with one more knot at each end
# (only the last d + 1 knots of a basis function's support shape it inside the range).
bspline <- function(x, t, deg) {
  h <- 1
  splineDesign(c(t[1] - h, t, t[length(t)] + h), x, ord = deg + 1, outer.ok = TRUE)
}
equal_knots <- function(m, deg) {
  h <- (mx - mn) / (m + 1)
  lower <- if (deg >= 1) c(mn - (deg - 1 - 0:(deg - 1)) * h) else numeric()
  if (deg >= 1) lower[deg] <- lo
  upper <- c(hi, if (max(deg, 1) > 1) mn + (m + 1 + 1:(max(deg, 1) - 1)) * h)
  c(lower, mn + (1:m) * h, upper)
}
tpf <- function(x, knots, deg, powers = 2) {
  cols <- list()
  if (powers == 2) cols <- c(cols, list(rep(1, length(x))))
  if (powers >= 1) for (e in seq_len(deg)) cols <- c(cols, list(x^e))
  ex <- deg
  for (k in seq_along(knots)) {
    ex <- if (k == 1 || knots[k] != knots[k - 1]) deg else max(ex - 1, 0)
    cols <- c(cols, list(ifelse(x > knots[k], (x - knots[k])^ex, 0)))
  }
  do.call(cbind, cols)
}
# The natural cubic spline of Hastie, Tibshirani and Friedman (5.4, 5.5): 1, x and
# d_k - d_{K-1} with d_k = ((x - t_k)^3_+ - (x - t_K)^3_+) / (t_K - t_k).
natural <- function(x, knots) {
  K <- length(knots)
  dk <- function(k) (pmax(x - knots[k], 0)^3 - pmax(x - knots[K], 0)^3) / (knots[K] - knots[k])
  cbind(1, x, sapply(seq_len(K - 2), function(k) dk(k) - dk(K - 1)))
}

cases <- list()
add <- function(name, statements, matrix, rows = seq_len(n), knots = NULL, extra = list()) {
  case <- list(name = name, statements = statements, rows = rows - 1L, matrix = unname(matrix))
  if (!is.null(knots)) case$knots <- knots
  cases[[length(cases) + 1]] <<- c(case, extra)
}

# B-splines.
t3 <- equal_knots(3, 3)
add("bspline_equal", "effect s = spline(x); model y = s / noint;", bspline(d$x, t3, 3), knots = list(t3))
t2 <- equal_knots(4, 2)
add("bspline_degree2", "effect s = spline(x / degree=2 knotmethod=equal(4)); model y = s / noint;",
    bspline(d$x, t2, 2), knots = list(t2))
tb <- c(rep(lo, 3), mn + (1:3) * (mx - mn) / 4, rep(hi, 3))
B <- bs(d$x, knots = mn + (1:3) * (mx - mn) / 4, degree = 3, intercept = TRUE, Boundary.knots = c(lo, hi))
add("bspline_databoundary", "effect s = spline(x / databoundary); model y = s / noint;", B, knots = list(tb))
add("bspline_knot_limits", "effect s = spline(x / knotmethod=list(2.5 5 7.5) knotmin=-2 knotmax=12); model y = s / noint;",
    bspline(d$x, c(-2, -2 + (lo + 2) / 2, lo, 2.5, 5, 7.5, hi, hi + (12 - hi) / 2, 12), 3),
    knots = list(c(-2, -2 + (lo + 2) / 2, lo, 2.5, 5, 7.5, hi, hi + (12 - hi) / 2, 12)))
tw <- c(0, 0, 0, 3, 6, 10, 10, 10)
add("bspline_listwithboundary", "effect s = spline(x / knotmethod=listwithboundary(0 0 0 3 6 10 10 10)); model y = s / noint;",
    bspline(d$x, tw, 3), knots = list(tw))
tr <- c(rep(lo, 3), mn + c(0.25, 0.6) * (mx - mn), rep(hi, 3))
add("bspline_rangefractions", "effect s = spline(x / knotmethod=rangefractions(0.25 0.6)); model y = s / noint;",
    bspline(d$x, tr, 3), knots = list(tr))
# Two variables in one piece: the blocks of x and z side by side.
tz3 <- local({
  zmn <- min(d$z); zmx <- max(d$z); h <- (zmx - zmn) / 3
  c(zmn - h, boundary(zmn, -1), zmn + h, zmn + 2 * h, boundary(zmx, 1), zmn + 4 * h)
})
tx2 <- local({
  h <- (mx - mn) / 3
  c(mn - h, lo, mn + h, mn + 2 * h, hi, mn + 4 * h)
})
add("bspline_two_variables", "effect s = spline(x z / degree=2 knotmethod=equal(2)); model y = s / noint;",
    cbind(bspline(d$x, tx2, 2), bspline(d$z, tz3, 2)), knots = list(tx2, tz3))

# Truncated powers and the natural cubic spline.
h4 <- (mx - mn) / 5
k4 <- mn + (1:4) * h4
add("tpf_equal", "effect s = spline(x / basis=tpf knotmethod=equal(4)); model y = s / noint;", tpf(d$x, k4, 3),
    knots = list(k4))
add("tpf_repeated_knots", "effect s = spline(x / basis=tpf(noint) degree=2 knotmethod=list(2 2 5)); model y = s / noint;",
    tpf(d$x, c(2, 2, 5), 2, powers = 1), knots = list(c(2, 2, 5)))
kn <- c(1, 3, 5.5, 8, 9.5)
N <- natural(d$x, kn)
add("natural_cubic", "effect s = spline(x / naturalcubic knotmethod=list(1 3 5.5 8 9.5)); model y = s / noint;", N,
    knots = list(kn))
# The same columns span the space of ns() with the outer knots as boundary knots.
stopifnot(max(abs(qr.resid(qr(N), ns(d$x, knots = kn[2:4], Boundary.knots = kn[c(1, 5)])))) < 1e-8)

# Percentile knots: the type 2 quantiles.
q3 <- unname(quantile(d$x, (1:3) / 4, type = 2))
add("percentiles", "effect s = spline(x / basis=tpf knotmethod=percentiles(3)); model y = s / noint;",
    tpf(d$x, q3, 3), knots = list(q3))
ql <- unname(quantile(d$z, c(10, 50, 90, 100) / 100, type = 2))
add("percentile_list", "effect s = spline(z / basis=tpf(nopowers) degree=1 knotmethod=percentilelist(90 10 50 100)); model y = s / noint;",
    tpf(d$z, ql, 1, powers = 0), knots = list(ql))

# Polynomials: polym's raw monomials in our term order x, z, x^2, x*z, z^2.
P <- polym(d$x, d$z, degree = 2, raw = TRUE)
order2 <- c("1.0", "0.1", "2.0", "1.1", "0.2")
add("polynomial", "effect p = poly(x z / degree=2 noseparate); model y = p / noint;", P[, order2])
sx <- scale(d$x, center = (mn + mx) / 2, scale = (mx - mn) / 2)
sz <- scale(d$z, center = mean(range(d$z)), scale = diff(range(d$z)) / 2)
P <- polym(as.vector(sx), as.vector(sz), degree = 2, raw = TRUE)
add("polynomial_range", "effect p = poly(x z / degree=2 standardize noseparate); model y = p / noint;", P[, order2],
    extra = list(centres = c((mn + mx) / 2, mean(range(d$z))), scales = c((mx - mn) / 2, diff(range(d$z)) / 2)))
P <- polym(as.vector(scale(d$x)), as.vector(scale(d$z)), degree = 3, raw = TRUE)
order3 <- c("1.0", "0.1", "2.0", "1.1", "0.2", "3.0", "2.1", "1.2", "0.3")
add("polynomial_moments", "effect p = poly(x z / degree=3 standardize(method=moments) noseparate); model y = p / noint;",
    P[, order3], extra = list(centres = c(mean(d$x), mean(d$z)), scales = c(sd(d$x), sd(d$z))))
wm <- weighted.mean(d$x, d$w)
ws <- sqrt(sum(d$w * (d$x - wm)^2) / (n - 1))
add("polynomial_wmoments_center", "weight w; effect p = poly(x / degree=2 standardize(method=wmoments)=center noseparate); model y = p / noint;",
    cbind(d$x - wm, (d$x - wm)^2), extra = list(centres = wm))
add("polynomial_wmoments_scale", "weight w; effect p = poly(x / degree=2 standardize(method=wmoments)=scale noseparate); model y = p / noint;",
    cbind(d$x / ws, (d$x / ws)^2), extra = list(scales = ws))
add("polynomial_mdegree", "effect p = poly(x z / degree=3 mdegree=2 noseparate); model y = p / noint;",
    polym(d$x, d$z, degree = 3, raw = TRUE)[, c("1.0", "0.1", "2.0", "1.1", "0.2", "2.1", "1.2")])

# MULTIMEMBER: the union of the members' levels (p q r s); a missing member adds nothing.
levels_mm <- c("p", "q", "r", "s")
mm <- function(weights = NULL, stdize = FALSE) {
  M <- matrix(0, n, length(levels_mm))
  for (i in seq_len(n)) {
    for (f in 1:2) {
      v <- c(d$a[i], d$b[i])[f]
      if (v == "") next
      w <- if (is.null(weights)) 1 else weights[[f]][i]
      M[i, match(v, levels_mm)] <- M[i, match(v, levels_mm)] + w
    }
    if (stdize && sum(M[i, ]) != 0) M[i, ] <- M[i, ] / sum(M[i, ])
  }
  M
}
add("multimember", "effect m = mm(a b / noeffect); model y = m / noint;", mm())
add("multimember_weights", "effect m = mm(a b / weight=(w w2) noeffect); model y = m / noint;", mm(list(d$w, d$w2)))
add("multimember_stdize", "effect m = mm(a b / weight=(w w2) stdize noeffect); model y = m / noint;",
    mm(list(d$w, d$w2), TRUE))
# Without NOEFFECT the rows whose second member is missing still count their first member.
add("multimember_crossed", "effect m = mm(a b); model y = x*m / noint;", mm() * d$x)

# COLLECTION: x, then a's indicators p q r, then b's (its levels q r s).
bl <- sort(unique(d$b[d$b != ""]))
C <- cbind(d$x, sapply(c("p", "q", "r"), function(l) as.numeric(d$a == l)), sapply(bl, function(l) as.numeric(d$b == l)))
keep <- which(d$b != "")
add("collection", "effect k = collection(x a b); model y = k / noint;", C[keep, ], rows = keep)

# LAG: the indicator of a's level one period back within each subject; zeros in the first
# period; a row whose previous period was not observed is not usable.
L <- matrix(0, n, 3)
usable <- logical(n)
for (i in seq_len(n)) {
  if (d$t[i] == 1) { usable[i] <- TRUE; next }
  j <- which(d$subject == d$subject[i] & d$t == d$t[i] - 1)
  if (length(j) == 1) {
    usable[i] <- TRUE
    L[i, match(d$a[j], c("p", "q", "r"))] <- 1
  }
}
add("lag", "effect l = lag(a / period=t within=subject); model y = l / noint;", L[usable, ], rows = which(usable))

out <- list(
  data = list(names = names(d), rows = lapply(seq_len(n), function(i) vapply(d[i, ], as.character, ""))),
  cases = cases
)
dir.create("tests/effects/references", showWarnings = FALSE)
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE), "tests/effects/references/columns.json")
cat(length(cases), "cases\n")

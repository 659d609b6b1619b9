# Reference rows of the DETAILS tables of tests/golden/details.qor, made in R from the data alone:
# level lists from the sorted levels and the 253-character rule, polynomial scaling from raw
# (weighted) sums, means and standard deviations, percentile knots with quantile(type = 2),
# equally spaced and multiscale knots from their spacing, boundary flags and B-spline supports
# from the knot vector, truncated-power rows from the knot list, and the lag designs by
# tabulating the data. Writes tests/golden/details_reference.json. Run from the repository root:
#   Rscript tests/golden/details_reference.R
suppressPackageStartupMessages(library(jsonlite))

d <- read.csv("tests/golden/data/details.csv", stringsAsFactors = FALSE)
lagdata <- read.csv("tests/golden/data/details_lag.csv", stringsAsFactors = FALSE)
missing_dot <- list(missing = ".")
missing_underscore <- list(missing = "._")
tables <- list()
add <- function(step, effect, table, rows, index = 0) {
  tables[[length(tables) + 1]] <<- list(step = step, effect = effect, table = table, index = index,
                                        rows = rows)
}

# ---- step 1: level lists and polynomials -------------------------------------------------
values_text <- function(labels, delimiter = " ") {
  if (nchar(labels[1]) > 253) return("")
  text <- labels[1]
  for (label in labels[-1]) {
    room <- 253 - nchar(text)
    if (nchar(label) < room - 1) {
      text <- paste0(text, delimiter, label)
    } else {
      return(paste0(text, delimiter, "..."))
    }
  }
  text
}
mm <- sort(unique(c(d$a, d$b)))
add(0, "m", "MMLevelInfo", list(list(length(mm), values_text(mm))))
stations <- sort(unique(d$station))
add(0, "many", "MMLevelInfo", list(list(length(stations), values_text(stations))))
collection <- c("x", paste0("a:", sort(unique(d$a))))
add(0, "k", "CollectionLevelInfo", list(list(length(collection), values_text(collection, "|"))))

# Terms of a polynomial: exponent vectors of total degree 1..deg, each exponent at most mdeg.
terms <- function(u, deg, mdeg) {
  e <- expand.grid(rep(list(0:deg), u))
  sum(rowSums(e) >= 1 & rowSums(e) <= deg & apply(e, 1, max) <= mdeg)
}
add(0, "p", "PolynomialDetails", list(list("Number of Variables", 2), list("Degree", 2),
                                      list("Maximum Power", 1), list("Number of Terms", terms(2, 2, 1)),
                                      list("Standardization Method", "Weighted Moments"),
                                      list("Standardization", "Center and Scale")))
scaling <- lapply(c("x", "z"), function(v) {
  x <- d[[v]]; w <- d$w; n <- length(x)
  centre <- sum(w * x) / sum(w)
  list(v, min(x), max(x), n, n, sum(w), sum(w * x), sum(w * x^2), centre,
       sqrt(sum(w * (x - centre)^2) / (n - 1)))
})
add(0, "p", "PolynomialScaling", scaling)
add(0, "q", "PolynomialDetails", list(list("Number of Variables", 1), list("Degree", 2),
                                      list("Number of Terms", terms(1, 2, 2)),
                                      list("Standardization Method", "Range"),
                                      list("Standardization", "Center")))
add(0, "q", "PolynomialScaling", list(list("x", min(d$x), max(d$x), (min(d$x) + max(d$x)) / 2)))

# ---- step 2: splines ----------------------------------------------------------------------
e0 <- 1.110223024625157e-13
boundary <- function(v, direction) {
  step <- e0
  repeat {
    p <- v + direction * step
    if ((direction < 0 && p < v) || (direction > 0 && p > v)) return(p)
    step <- step * 10
  }
}
# B-spline knot vectors: deg lower boundary knots, the interior ones, max(deg, 1) upper ones.
# Equal spacing continues beyond the range; other methods put the boundary knots at its ends.
equal_knots <- function(x, m, deg) {
  mn <- min(x); mx <- max(x); h <- (mx - mn) / (m + 1)
  lower <- if (deg >= 1) c(mn - (deg - 1 - 0:(deg - 1)) * h) else numeric()
  if (deg >= 1) lower[deg] <- boundary(mn, -1)
  upper <- c(boundary(mx, 1), if (max(deg, 1) > 1) mn + (m + 1 + 1:(max(deg, 1) - 1)) * h)
  c(lower, mn + (1:m) * h, upper)
}
range_knots <- function(x, interior, deg) {
  c(rep(boundary(min(x), -1), deg), interior, rep(boundary(max(x), 1), max(deg, 1)))
}
knot_rows <- function(knot_lists, deg, scales = NULL, bspline = TRUE) {
  rows <- list(); number <- 0
  for (j in seq_along(knot_lists[[1]])) {
    n <- length(knot_lists[[1]][[j]])
    for (i in 0:(n - 1)) {
      number <- number + 1
      row <- list(number)
      if (!is.null(scales)) row <- c(row, list(scales[j], i + 1))
      if (bspline) row <- c(row, list(as.integer(i < deg || i >= n - deg || (deg == 0 && i == n - 1))))
      for (v in seq_along(knot_lists)) row <- c(row, list(knot_lists[[v]][[j]][i + 1]))
      rows[[number]] <- c(row, list(if (j > 1 && i == 0) "-" else ""))
    }
  }
  rows
}
# B-spline columns: support from knot max(k, 1) to k + deg + 1 (k + deg for the last column);
# degree 0: column k lies between knots k and k + 1, the first from the observed minimum.
support_rows <- function(variable, x, knot_list, deg, scales = NULL) {
  rows <- list(); column <- 0
  for (j in seq_along(knot_list)) {
    r <- knot_list[[j]]; n <- length(r) - max(deg, 1) + 1
    for (k in 0:(n - 1)) {
      column <- column + 1
      last <- k == n - 1
      if (deg >= 1) {
        start <- max(k, 1); end <- if (last) k + deg else k + deg + 1
        left <- r[if (k == 0) 1 else k]; right <- r[if (last) k + deg else k + deg + 1]
        text <- sprintf("%d-%d", start, end)
      } else {
        start <- k; end <- k + 1
        left <- if (k == 0) min(x) else r[k]; right <- r[k + 1]
        text <- if (k == 0) " -1" else sprintf("%d-%d", k, k + 1)
      }
      row <- list(variable, column)
      if (!is.null(scales)) row <- c(row, list(scales[j], k + 1))
      rows[[column]] <- c(row, list(left, right, text, start, end, if (j > 1 && k == 0) "-" else ""))
    }
  }
  rows
}
pct <- range_knots(d$x, quantile(d$x, c(25, 50, 75) / 100, type = 2, names = FALSE), 3)
add(1, "pct", "SplineKnots", knot_rows(list(list(pct)), 3))
add(1, "pct", "BSplineDetails", support_rows("x", d$x, list(pct), 3))
two <- lapply(c("x", "z"), function(v) list(equal_knots(d[[v]], 2, 2)))
add(1, "two", "SplineKnots", knot_rows(two, 2))
add(1, "two", "BSplineDetails", support_rows("x", d$x, two[[1]], 2), 0)
add(1, "two", "BSplineDetails", support_rows("z", d$z, two[[2]], 2), 1)
ms <- lapply(0:2, function(s) equal_knots(d$x, 2^s, 1))
add(1, "ms", "SplineKnots", knot_rows(list(ms), 1, scales = 0:2))
add(1, "ms", "BSplineDetails", support_rows("x", d$x, ms, 1, scales = 0:2))
flat <- equal_knots(d$z, 2, 0)
add(1, "flat", "SplineKnots", knot_rows(list(list(flat)), 0))
add(1, "flat", "BSplineDetails", support_rows("z", d$z, list(flat), 0))
# Truncated powers: the intercept (powers 2), the powers 1..deg (powers >= 1), then per knot
# the degree, one less for each repeat of the knot before it.
tpf_rows <- function(variable, knots, deg, powers = 2) {
  rows <- list()
  add_row <- function(power, knot) rows[[length(rows) + 1]] <<- list(variable, length(rows) + 1, power, knot)
  if (powers == 2) add_row(0, missing_underscore)
  if (powers >= 1) for (e in seq_len(deg)) add_row(e, missing_underscore)
  power <- deg
  for (k in seq_along(knots)) {
    power <- if (k == 1 || knots[k] != knots[k - 1]) deg else max(power - 1, 0)
    add_row(power, knots[k])
  }
  rows
}
tpf <- c(2, 4, 4, 4, 6)
add(1, "tpf", "SplineKnots", knot_rows(list(list(tpf)), 3, bspline = FALSE))
add(1, "tpf", "TPFSplineDetails", tpf_rows("x", tpf, 3))
sep <- c(1, 3)
add(1, "sep", "SplineKnots", knot_rows(list(list(sep), list(sep)), 2, bspline = FALSE))
add(1, "sep", "TPFSplineDetails", tpf_rows("x", sep, 2, powers = 1), 0)
add(1, "sep", "TPFSplineDetails", tpf_rows("z", sep, 2, powers = 1), 1)

# ---- step 3: lag designs --------------------------------------------------------------------
periods <- sort(unique(lagdata$t))
cell <- function(rows, t, value) {
  hit <- rows[rows$t == t, ]
  if (nrow(hit) == 0) missing_dot else value(hit[1, ])
}
lag_rows <- list()
for (role in c(1, 0)) {
  part <- lagdata[lagdata$role == role, ]
  first <- TRUE
  for (s in sort(unique(part$subj))) {
    rows <- part[part$subj == s, ]
    lag_rows[[length(lag_rows) + 1]] <- c(list(if (role == 0 && first) "-" else "", role, s),
                                          lapply(periods, function(t) cell(rows, t, function(r) r$dose)))
    first <- FALSE
  }
}
add(2, "lagdose", "LagInfo", list(list("Number of Lags", 1), list("Period Variable", "t"),
                                  list("Lagged Variable", "dose"), list("Design Role Variable", "role"),
                                  list("Within Variable", "subj")))
add(2, "lagdose", "LagDesign", lag_rows)
subjects <- sort(unique(lagdata$subj)); doses <- sort(unique(lagdata$dose)); cs <- sort(unique(lagdata$c))
level_rows <- list()
for (s in seq_along(subjects)) for (g in seq_along(doses)) {
  rows <- lagdata[lagdata$subj == subjects[s] & lagdata$dose == doses[g], ]
  if (nrow(rows) == 0) next
  level_rows[[length(level_rows) + 1]] <- c(list(s, g),
                                            lapply(periods, function(t) cell(rows, t, function(r) match(r$c, cs))))
}
add(2, "lagc", "LagInfo", list(list("Number of Lags", 1), list("Period Variable", "t"),
                               list("Lagged Variable", "c"), list("Within Variable 1", "subj"),
                               list("Within Variable 2", "dose")))
add(2, "lagc", "LagDesignLevels", level_rows)

# One table per line.
lines <- vapply(tables, function(t) as.character(toJSON(t, auto_unbox = TRUE, digits = NA)), "")
writeLines(c("{\"tables\": [", paste0(lines, c(rep(",", length(lines) - 1), "")), "]}"),
           "tests/golden/details_reference.json")

# Reference fits for fits_test.cpp: the models of the EFFECT-statement programs there, fitted
# by lme4 on design columns built by hand. A MULTIMEMBER effect is the count of each level
# over its members; a cubic B-spline with interior knots 3 and 6 spans the same columns (with
# the intercept) as the truncated powers 1, x, x^2, x^3, (x-3)^3+, (x-6)^3+; a quadratic
# POLYNOMIAL spans 1, x, x^2. A random MULTIMEMBER effect replaces the Z of (1 | a1) by the
# count matrix (lme4's modular fit). A COLLECTION effect is its numeric members, then the level
# indicators of each CLASS member; a LAG effect is the indicator of the lagged variable's level
# one period back within the group (zeros in the first period, the row dropped when that period
# is missing). Random COLLECTION and LAG effects replace the Z of a one-factor term the same way.
# Writes references/fits.json.
# Run from this folder: Rscript fits_reference.R (it also writes data/panel.csv).
suppressMessages({ library(lme4); library(jsonlite) })

teams <- read.csv("data/teams.csv")
sleep <- read.csv("../../examples/data/sleepstudy.csv")
levels_of <- c("A", "B", "C", "D")
counts <- sapply(levels_of, function(l) (teams$a1 == l) + (teams$a2 == l))

criterion <- function(fit) as.numeric(-2 * logLik(fit))
parms <- function(fit) { v <- as.data.frame(VarCorr(fit)); v$vcov }

# MULTIMEMBER in MODEL (the last level aliased with the intercept) and its LS-means: intercept,
# the level at the mean count of the effect's columns over the rows (2: two members), x at its mean.
k3 <- counts[, 1:3]
fixed_mm <- lmer(y ~ k3 + x + (1 | g), data = teams, REML = TRUE)
b <- fixef(fixed_mm); V <- as.matrix(vcov(fixed_mm))
L <- cbind(1, 2 * diag(4)[, 1:3], mean(teams$x))
lsm <- as.vector(L %*% b); lsm_se <- sqrt(diag(L %*% V %*% t(L)))
pairs <- combn(4, 2); D <- t(apply(pairs, 2, function(ij) L[ij[1], ] - L[ij[2], ]))
diff_est <- as.vector(D %*% b); diff_se <- sqrt(diag(D %*% V %*% t(D)))

# MULTIMEMBER in RANDOM.
lf <- lFormula(y ~ x + (1 | a1) + (1 | g), data = teams, REML = TRUE)
term <- which(names(lf$reTrms$cnms) == "a1")
rows <- (lf$reTrms$Gp[term] + 1):lf$reTrms$Gp[term + 1]
stopifnot(length(rows) == 4, identical(rownames(lf$reTrms$Zt)[rows], levels_of))
Zt <- lf$reTrms$Zt
Zt[rows, ] <- Matrix::Matrix(t(counts), sparse = TRUE)
lf$reTrms$Zt <- Zt
lf$reTrms$Ztlist[[term]] <- Matrix::Matrix(t(counts), sparse = TRUE)
dev <- do.call(mkLmerDevfun, lf)
opt <- optimizeLmer(dev, control = list(xtol_abs = 1e-10, ftol_abs = 1e-12))
random_mm <- mkMerMod(environment(dev), opt, lf$reTrms, fr = lf$fr)

# SPLINE and POLYNOMIAL in MODEL.
tp <- function(x, k) pmax(x - k, 0)^3
spline_fit <- lmer(Reaction ~ Days + I(Days^2) + I(Days^3) + tp(Days, 3) + tp(Days, 6) + (1 | Subject),
                   data = sleep, REML = TRUE)
poly_fit <- lmer(Reaction ~ Days + I(Days^2) + (1 | Subject), data = sleep, REML = TRUE)

# A modular lme4 fit of y ~ x + (1 | f) + (1 | g) whose (1 | f) columns are the given matrix Z
# (one column per level of f, in level order).
fit_with_z <- function(data, Z) {
  lf <- lFormula(y ~ x + (1 | f) + (1 | g), data = data, REML = TRUE)
  term <- which(names(lf$reTrms$cnms) == "f")
  rows <- (lf$reTrms$Gp[term] + 1):lf$reTrms$Gp[term + 1]
  stopifnot(length(rows) == ncol(Z))
  Zt <- lf$reTrms$Zt
  Zt[rows, ] <- Matrix::Matrix(t(Z), sparse = TRUE)
  lf$reTrms$Zt <- Zt
  lf$reTrms$Ztlist[[term]] <- Matrix::Matrix(t(Z), sparse = TRUE)
  dev <- do.call(mkLmerDevfun, lf)
  opt <- optimizeLmer(dev, control = list(xtol_abs = 1e-10, ftol_abs = 1e-12))
  fit <- mkMerMod(environment(dev), opt, lf$reTrms, fr = lf$fr)
  list(m2rll = criterion(fit), covparms = parms(fit)[c(term, 3 - term, 3)])
}

# LS-means and their differences for the rows of L.
lsmeans_of <- function(fit, L) {
  b <- fixef(fit); V <- as.matrix(vcov(fit))
  pairs <- combn(nrow(L), 2); D <- t(apply(pairs, 2, function(ij) L[ij[1], ] - L[ij[2], ]))
  list(lsmeans = as.vector(L %*% b), lsmeans_se = sqrt(diag(L %*% V %*% t(L))),
       diffs = as.vector(D %*% b), diffs_se = sqrt(diag(D %*% V %*% t(D))))
}

# COLLECTION(x a1 a2) in MODEL: x, a1's indicators, a2's indicators; the last level of each
# member is aliased with the intercept.
a1_ind <- sapply(levels_of, function(l) as.numeric(teams$a1 == l))
a2_ind <- sapply(levels_of, function(l) as.numeric(teams$a2 == l))
c1 <- a1_ind[, 1:3]; c2 <- a2_ind[, 1:3]
collection_fit <- lmer(y ~ x + c1 + c2 + (1 | g), data = teams, REML = TRUE)
bc <- fixef(collection_fit)
# COLLECTION(a1 a2) with LS-means: the row of a level has 1 at the level and, in the other
# member's block (whose levels do not contradict it), 1 spread evenly over the block; each
# block counts as one run, and the rows are scaled by the mean number of CLASS members with a
# level per row (2) over the number of runs (2). x at its mean.
collection_two <- lmer(y ~ c1 + c2 + x + (1 | g), data = teams, REML = TRUE)
quarter <- matrix(0.25, 4, 4)
L2 <- rbind(cbind(1, diag(4), quarter, mean(teams$x)), cbind(1, quarter, diag(4), mean(teams$x)))
X2 <- cbind(1, a1_ind, a2_ind, teams$x)
# The same rows in lme4's columns (intercept, a1 A-C, a2 A-C, x): an estimable row L = l X
# (checked) equals, on lme4's columns, the row without the aliased last levels.
in_row_space <- function(X, l) max(abs(qr.resid(qr(t(X)), l))) < 1e-10
stopifnot(all(apply(L2, 1, function(l) in_row_space(X2, l))))
L2r <- L2[, -c(5, 9)]
# COLLECTION(a1 a2) in RANDOM: Z = [a1's indicators | a2's indicators], one variance. The
# helper factor takes every one of the eight level names somewhere.
teams_f <- teams
teams_f$f <- factor(ifelse(seq_len(nrow(teams)) %% 2 == 1, paste0("1", teams$a1), paste0("2", teams$a2)))
stopifnot(nlevels(teams_f$f) == 8)
collection_random <- fit_with_z(teams_f, cbind(a1_ind, a2_ind))

# LAG(a1 / nlag=1 within=g period=t) over a panel made from teams: t numbers the rows of each
# group, group 3 loses its period 4 (so its period 5 has no lagged level and is not used), and
# z adds to y an offset by the lagged level (1.2, -1, 0.6, -0.8 for A to D; none in period 1).
panel <- teams
panel$t <- ave(seq_len(nrow(panel)), panel$g, FUN = seq_along)
panel <- panel[!(panel$g == 3 & panel$t == 4), c("g", "t", "a1", "a2", "x", "y")]
rownames(panel) <- NULL
lagged <- t(sapply(seq_len(nrow(panel)), function(i) {
  if (panel$t[i] == 1) return(rep(0, 4))
  j <- which(panel$g == panel$g[i] & panel$t == panel$t[i] - 1)
  if (length(j) == 0) return(rep(NA, 4))
  as.numeric(levels_of == panel$a1[j])
}))
offset <- as.vector(ifelse(is.na(lagged), 0, lagged) %*% c(1.2, -1, 0.6, -0.8))
panel$z <- round(panel$y + offset, 3)
write.csv(panel, "data/panel.csv", row.names = FALSE, quote = FALSE)
used <- complete.cases(lagged)
pu <- panel[used, ]; lag_cols <- lagged[used, ]
lag_fit <- lmer(y ~ lag_cols + x + (1 | g), data = pu, REML = TRUE)
# LS-means: the lag columns at their mean row sum over the used rows divided by (m - 1)/m,
# m the number of periods; x at its mean.
periods <- length(unique(panel$t))
w_lag <- mean(rowSums(lag_cols)) / ((periods - 1) / periods)
L_lag <- cbind(1, w_lag * diag(4), mean(pu$x))
# LAG in RANDOM, on z.
pu_f <- pu
pu_f$f <- factor(pu$a1)
pu_f$y <- pu$z
lag_random <- fit_with_z(pu_f, lag_cols)

# POLYNOMIAL(x t / degree=2 mdegree=1) over the panel: the terms x, t and x*t (the records
# reserved for x^2 and t^2 stay empty).
mdegree_fit <- lmer(y ~ x + t + x:t + (1 | g), data = panel, REML = TRUE)

# MULTIMEMBER(a1 a2 / stdize): each row's counts divided by 2, so the columns sum to the
# intercept; ESTIMATE intercept 1 spreads the intercept evenly over the four columns, which is
# estimable: on lme4's columns (the last level aliased) 1, 1/4, 1/4, 1/4, 0.
stdized <- counts[, 1:3] / 2
stdize_fit <- lmer(y ~ stdized + x + (1 | g), data = teams, REML = TRUE)
l_stdize <- c(1, 0.25, 0.25, 0.25, 0)

# A random effect of several columns per subject with one variance: the Z of a one-factor term
# (1 | f) replaced by the per-subject blocks of the columns (f a helper factor with one level per
# column of Z). The criterion and the variances, the constructed effect's first (or after the
# others), the residual last.
fit_blocks <- function(formula, data, columns, subject, first = TRUE) {
  subjects <- sort(unique(subject))
  Z <- do.call(cbind, lapply(subjects, function(s) columns * (subject == s)))
  data$f <- factor(rep(seq_len(ncol(Z)), length.out = nrow(data)))
  lf <- lFormula(formula, data = data, REML = TRUE)
  term <- which(names(lf$reTrms$cnms) == "f")
  rows <- (lf$reTrms$Gp[term] + 1):lf$reTrms$Gp[term + 1]
  stopifnot(length(rows) == ncol(Z))
  Zt <- lf$reTrms$Zt
  Zt[rows, ] <- Matrix::Matrix(t(Z), sparse = TRUE)
  lf$reTrms$Zt <- Zt
  lf$reTrms$Ztlist[[term]] <- Matrix::Matrix(t(Z), sparse = TRUE)
  dev <- do.call(mkLmerDevfun, lf)
  opt <- optimizeLmer(dev, control = list(xtol_abs = 1e-10, ftol_abs = 1e-12))
  # Polished with nlminb from there (kept only when the criterion falls).
  polished <- nlminb(opt$par, dev, lower = lf$reTrms$lower, control = list(rel.tol = 1e-15, x.tol = 1e-12))
  if (polished$objective < opt$fval) { opt$par <- polished$par; opt$fval <- polished$objective; dev(opt$par) }
  fit <- mkMerMod(environment(dev), opt, lf$reTrms, fr = lf$fr)
  v <- parms(fit)
  others <- setdiff(seq_along(v), c(term, length(v)))
  list(m2rll = criterion(fit), covparms = if (first) v[c(term, others, length(v))] else v[c(others, term, length(v))])
}

# SPLINE(Days / degree=1 knotmethod=equal(1)) in RANDOM per Subject: the three hat functions of
# the knots just below 0, 4.5 and just above 9, one variance.
lo <- -1.110223024625157e-13; hi <- 9 + 1.110223024625157e-13
hats <- splines::splineDesign(c(lo, lo, 4.5, hi, hi), sleep$Days, ord = 2)
spline_random <- fit_blocks(Reaction ~ Days + (1 | f), sleep, hats, sleep$Subject)
# POLYNOMIAL(Days / degree=2 noseparate) in RANDOM per Subject, beside a random intercept. The
# columns enter divided by 9 (the variance then 81 times larger), which lme4's optimizer needs
# to reach the optimum; the variance is scaled back.
poly_random <- fit_blocks(Reaction ~ Days + (1 | Subject) + (1 | f), sleep, cbind(sleep$Days, sleep$Days^2) / 9,
                          sleep$Subject, first = FALSE)
poly_random$covparms[2] <- poly_random$covparms[2] / 81

out <- list(
  multimember_fixed = list(m2rll = criterion(fixed_mm), covparms = parms(fixed_mm),
                           estimates = unname(c(b[1:4], 0, b[5])),
                           lsmeans = lsm, lsmeans_se = lsm_se, diffs = diff_est, diffs_se = diff_se),
  multimember_random = list(m2rll = criterion(random_mm),
                            covparms = parms(random_mm)[c(term, 3 - term, 3)]),
  spline_fixed = list(m2rll = criterion(spline_fit), covparms = parms(spline_fit)),
  polynomial_fixed = list(m2rll = criterion(poly_fit), covparms = parms(poly_fit)),
  collection_fixed = list(m2rll = criterion(collection_fit), covparms = parms(collection_fit),
                          estimates = unname(c(bc[1:5], 0, bc[6:8], 0))),
  collection_two = c(list(m2rll = criterion(collection_two), covparms = parms(collection_two)),
                     lsmeans_of(collection_two, L2r)),
  collection_random = collection_random,
  lag_fixed = c(list(m2rll = criterion(lag_fit), covparms = parms(lag_fit), estimates = unname(fixef(lag_fit)),
                     used = sum(used)), lsmeans_of(lag_fit, L_lag)),
  lag_random = c(lag_random, list(used = sum(used))),
  polynomial_mdegree = list(m2rll = criterion(mdegree_fit), covparms = parms(mdegree_fit),
                            estimates = unname(fixef(mdegree_fit))),
  spline_random = spline_random,
  polynomial_random = poly_random,
  stdize_estimate = list(estimate = sum(l_stdize * fixef(stdize_fit)),
                         stderr = sqrt(as.numeric(t(l_stdize) %*% as.matrix(vcov(stdize_fit)) %*% l_stdize))))
writeLines(toJSON(out, digits = I(15), auto_unbox = TRUE, pretty = TRUE), "references/fits.json")

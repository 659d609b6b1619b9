# Reference fits for fits_test.cpp: the models of the EFFECT-statement programs there, fitted
# by lme4 on design columns built by hand. A MULTIMEMBER effect is the count of each level
# over its members; a cubic B-spline with interior knots 3 and 6 spans the same columns (with
# the intercept) as the truncated powers 1, x, x^2, x^3, (x-3)^3+, (x-6)^3+; a quadratic
# POLYNOMIAL spans 1, x, x^2. A random MULTIMEMBER effect replaces the Z of (1 | a1) by the
# count matrix (lme4's modular fit). Writes references/fits.json.
# Run from this folder: Rscript fits_reference.R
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

out <- list(
  multimember_fixed = list(m2rll = criterion(fixed_mm), covparms = parms(fixed_mm),
                           estimates = unname(c(b[1:4], 0, b[5])),
                           lsmeans = lsm, lsmeans_se = lsm_se, diffs = diff_est, diffs_se = diff_se),
  multimember_random = list(m2rll = criterion(random_mm),
                            covparms = parms(random_mm)[c(term, 3 - term, 3)]),
  spline_fixed = list(m2rll = criterion(spline_fit), covparms = parms(spline_fit)),
  polynomial_fixed = list(m2rll = criterion(poly_fit), covparms = parms(poly_fit)))
writeLines(toJSON(out, digits = I(15), auto_unbox = TRUE, pretty = TRUE), "references/fits.json")

# Reference numbers of a random intercept within subject b whose variance depends on the group a
# (RANDOM int / SUBJECT=b GROUP=a), the model that copies of that statement leave unchanged:
# k copies fit the same covariance with each group's variance split over the copies, so their
# REML optimum is this one (tests/fit/identical_terms_step_test.cpp). The data set is
# bench/data/generate.py's random_statements_48 (data/identical_terms.csv).
# Two independent fits: lme4 with one intercept term per group of a, and a dense REML
# optimisation over the three variances and the residual (bounds at 0, L-BFGS-B), whose
# criterion is computed from V directly. They must agree.
# Run from the repository root: Rscript tests/fit/identical_terms_reference.R
suppressPackageStartupMessages({
  library(lme4)
  library(jsonlite)
})
out_dir <- file.path("tests", "fit", "data")
d <- read.csv(file.path(out_dir, "identical_terms.csv"))
d$b <- factor(d$b)
d$a0 <- as.numeric(d$a == 0)
d$a1 <- as.numeric(d$a == 1)
d$a2 <- as.numeric(d$a == 2)

ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                   check.conv.singular = "ignore")
m <- lmer(y ~ x + (0 + a0 | b) + (0 + a1 | b) + (0 + a2 | b), data = d, REML = TRUE, control = ctl)
vc <- as.data.frame(VarCorr(m))
lme4_variances <- setNames(vc$vcov, c(vc$grp[1:3], "Residual"))
lme4_variances <- c(lme4_variances[c("b", "b.1", "b.2")], lme4_variances["Residual"])
# lme4 names its terms b, b.1, b.2 in the order of the formula: a = 0, 1, 2.
stopifnot(identical(vc$var1[1:3], c("a0", "a1", "a2")))
lme4_variances <- ifelse(lme4_variances < 1e-12, 0, lme4_variances)

# -2 log L_R = (n - r) log(2 pi) + log|V| + log|X'V^-1 X| + r'V^-1 r.
X <- cbind(1, d$x)
n <- nrow(d)
Z <- lapply(0:2, function(g) {
  (outer(d$b, levels(d$b), "==") * (d$a == g)) + 0
})
criterion <- function(v) {
  V <- diag(v[4], n)
  for (g in 1:3) V <- V + v[g] * Z[[g]] %*% t(Z[[g]])
  Vi <- solve(V)
  XtViX <- t(X) %*% Vi %*% X
  beta <- solve(XtViX, t(X) %*% Vi %*% d$y)
  r <- d$y - X %*% beta
  as.numeric((n - ncol(X)) * log(2 * pi) + determinant(V)$modulus + determinant(XtViX)$modulus +
             t(r) %*% Vi %*% r)
}
dense <- optim(unname(lme4_variances) + c(0.01, 0.01, 0.01, 0), criterion, method = "L-BFGS-B",
               lower = c(0, 0, 0, 1e-8), control = list(factr = 1, pgtol = 0, maxit = 10000))
stopifnot(abs(dense$value - REMLcrit(m)) < 1e-8)
stopifnot(abs(criterion(unname(lme4_variances)) - REMLcrit(m)) < 1e-9)
stopifnot(max(abs(dense$par - lme4_variances)) < 1e-4)

out <- list(
  source = sprintf("lme4 %s lmer REML (bobyqa, rhoend 1e-12); dense REML in R (optim L-BFGS-B)",
                   as.character(packageVersion("lme4"))),
  observations = n,
  reml_criterion = REMLcrit(m),
  dense_reml_criterion = dense$value,
  # the variance of each group of a (0, 1, 2), then the residual variance
  cov_parms = unname(lme4_variances),
  dense_cov_parms = dense$par,
  fixed = unname(fixef(m))
)
writeLines(toJSON(out, digits = NA, pretty = TRUE, auto_unbox = TRUE),
           file.path(out_dir, "identical_terms_reference.json"))

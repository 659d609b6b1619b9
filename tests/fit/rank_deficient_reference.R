# Reference numbers of designs whose fixed columns are of lower rank than their count, with
# columns nearly dependent before a dependent one (tests/fit/rank_deficient_step_test.cpp):
#  - bs14: 14 B-spline columns of degree 10 (splines::bs, df = 14) of Days 0-9 twice, rank 10:
#    lm's rank and residual variance, the columns with an intercept of their own (bs14.csv,
#    MODEL y = c1-c14 / NOINT) and without, beside the model's intercept (bs14b.csv);
#  - sleepstudy with a constructed effect of Days that spans every day (rank 10): its fits are
#    those of factor(Days), lme4 for a random intercept and an intercept and slope (UN), nlme's
#    gls for an AR(1) residual, and lme4's BLUPs of the random intercept at its estimates;
#  - near_collinear.csv: x2 is x1 plus noise of 3e-3; with SINGULAR=1e-5 x2 is aliased, and the
#    fit is lme4's y ~ x1 + (1 | g).
# Run from the repository root: Rscript tests/fit/rank_deficient_reference.R
suppressPackageStartupMessages({
  library(lme4)
  library(nlme)
  library(splines)
  library(jsonlite)
})
out_dir <- file.path("tests", "fit", "data")

# bs14.csv and bs14b.csv: the first 20 rows of sleepstudy (Days 0-9 twice), their columns.
s20 <- sleepstudy[1:20, c("Days", "Reaction")]
write_columns <- function(x, file) {
  d <- data.frame(Days = s20$Days, y = s20$Reaction, unclass(x))
  names(d) <- c("Days", "y", paste0("c", 1:14))
  write.csv(d, file.path(out_dir, file), row.names = FALSE)
}
write_columns(bs(s20$Days, degree = 10, df = 14, intercept = TRUE), "bs14.csv")
write_columns(bs(s20$Days, degree = 10, df = 14), "bs14b.csv")
# The fits of the columns as written (15 digits), as the runner reads them.
lm_of <- function(file, intercept) {
  d <- read.csv(file.path(out_dir, file))
  x <- as.matrix(d[, paste0("c", 1:14)])
  f <- if (intercept) lm(d$y ~ x) else lm(d$y ~ x - 1)
  list(rank = f$rank, residual_variance = summary(f)$sigma^2)
}
bs14 <- lm_of("bs14.csv", FALSE)
bs14b <- lm_of("bs14b.csv", TRUE)
stopifnot(bs14$rank == 10, bs14b$rank == 10)

ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
d <- read.csv(file.path(out_dir, "sleepstudy_days.csv"))
d$Subject <- factor(d$Subject)
m1 <- lmer(Reaction ~ factor(Days) + (1 | Subject), data = d, REML = TRUE, control = ctl)
v1 <- as.data.frame(VarCorr(m1))$vcov
m2 <- lmer(Reaction ~ factor(Days) + (Days | Subject), data = d, REML = TRUE, control = ctl)
v2 <- as.data.frame(VarCorr(m2))$vcov  # (Intercept), Days, their covariance, Residual
g <- gls(Reaction ~ factor(Days), data = d, correlation = corAR1(form = ~ 1 | Subject), method = "REML",
         control = glsControl(tolerance = 1e-12, msTol = 1e-12))
blup <- ranef(m1)$Subject[, 1]  # by Subject, in the order of its levels (as numbers)

# A model of degree 8 in Days: what the powers of Days up to 99 or 100 fit here, whose ninth and
# higher powers lie within the rounding of the powers before them. Orthogonal polynomials: lme4
# on the raw powers loses three digits.
m8 <- lmer(Reaction ~ poly(Days, 8) + (1 | Subject), data = d, REML = TRUE, control = ctl)

set.seed(1)
n <- 60
nc <- data.frame(g = rep(0:5, length.out = n), x1 = round(runif(n, 0, 10), 6))
nc$x2 <- round(nc$x1 + rnorm(n, 0, 3e-3), 6)
nc$y <- round(2 + nc$x1 + rnorm(n) + nc$g, 4)
write.csv(nc, file.path(out_dir, "near_collinear.csv"), row.names = FALSE)
nc <- read.csv(file.path(out_dir, "near_collinear.csv"))
mc <- lmer(y ~ x1 + (1 | g), data = nc, REML = TRUE, control = ctl)

out <- list(
  source = sprintf("R %s: lm; lme4 %s lmer REML (bobyqa, rhoend 1e-12); nlme %s gls REML",
                   getRversion(), as.character(packageVersion("lme4")), as.character(packageVersion("nlme"))),
  bs14 = bs14,
  bs14b = bs14b,
  # Intercept variance, residual variance
  random_intercept = v1[c(1, 2)],
  # UN(1,1), UN(2,1), UN(2,2), residual
  random_un = v2[c(1, 3, 2, 4)],
  # AR(1), residual
  repeated_ar1 = c(unname(coef(g$modelStruct$corStruct, unconstrained = FALSE)), g$sigma^2),
  random_intercept_blup = blup,
  degree8 = as.data.frame(VarCorr(m8))$vcov[c(1, 2)],
  near_collinear = list(cov_parms = as.data.frame(VarCorr(mc))$vcov[c(1, 2)], estimate = unname(fixef(mc)))
)
writeLines(toJSON(out, digits = NA, pretty = TRUE, auto_unbox = TRUE), file.path(out_dir, "rank_deficient_reference.json"))

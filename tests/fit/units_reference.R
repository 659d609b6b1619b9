# Reference numbers of the fits that must not depend on the units of a covariate or of the
# weights (tests/fit/data_invariance_test.cpp): lm on six rows with x in units of 1e5, and lme4
# on sleepstudy with a random intercept per subject and weights that vary by row. Writes
# six_rows.csv, six_rows_small.csv, sleepstudy_weighted.csv, repeated_units.csv and
# units_reference.json into tests/fit/data.
# Run from the repository root: Rscript tests/fit/units_reference.R
suppressPackageStartupMessages({
  library(lme4)
  library(jsonlite)
})
out_dir <- file.path("tests", "fit", "data")

six <- data.frame(x = (1:6) * 1e5, y = c(1.1, 1.9, 3.2, 3.9, 5.1, 5.8))
write.csv(six, file.path(out_dir, "six_rows.csv"), row.names = FALSE, quote = FALSE)
six_fit <- summary(lm(y ~ x, data = six))
six_coef <- six_fit$coefficients
# The same rows with x in units of 1e-6, so that x times 1e-8 is near 1e-14.
six_small <- data.frame(x = (1:6) * 1e-6, y = six$y)
write.csv(six_small, file.path(out_dir, "six_rows_small.csv"), row.names = FALSE, quote = FALSE)
small_coef <- summary(lm(y ~ x, data = six_small))$coefficients

sleep <- read.csv(file.path("tests", "peers", "data", "sleepstudy.csv"))
# A weight per row that differs within and between subjects: 1, 1.5, 2, 1, ... by Days; and
# two BY groups of subjects, g = 1 before subject 340 and 2 from it on.
sleep$w <- 1 + (sleep$Days %% 3) / 2
sleep$g <- ifelse(sleep$Subject < 340, 1, 2)
write.csv(sleep, file.path(out_dir, "sleepstudy_weighted.csv"), row.names = FALSE, quote = FALSE)
# The repeated-measures data with time also as a covariate t and a weight per row that varies
# within subjects (1, 1.5, 2, 1, ... in row order), for the REPEATED roads.
rep <- read.csv(file.path("tests", "peers", "data", "repeated.csv"))
rep$t <- rep$time
rep$w <- 1 + ((seq_len(nrow(rep)) - 1) %% 3) / 2
write.csv(rep[, c("id", "trt", "time", "t", "y", "w")], file.path(out_dir, "repeated_units.csv"), row.names = FALSE,
          quote = FALSE)
sleep$Subject <- factor(sleep$Subject)
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5))
m <- lmer(Reaction ~ Days + (1 | Subject), data = sleep, weights = w, REML = TRUE, control = ctl)
coef_m <- summary(m)$coefficients
vc <- as.data.frame(VarCorr(m))

out <- list(
  six_rows = list(estimate = unname(six_coef[, 1]), stderr = unname(six_coef[, 2]), t = unname(six_coef[, 3]),
                  residual = six_fit$sigma^2),
  six_rows_small = list(estimate = unname(small_coef[, 1]), stderr = unname(small_coef[, 2]), t = unname(small_coef[, 3])),
  sleepstudy_weighted = list(estimate = unname(coef_m[, 1]), stderr = unname(coef_m[, 2]), t = unname(coef_m[, 3]),
                             cov_parms = c(vc$vcov[1], vc$vcov[2]), reml_criterion = REMLcrit(m))
)
writeLines(toJSON(out, digits = I(15), auto_unbox = TRUE, pretty = TRUE), file.path(out_dir, "units_reference.json"))

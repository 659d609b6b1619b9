# Reference numbers of OUTPUT and BLUP= data sets whose values have a closed form: base R's lm
# and dense solves at given variances, no optimizer. Writes the data sets the cases read to
# data/ and the expected numbers to reference/*.json. Run from the
# repository root:
#   Rscript tests/output/make_closed_form_references.R
suppressPackageStartupMessages({
  library(jsonlite)
})
here <- "tests/output"
peers <- "tests/peers/data"
write_json_file <- function(x, name) {
  lines <- vapply(names(x), function(k) {
    paste0(toJSON(k, auto_unbox = TRUE), ": ",
           toJSON(x[[k]], digits = I(12), auto_unbox = TRUE, null = "null", na = "null"))
  }, "")
  writeLines(c("{", paste0("  ", lines, c(rep(",", length(lines) - 1), "")), "}"), file.path(here, "reference", name))
}
sleep <- read.csv(file.path(peers, "sleepstudy.csv"))

# A model without any effect (MODEL Reaction = / NOINT, no RANDOM statement): lm without
# coefficients predicts 0; its residual variance is the mean square of the responses.
m <- lm(Reaction ~ 0, data = sleep)
write_json_file(list(source = "base R: lm(Reaction ~ 0), residual variance sum(y^2) / n",
                     sigma2 = sigma(m)^2, residuals = unname(residuals(m))),
                "output_no_effects.json")

# BLUP= with a RANDOM intercept per subject (RANDOM Subject, no SUBJECT=) and an AR(1) residual
# within subjects over the days (REPEATED Dc / SUBJECT=Subject TYPE=AR(1), Dc a copy of Days
# for the CLASS statement), variances given: G = 1005.75 I, R = blockdiag(1416.57 *
# 0.6531^|i - j|). b = (X'V^-1 X)^-1 X'V^-1 y, u = G Z'V^-1 (y - X b), V = Z G Z' + R.
write.csv(cbind(sleep, Dc = sleep$Days), file.path(here, "data", "sleepstudy_dc.csv"), row.names = FALSE, quote = FALSE)
g <- 1005.75
s2 <- 1416.57
rho <- 0.6531
subjects <- sort(unique(sleep$Subject))
X <- cbind(1, sleep$Days)
Z <- sapply(subjects, function(s) as.numeric(sleep$Subject == s))
R <- matrix(0, nrow(sleep), nrow(sleep))
for (s in subjects) {
  rows <- which(sleep$Subject == s)
  R[rows, rows] <- s2 * rho^abs(outer(sleep$Days[rows], sleep$Days[rows], "-"))
}
V <- Z %*% (g * t(Z)) + R
Vi <- solve(V)
b <- solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% sleep$Reaction))
u <- g * crossprod(Z, Vi %*% (sleep$Reaction - X %*% b))
rows <- list(list("BLUE", "Intercept", NA, b[1]), list("BLUE", "Days", NA, b[2]))
for (k in seq_along(subjects)) rows[[length(rows) + 1]] <- list("BLUP", "Subject", subjects[k], u[k])
write_json_file(list(source = "base R: dense generalized least squares and BLUP at the given variances",
                     columns = c("ParameterType", "Effect", "Subject", "Solution"), rows = rows),
                "blup_sleepstudy_ar1.json")

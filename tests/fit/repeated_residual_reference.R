# Reference numbers of tests/fit/repeated_residual_step_test.cpp: sleepstudy with a REPEATED
# TYPE=VC structure alone (Dc a copy of Days, as a CLASS variable; One a grouping variable of one
# level), a fixed-effects model whose one covariance parameter is the residual variance, with
# and without the weights w. For each: lm's estimates, its residual variance and standard
# errors, and the REML criterion there; and at a residual variance held at 2000, the standard
# errors sqrt(2000 diag((X'WX)^-1)) and the REML criterion, written out densely with
# V = sigma^2 W^-1:
#   (n - p) log(2 pi) + log|V| + log|X'V^-1 X| + r'V^-1 r,  r = y - X b,
# the convention of -2 Res Log Likelihood in tests/peers (lme4's REML criterion).
# Writes sleepstudy_dcw.csv and repeated_residual_reference.json into tests/fit/data.
# Run from the repository root: Rscript tests/fit/repeated_residual_reference.R
suppressPackageStartupMessages(library(jsonlite))
out_dir <- file.path("tests", "fit", "data")

sleep <- read.csv(file.path("tests", "peers", "data", "sleepstudy.csv"))
sleep$Dc <- sleep$Days
sleep$w <- 1 + (seq_len(nrow(sleep)) %% 3) / 2
sleep$One <- "a"
write.csv(sleep, file.path(out_dir, "sleepstudy_dcw.csv"), row.names = FALSE, quote = FALSE)

X <- model.matrix(~ Days, sleep)
y <- sleep$Reaction
n <- nrow(X)
p <- ncol(X)

reml_criterion <- function(w, s2) {
  Vi <- diag(w / s2)
  A <- crossprod(X, Vi %*% X)
  b <- solve(A, crossprod(X, Vi %*% y))
  r <- y - X %*% b
  (n - p) * log(2 * pi) + (n * log(s2) - sum(log(w))) + as.numeric(determinant(A)$modulus) +
    sum(r * (Vi %*% r))
}

reference <- function(w) {
  data <- data.frame(Reaction = y, Days = sleep$Days, weight = w)
  fit <- lm(Reaction ~ Days, data = data, weights = weight)
  coefs <- summary(fit)$coefficients
  s2 <- summary(fit)$sigma^2
  unscaled <- solve(crossprod(X, w * X))
  list(estimate = unname(coefs[, 1]),
       fitted = list(residual = s2, stderr = unname(coefs[, 2]), reml_criterion = reml_criterion(w, s2)),
       held = list(residual = 2000, stderr = sqrt(2000 * diag(unscaled)), reml_criterion = reml_criterion(w, 2000)))
}

out <- list(source = sprintf("R %s lm and a dense REML criterion", getRversion()),
            unweighted = reference(rep(1, n)), weighted = reference(sleep$w))
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, pretty = TRUE),
           file.path(out_dir, "repeated_residual_reference.json"))

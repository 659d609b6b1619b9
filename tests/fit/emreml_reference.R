# Reference numbers of the METHOD=EMREML programs of tests/fit/emreml_step_test.cpp:
# - the parameters and -2 Res Log Likelihood of each pass on Penicillin (random plate and
#   sample), by a dense computation on V: from (1, 1, 1), every pass updates all parameters at
#   once from the same point, theta_k <- theta_k y'P V_k P y / tr(P V_k), with V_k the
#   derivative of V in theta_k (Z_k Z_k' for a variance component, I for the residual);
# - sleepstudy with a REPEATED TYPE=VC structure alone (Dc a copy of Days, as a CLASS
#   variable), which is a fixed-effects model: lm's estimates and residual variance, and the
#   REML criterion of that fit.
# Writes sleepstudy_dc.csv and emreml_reference.json into tests/fit/data.
# Run from the repository root: Rscript tests/fit/emreml_reference.R
suppressPackageStartupMessages(library(jsonlite))
out_dir <- file.path("tests", "fit", "data")
peers <- file.path("tests", "peers", "data")

reml_criterion <- function(y, X, V) {
  Vi <- solve(V)
  XtViX <- crossprod(X, Vi %*% X)
  b <- solve(XtViX, crossprod(X, Vi %*% y))
  r <- y - X %*% b
  (length(y) - ncol(X)) * log(2 * pi) + as.numeric(determinant(V)$modulus) +
    as.numeric(determinant(XtViX)$modulus) + sum(r * (Vi %*% r))
}

pen <- read.csv(file.path(peers, "penicillin.csv"), stringsAsFactors = TRUE)
y <- pen$diameter
X <- matrix(1, nrow(pen), 1)
parts <- list(plate = tcrossprod(model.matrix(~ plate - 1, pen)),
              sample = tcrossprod(model.matrix(~ sample - 1, pen)),
              residual = diag(nrow(pen)))
theta <- c(1, 1, 1)
passes <- list()
for (i in 0:12) {
  V <- Reduce(`+`, Map(`*`, theta, parts))
  passes[[i + 1]] <- list(pass = i, parameters = theta, objective = reml_criterion(y, X, V))
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(crossprod(X, Vi %*% X), crossprod(X, Vi))
  Py <- P %*% y
  theta <- vapply(seq_along(parts), function(k) {
    theta[k] * sum(Py * (parts[[k]] %*% Py)) / sum(P * parts[[k]])
  }, numeric(1))
}

sleep <- read.csv(file.path(peers, "sleepstudy.csv"))
sleep$Dc <- sleep$Days
write.csv(sleep, file.path(out_dir, "sleepstudy_dc.csv"), row.names = FALSE, quote = FALSE)
fit <- lm(Reaction ~ Days, data = sleep)
coefs <- summary(fit)$coefficients
s2 <- summary(fit)$sigma^2
Xs <- model.matrix(fit)

out <- list(
  penicillin_passes = passes,
  sleepstudy_repeated_vc = list(
    source = sprintf("R %s lm", getRversion()),
    estimate = unname(coefs[, 1]), stderr = unname(coefs[, 2]), residual = s2,
    reml_criterion = reml_criterion(sleep$Reaction, Xs, diag(s2, nrow(sleep))))
)
writeLines(toJSON(out, digits = I(17), auto_unbox = TRUE, pretty = TRUE), file.path(out_dir, "emreml_reference.json"))

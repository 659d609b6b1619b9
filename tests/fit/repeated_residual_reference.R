# Reference numbers of tests/fit/repeated_residual_step_test.cpp: sleepstudy with a REPEATED
# TYPE=VC structure alone (Dc a copy of Days, as a CLASS variable; One a grouping variable of one
# level), a fixed-effects model whose one covariance parameter is the residual variance, with
# and without the weights w. For each: lm's estimates, its residual variance and standard
# errors, and the REML criterion there; and at a residual variance held at 2000, the standard
# errors sqrt(2000 diag((X'WX)^-1)) and the REML criterion, written out densely with
# V = sigma^2 W^-1:
#   (n - p) log(2 pi) + log|V| + log|X'V^-1 X| + r'V^-1 r,  r = y - X b,
# the convention of -2 Res Log Likelihood in tests/peers (lme4's REML criterion).
# And the same data twice as two BY groups: in the first the GROUP= effect G has one level (the
# fixed-effects model above), in the second two (odd and even subjects), a residual variance
# for each, the optimum of the dense REML criterion with V = diag(s2[G]) (checked against
# nlme's gls with varIdent).
# Writes sleepstudy_dcw.csv, sleepstudy_by_group.csv and repeated_residual_reference.json into
# tests/fit/data.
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

by_group <- rbind(data.frame(B = 1, sleep[, c("Subject", "Days", "Reaction", "Dc")], G = "a"),
                  data.frame(B = 2, sleep[, c("Subject", "Days", "Reaction", "Dc")],
                             G = ifelse(sleep$Subject %% 2 == 1, "a", "b")))
write.csv(by_group, file.path(out_dir, "sleepstudy_by_group.csv"), row.names = FALSE, quote = FALSE)
second <- by_group[by_group$B == 2, ]
in_a <- second$G == "a"
two_variances <- function(log_s2) {
  s2 <- ifelse(in_a, exp(log_s2[1]), exp(log_s2[2]))
  Vi <- diag(1 / s2)
  A <- crossprod(X, Vi %*% X)
  b <- solve(A, crossprod(X, Vi %*% y))
  r <- y - X %*% b
  (n - p) * log(2 * pi) + sum(log(s2)) + as.numeric(determinant(A)$modulus) + sum(r * (Vi %*% r))
}
# The REML equations of the two variances, s2_k = sum over group k of r_i^2 / (1 - h_ii) summed
# as sum r_i^2 / sum (1 - h_ii), with h the leverages of the weighted fit, iterated to their fixed
# point from optim's optimum.
opt <- optim(log(c(var(y[in_a]), var(y[!in_a]))), two_variances, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 1000))
s2 <- exp(opt$par)
for (i in 1:500) {
  v <- ifelse(in_a, s2[1], s2[2])
  A <- crossprod(X, X / v)
  b <- solve(A, crossprod(X, y / v))
  r <- as.vector(y - X %*% b)
  h <- rowSums((X %*% solve(A)) * X) / v
  s2 <- c(sum(r[in_a]^2) / sum(1 - h[in_a]), sum(r[!in_a]^2) / sum(1 - h[!in_a]))
}
opt <- list(par = log(s2), value = two_variances(log(s2)))
suppressPackageStartupMessages(library(nlme))
check <- gls(Reaction ~ Days, data = second, weights = varIdent(form = ~ 1 | G), method = "REML")
stopifnot(abs(-2 * as.numeric(logLik(check)) - opt$value) < 1e-6 * opt$value)

out <- list(source = sprintf("R %s lm and a dense REML criterion", getRversion()),
            unweighted = reference(rep(1, n)), weighted = reference(sleep$w),
            by_group_two_levels = list(residual = exp(opt$par), reml_criterion = opt$value,
                                       nlme_criterion = -2 * as.numeric(logLik(check))))
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, pretty = TRUE),
           file.path(out_dir, "repeated_residual_reference.json"))

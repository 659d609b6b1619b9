# Reference numbers for the likelihood tests: lme4's profiled REML criterion at given theta
# (devFunOnly = TRUE) and lm's fit of a fixed-effects-only model. The data sets are written
# next to the results so that the tests rebuild the same X, Z and y.
# Run: Rscript reml_reference.R   (writes data/*.csv)
suppressMessages(library(lme4))
set.seed(20261214)
out <- "data"

# Unbalanced one-way: y ~ x + (1 | g)
g <- factor(rep(1:5, times = c(3, 4, 2, 5, 4)))
x <- round(runif(length(g), 0, 10), 2)
y <- round(3 + 0.5 * x + rnorm(5, 0, 2)[g] + rnorm(length(g)), 3)
oneway <- data.frame(g = as.integer(g), x = x, y = y)
write.csv(oneway, file.path(out, "oneway.csv"), row.names = FALSE)

# Two crossed random intercepts, some cells empty: y ~ 1 + (1 | a) + (1 | b)
cells <- expand.grid(a = 1:4, b = 1:3)
cells <- cells[rep(seq_len(nrow(cells)), times = c(2, 1, 2, 1, 1, 2, 0, 2, 2, 1, 2, 2)), ]
cells$y <- round(10 + rnorm(4, 0, 1.5)[cells$a] + rnorm(3, 0, 1)[cells$b] + rnorm(nrow(cells)), 3)
crossed <- data.frame(a = cells$a, b = cells$b, y = cells$y)
write.csv(crossed, file.path(out, "crossed.csv"), row.names = FALSE)

# Correlated random intercept and slope: y ~ x + (1 + x | g)
g2 <- rep(1:6, each = 4)
x2 <- rep(c(0, 1, 2, 3), 6) + round(runif(24, -0.2, 0.2), 2)
u0 <- rnorm(6, 0, 1); u1 <- 0.4 * u0 + rnorm(6, 0, 0.5)
y2 <- round(1 + 0.8 * x2 + u0[g2] + u1[g2] * x2 + rnorm(24, 0, 0.6), 3)
slopes <- data.frame(g = g2, x = x2, y = y2)
write.csv(slopes, file.path(out, "slopes.csv"), row.names = FALSE)

rows <- list()
add <- function(model, thetas, values) {
  for (i in seq_along(thetas)) {
    th <- thetas[[i]]
    rows[[length(rows) + 1]] <<- data.frame(model = model, k = length(th),
      theta1 = th[1], theta2 = if (length(th) > 1) th[2] else NA,
      theta3 = if (length(th) > 2) th[3] else NA, criterion = values[i])
  }
}
ev <- function(formula, data, thetas) {
  f <- lmer(formula, data = data, REML = TRUE, devFunOnly = TRUE)
  sapply(thetas, function(th) f(th))
}
th1 <- list(0.5, 1, 2.25, 0.05)
add("oneway", th1, ev(y ~ x + (1 | g), transform(oneway, g = factor(g)), th1))
th2 <- list(c(0.5, 1.5), c(1, 0.3), c(2, 2))
add("crossed", th2, ev(y ~ 1 + (1 | a) + (1 | b), transform(crossed, a = factor(a), b = factor(b)), th2))
th3 <- list(c(1, 0.3, 0.5), c(0.7, -0.2, 0.4), c(1.5, 0.6, 0.2))
add("slopes", th3, ev(y ~ x + (1 + x | g), transform(slopes, g = factor(g)), th3))
res <- do.call(rbind, rows)
write.csv(format(res, digits = 17), file.path(out, "lme4_criterion.csv"), row.names = FALSE, quote = FALSE)

# Fixed effects only: y ~ x + factor(g) on the one-way data
fit <- lm(y ~ x + factor(g), data = oneway)
lmref <- data.frame(sse = sum(residuals(fit)^2), sigma2 = summary(fit)$sigma^2,
                    df = fit$df.residual, minus2_reml = -2 * as.numeric(logLik(fit, REML = TRUE)))
write.csv(format(lmref, digits = 17), file.path(out, "lm_fixed.csv"), row.names = FALSE, quote = FALSE)

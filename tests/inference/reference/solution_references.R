# Reference numbers of the solution and tests tables, written to solution_references.json.
# Run: Rscript solution_references.R (from this folder). Needs lme4, car, jsonlite.
#
# "twoway": y ~ A*B, A with levels 1 2 3, B with levels x y, every cell observed, unequal
#   counts. The design columns are Intercept, A1..A3, B1..B2, A1B1 A1B2 A2B1 A2B2 A3B1 A3B2;
#   a sweep in column order keeps Intercept, A1, A2, B1, A1B1, A2B1, which is lm with
#   treatment coding whose base is the last level. Type 3 F from car::Anova with sum
#   contrasts; chi-square p-values of the Wald statistic for infinite DF.
# "random": y ~ A + (1 | S), covariance parameters held (theta, sigma^2 below). The
#   Henderson system of the same design gives [b; u] and the inverse; lme4 at the same theta
#   gives the fixed effects, their standard errors and the Wald chi-square of A.
suppressPackageStartupMessages({library(lme4); library(car); library(jsonlite)})

base_last <- function(f) { contrasts(f) <- contr.treatment(nlevels(f), base = nlevels(f)); f }
ginverse_kept <- function(xtx, kept) { g <- matrix(0, nrow(xtx), ncol(xtx)); g[kept, kept] <- solve(xtx[kept, kept]); g }
dense <- function(m) unname(as.vector(t(m)))  # by rows

## twoway
A <- factor(c(1,1,1,1,2,2,2,3,3,3,3,3,1,2,3,3,2,1,1,2))
B <- factor(c("x","y","y","x","x","y","y","x","y","y","x","y","y","x","x","y","x","x","y","y"))
y <- c(12.1,14.3,15.0,11.8,17.2,19.9,20.4,9.7,13.9,14.6,10.2,15.1,14.8,16.9,10.5,13.2,17.8,12.6,15.4,19.1)
n <- length(y)
X <- cbind(1, model.matrix(~ A - 1), model.matrix(~ B - 1), model.matrix(~ A:B - 1))
# model.matrix(~A:B-1) orders columns A fastest; reorder to B fastest within A.
ab <- model.matrix(~ A:B - 1)
ab <- ab[, c("A1:Bx", "A1:By", "A2:Bx", "A2:By", "A3:Bx", "A3:By")]
X <- cbind(1, model.matrix(~ A - 1), model.matrix(~ B - 1), ab)
xtx <- crossprod(X)
kept <- c(1, 2, 3, 5, 7, 9)
G <- ginverse_kept(xtx, kept)
b <- as.vector(G %*% crossprod(X, y))
fit <- lm(y ~ A * B, data = data.frame(y, A = base_last(A), B = base_last(B)))
stopifnot(isTRUE(all.equal(unname(coef(fit)), b[kept], tolerance = 1e-10)))
mse <- summary(fit)$sigma^2
dfe <- fit$df.residual
co <- summary(fit)$coefficients
ci <- confint(fit, level = 0.95)
sum_fit <- lm(y ~ A * B, data = data.frame(y, A = A, B = B), contrasts = list(A = "contr.sum", B = "contr.sum"))
an <- car::Anova(sum_fit, type = 3)
tests <- lapply(c("A", "B", "A:B"), function(e) {
  f <- an[e, "F value"]; d <- an[e, "Df"]
  list(effect = e, num_df = d, den_df = dfe, f = f, p = an[e, "Pr(>F)"],
       chisq = f * d, p_chisq = pchisq(f * d, d, lower.tail = FALSE))
})
twoway <- list(p = ncol(X), xtx = dense(xtx), ginverse = dense(G), solution = b, mse = mse, df = dfe,
               kept = kept - 1,
               estimate = unname(co[, 1]), stderr = unname(co[, 2]), t = unname(co[, 3]),
               probt = unname(co[, 4]), lower = unname(ci[, 1]), upper = unname(ci[, 2]),
               z_p = 2 * pnorm(-abs(unname(co[, 3]))),
               z_lower = unname(co[, 1] - qnorm(0.975) * co[, 2]),
               z_upper = unname(co[, 1] + qnorm(0.975) * co[, 2]),
               tests = tests)

## random
S <- factor(c(1,1,1,2,2,2,2,3,3,3,4,4,4,4,4,1,2,3,4,1))
d2 <- data.frame(y = y, A = A, S = S)
theta <- 0.8
lf <- lFormula(y ~ A + (1 | S), data = d2, REML = TRUE)
dev <- do.call(mkLmerDevfun, lf)
invisible(dev(theta))
m <- mkMerMod(environment(dev), list(par = theta, fval = dev(theta), conv = 0), lf$reTrms, fr = lf$fr)
s2 <- sigma(m)^2
s2u <- (theta^2) * s2
Xr <- cbind(1, model.matrix(~ A - 1))
Z <- model.matrix(~ S - 1)
C <- rbind(cbind(crossprod(Xr), crossprod(Xr, Z)), cbind(crossprod(Z, Xr), crossprod(Z) + diag(s2 / s2u, ncol(Z)))) / s2
rhs <- c(crossprod(Xr, y), crossprod(Z, y)) / s2
keptr <- c(1, 2, 3, 5, 6, 7, 8)
Ci <- ginverse_kept(C, keptr)
sol <- as.vector(Ci %*% rhs)
# lme4 with base-last coding at the same theta: the ParameterEstimates rows Intercept, A1, A2.
lf_last <- lFormula(y ~ A + (1 | S), data = transform(d2, A = base_last(A)), REML = TRUE)
dev_last <- do.call(mkLmerDevfun, lf_last)
invisible(dev_last(theta))
m_last <- mkMerMod(environment(dev_last), list(par = theta, fval = dev_last(theta), conv = 0), lf_last$reTrms, fr = lf_last$fr)
stopifnot(isTRUE(all.equal(unname(fixef(m_last)), sol[c(1, 2, 3)], tolerance = 1e-8)))
se_fixed <- sqrt(diag(as.matrix(vcov(m_last))))
stopifnot(isTRUE(all.equal(unname(se_fixed), sqrt(diag(Ci))[c(1, 2, 3)], tolerance = 1e-8)))
stopifnot(isTRUE(all.equal(unname(ranef(m_last)$S[, 1]), sol[5:8], tolerance = 1e-8)))
ddf <- 15
u <- sol[5:8]
se_u <- sqrt(diag(Ci)[5:8])
lf_sum <- lFormula(y ~ A + (1 | S), data = d2, REML = TRUE, control = lmerControl(), contrasts = list(A = "contr.sum"))
dev_sum <- do.call(mkLmerDevfun, lf_sum)
invisible(dev_sum(theta))
m_sum <- mkMerMod(environment(dev_sum), list(par = theta, fval = dev_sum(theta), conv = 0), lf_sum$reTrms, fr = lf_sum$fr)
wald <- car::Anova(m_sum, type = 3)
random <- list(p = 4, q = 4, ginverse = dense(Ci), solution = sol, sigma2 = s2,
               estimate = unname(fixef(m_last)), stderr = unname(se_fixed),
               u = u, se_u = se_u, ddf = ddf, t_u = u / se_u, p_u = 2 * pt(-abs(u / se_u), ddf),
               lower_u = u - qt(0.95, ddf) * se_u, upper_u = u + qt(0.95, ddf) * se_u,
               a_chisq = wald["A", "Chisq"], a_df = wald["A", "Df"], a_p_chisq = wald["A", "Pr(>Chisq)"],
               a_f = wald["A", "Chisq"] / wald["A", "Df"],
               a_p_f = pf(wald["A", "Chisq"] / wald["A", "Df"], wald["A", "Df"], ddf, lower.tail = FALSE))
writeLines(toJSON(list(twoway = twoway, random = random), digits = NA, auto_unbox = TRUE, pretty = TRUE),
           "solution_references.json")

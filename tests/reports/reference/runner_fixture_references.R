# Reference numbers of the runner fixtures (data/plots.csv), from lme4. Run from this folder:
#   Rscript runner_fixture_references.R
# and commit the JSON it writes; CI reads only the JSON.
suppressMessages({ library(lme4); library(nlme) })
fmt <- function(x) formatC(x, digits = 17, format = "g")
d <- read.csv("../data/plots.csv", na.strings = ".")
d <- d[!is.na(d$y), ]
d$block <- factor(d$block)
d$trt <- factor(d$trt)
m <- lmer(y ~ trt + (1 | block), data = d, REML = TRUE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.2, rhoend = 1e-12)))
vc <- as.data.frame(VarCorr(m))
pairs <- list(random_intercept_reml_criterion = REMLcrit(m),
              random_intercept_block = vc$vcov[1],
              random_intercept_residual = vc$vcov[2])
# PARMS (1 2) (0.5 1 1.5): the profiled REML criterion at each grid point depends only on the
# ratio of the block variance to the residual variance, theta = sqrt(ratio) in lme4's terms.
dev <- lmer(y ~ trt + (1 | block), data = d, REML = TRUE, devFunOnly = TRUE)
grid <- expand.grid(residual = c(0.5, 1, 1.5), block = c(1, 2))
pairs$parms_grid_objectives <- paste(vapply(sqrt(grid$block / grid$residual), dev, 0), collapse = " ")
# PARMS (600 612) (9.6) (35) (655) for the UN random intercept and slope of sleepstudy: lme4's
# theta is the Cholesky factor of G / residual, by columns of the lower triangle.
s <- read.csv("../../../examples/data/sleepstudy.csv")
sdev <- lmer(Reaction ~ Days + (Days | Subject), data = s, REML = TRUE, devFunOnly = TRUE)
un_point <- function(v11) {
  l <- t(chol(matrix(c(v11, 9.6, 9.6, 35), 2) / 655))
  sdev(c(l[1, 1], l[2, 1], l[2, 2]))
}
pairs$parms_un_objectives <- paste(format(c(un_point(600), un_point(612)), digits = 15), collapse = " ")
# REPEATED trt / SUBJECT=block TYPE=AR(1): the levels of trt are the times 1, 2, 3 within a block.
d$time <- as.integer(d$trt)
g <- gls(y ~ trt, data = d, method = "REML", correlation = corAR1(form = ~ time | block),
         control = glsControl(tolerance = 1e-12, msTol = 1e-12))
pairs$ar1_reml_criterion <- -2 * as.numeric(logLik(g))
pairs$ar1_rho <- as.numeric(coef(g$modelStruct$corStruct, unconstrained = FALSE))
pairs$ar1_residual <- g$sigma^2
show <- function(v) if (is.character(v)) paste0("[", gsub(" ", ", ", v), "]") else fmt(v)
body <- paste0("  \"", names(pairs), "\": ", vapply(pairs, show, ""), collapse = ",\n")
writeLines(paste0("{\n", body, "\n}"), "runner_fixture_references.json")

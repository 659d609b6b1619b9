# Reference numbers of the fits that end on a bound or that must not depend on the response's
# units (tests/fit/bound_step_test.cpp, data_invariance_test.cpp). Writes the data sets
# chickweight.csv, dyestuff2.csv, un12.csv and sleepstudy_days.csv beside the results, bounds_reference.json.
# Run from the repository root: Rscript tests/fit/bounds_reference.R
suppressPackageStartupMessages({
  library(lme4)
  library(nlme)
  library(jsonlite)
})
out_dir <- file.path("tests", "fit", "data")
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                   check.conv.singular = "ignore")

un_rows <- function(m) {
  vc <- as.data.frame(VarCorr(m))
  # (Intercept) variance, covariance, slope variance, residual: UN(1,1), UN(2,1), UN(2,2), Residual
  c(vc$vcov[1], vc$vcov[3], vc$vcov[2], vc$vcov[4])
}

# ChickWeight, one fit per diet: random intercept and slope on Time per chick. On diets 2 and 3
# the optimum has correlation -1 (lme4's relative factor has theta22 = 0).
cw <- as.data.frame(ChickWeight)
cw_out <- data.frame(Chick = as.integer(as.character(cw$Chick)), Diet = as.integer(as.character(cw$Diet)),
                     Time = cw$Time, weight = cw$weight)
write.csv(cw_out, file.path(out_dir, "chickweight.csv"), row.names = FALSE, quote = FALSE)
chick <- lapply(sort(unique(cw_out$Diet)), function(d) {
  s <- cw_out[cw_out$Diet == d, ]
  s$Chick <- factor(s$Chick)
  m <- lmer(weight ~ Time + (Time | Chick), data = s, REML = TRUE, control = ctl)
  list(diet = d, observations = nrow(s), reml_criterion = REMLcrit(m), theta = getME(m, "theta"),
       cov_parms = un_rows(m), fixed = unname(fixef(m)))
})

# Dyestuff2: the batch variance's REML optimum is 0.
data(Dyestuff2, package = "lme4")
ds2 <- data.frame(Batch = as.character(Dyestuff2$Batch), Yield = Dyestuff2$Yield)
write.csv(ds2, file.path(out_dir, "dyestuff2.csv"), row.names = FALSE, quote = FALSE)
m2 <- lmer(Yield ~ 1 + (1 | Batch), data = ds2, REML = TRUE, control = ctl)
vc2 <- as.data.frame(VarCorr(m2))
dyestuff2 <- list(observations = nrow(ds2), reml_criterion = REMLcrit(m2),
                  cov_parms = c(if (vc2$vcov[1] < 1e-12) 0 else vc2$vcov[1], vc2$vcov[2]),
                  fixed = unname(fixef(m2)))

# Twelve subjects by five times with an unstructured residual covariance, a covariate x.
set.seed(4612)
S <- 12; T <- 5
Sig <- outer(1:T, 1:T, function(i, j) 0.6^abs(i - j)) * outer(sqrt(1:T), sqrt(1:T))
R <- chol(Sig)
un12 <- do.call(rbind, lapply(1:S, function(i) {
  e <- as.vector(t(R) %*% rnorm(T))
  x <- round(runif(T, 0, 10), 2)
  data.frame(s = sprintf("s%02d", i), t = 1:T, x = x, y = round(20 + 1.5 * x + 3 * e, 3))
}))
write.csv(un12, file.path(out_dir, "un12.csv"), row.names = FALSE, quote = FALSE)
g <- gls(y ~ x, data = un12, correlation = corSymm(form = ~ t | s), weights = varIdent(form = ~ 1 | t),
         method = "REML",
         control = glsControl(maxIter = 1000, msMaxIter = 1000, tolerance = 1e-12, msTol = 1e-14))
V <- getVarCov(g)
un12_ref <- list(observations = nrow(un12), reml_criterion = as.numeric(-2 * logLik(g)),
                 cov_parms = V[lower.tri(V, diag = TRUE)][order(row(V)[lower.tri(V, diag = TRUE)])],
                 fixed = unname(coef(g)))

# sleepstudy with an unstructured residual covariance over the ten days of each subject (the
# same model as REPEATED Day / SUBJECT=Subject TYPE=UN), fitted in the data's units; the test
# moves the response's units from 1e-6 to 1e10.
data(sleepstudy, package = "lme4")
ss <- data.frame(Subject = as.integer(as.character(sleepstudy$Subject)), Days = sleepstudy$Days,
                 Day = sleepstudy$Days, Reaction = sleepstudy$Reaction)
write.csv(ss, file.path(out_dir, "sleepstudy_days.csv"), row.names = FALSE, quote = FALSE)
gs <- gls(Reaction ~ Days, data = ss, correlation = corSymm(form = ~ 1 | Subject),
          weights = varIdent(form = ~ 1 | Day), method = "REML",
          control = glsControl(maxIter = 1000, msMaxIter = 1000, tolerance = 1e-12, msTol = 1e-14))
# gls stops about 1e-4 from the optimum in the covariances: optim's BFGS on the REML criterion
# itself (written out below), over the Cholesky factor of V, finishes from there.
Xs <- cbind(1, ss$Days)
ys <- split(ss$Reaction, ss$Subject)
Xsub <- split(as.data.frame(Xs), ss$Subject)
reml <- function(l) {
  L <- matrix(0, 10, 10)
  L[lower.tri(L, diag = TRUE)] <- l
  V <- L %*% t(L)
  Vi <- chol2inv(chol(V))
  XVX <- 0; XVy <- 0; yVy <- 0
  for (k in seq_along(ys)) {
    X <- as.matrix(Xsub[[k]]); y <- ys[[k]]
    XVX <- XVX + t(X) %*% Vi %*% X; XVy <- XVy + t(X) %*% Vi %*% y; yVy <- yVy + sum(y * (Vi %*% y))
  }
  b <- solve(XVX, XVy)
  n <- length(ss$Reaction); p <- 2
  as.numeric(length(ys) * 2 * sum(log(diag(chol(V)))) + determinant(XVX)$modulus + yVy - sum(b * XVy) +
               (n - p) * log(2 * pi))
}
L0 <- t(chol(as.matrix(getVarCov(gs))))
opt <- optim(L0[lower.tri(L0, diag = TRUE)], reml, method = "BFGS",
             control = list(maxit = 10000, reltol = 1e-16))
Lh <- matrix(0, 10, 10)
Lh[lower.tri(Lh, diag = TRUE)] <- opt$par
Vs <- Lh %*% t(Lh)
Vsi <- chol2inv(chol(Vs))
XVX <- Reduce(`+`, lapply(seq_along(ys), function(k) t(as.matrix(Xsub[[k]])) %*% Vsi %*% as.matrix(Xsub[[k]])))
XVy <- Reduce(`+`, lapply(seq_along(ys), function(k) t(as.matrix(Xsub[[k]])) %*% Vsi %*% ys[[k]]))
sleep_fixed <- as.vector(solve(XVX, XVy))
sleep_ref <- list(observations = nrow(ss), reml_criterion = opt$value, gls_reml_criterion = as.numeric(-2 * logLik(gs)),
                  cov_parms = Vs[lower.tri(Vs, diag = TRUE)][order(row(Vs)[lower.tri(Vs, diag = TRUE)])],
                  fixed = sleep_fixed)

doc <- list(source = sprintf("lme4 %s lmer REML (bobyqa, rhoend 1e-12); nlme %s gls REML",
                             packageVersion("lme4"), packageVersion("nlme")),
            chickweight = chick, dyestuff2 = dyestuff2, un12 = un12_ref,
            sleepstudy_un = sleep_ref)
writeLines(toJSON(doc, auto_unbox = TRUE, digits = I(17), pretty = TRUE),
           file.path(out_dir, "bounds_reference.json"))

# Times the peer's fit of one benchmark case on its generated data and prints one JSON
# line: the median wall time of the fit call over the runs, the fit's REML criterion and
# its covariance parameters in the order of the case program's CovParms table, and (when
# data.table is installed) the median wall time of data.table::fread reading the same CSV
# at its default settings. With QOR, qor's covariance parameters in its CovParms order (comma
# separated), it also gives the peer's own criterion at qor's point (criterion_at_qor), computed
# after the timed fits: lme4's REML deviance function at qor's theta, or gls's REML criterion
# with its correlation and variance parameters held at qor's.
#   Rscript bench/data/peer_fit.R CASE CSV RUNS [QOR]
suppressPackageStartupMessages({ library(lme4); library(nlme); library(jsonlite) })
args <- commandArgs(trailingOnly = TRUE)
case <- args[1]; csv <- args[2]; runs <- as.integer(args[3])
qor_point <- if (length(args) >= 4) as.numeric(strsplit(args[4], ",")[[1]]) else NULL
d <- read.csv(csv, stringsAsFactors = TRUE)

vc_of <- function(m, groups) {
  v <- as.data.frame(VarCorr(m))
  c(sapply(groups, function(g) v$vcov[v$grp == g & is.na(v$var2)][1]), sigma(m)^2)
}
# lme4's criterion at qor's point: its deviance function at theta, the relative factor of qor's G
# (the variances of `groups`, then the residual variance, for intercepts only).
lme4_at_vc <- function(groups) function(m, q) {
  s2 <- q[length(q)]
  theta <- getME(m, "theta")
  keys <- paste0(groups, ".(Intercept)")
  if (length(q) != length(groups) + 1 || !all(keys %in% names(theta))) return(NA)
  theta[keys] <- sqrt(q[seq_along(groups)] / s2)
  lmer(formula(m), d, REML = TRUE, devFunOnly = TRUE)(unname(theta))
}
# gls's criterion with its correlation (and variance ratio) parameters held at qor's.
gls_at_ar1 <- function(m, q) {
  d$time <- as.integer(d$time)
  held <- update(m, correlation = corAR1(value = q[1], form = ~ time | subj, fixed = TRUE))
  -2 * as.numeric(logLik(held))
}
gls_at_un <- function(m, q) {
  d$time <- as.integer(d$time)
  k <- round((sqrt(8 * length(q) + 1) - 1) / 2)
  v <- matrix(0, k, k)
  v[upper.tri(v, diag = TRUE)] <- q
  v <- v + t(v) - diag(diag(v))
  sds <- sqrt(diag(v))
  ratios <- setNames(sds / sds[1], as.character(sort(unique(d$time))))
  held <- update(m, correlation = corSymm(value = cov2cor(v)[lower.tri(v)], form = ~ time | subj, fixed = TRUE),
                 weights = varIdent(form = ~ 1 | time, fixed = ratios[-1]))
  -2 * as.numeric(logLik(held))
}
# The dense cases: y on x1, x2, ... The fixed form by lm.fit, its REML criterion (residual
# variance profiled) from the fit's QR; the random form (the covariates' coefficients of one
# variance s2u, an intercept fixed) by a dense REML solve: with Z Z' = U D U', V = I + r Z Z'
# (r = s2u / s2) is diagonal in U's basis, and the profiled criterion is minimized over log r.
dense_xy <- function() {
  z <- as.matrix(d[, grep("^x[0-9]+$", names(d))])
  list(x = cbind(1, z), z = z, y = d$y)
}
lm_reml <- function(f, n, p, s2 = NULL) {
  rss <- sum(f$residuals^2)
  logdet_xx <- 2 * sum(log(abs(diag(f$qr$qr)[seq_len(p)])))
  if (is.null(s2)) s2 <- rss / (n - p)
  (n - p) * log(2 * pi * s2) + logdet_xx + rss / s2
}
dense_reml <- function(xy) {
  n <- length(xy$y)
  e <- eigen(tcrossprod(xy$z), symmetric = TRUE)
  ut1 <- drop(crossprod(e$vectors, rep(1, n))); uty <- drop(crossprod(e$vectors, xy$y))
  dd <- pmax(e$values, 0)
  crit <- function(log_r, s2 = NULL) {
    w <- 1 / (1 + exp(log_r) * dd)
    a <- sum(w * ut1^2); b <- sum(w * ut1 * uty) / a
    q <- sum(w * (uty - ut1 * b)^2)
    if (is.null(s2)) s2 <- q / (n - 1)
    (n - 1) * log(2 * pi * s2) - sum(log(w)) + log(a) + q / s2
  }
  o <- optimize(crit, c(-30, 10), tol = 1e-10)
  w <- 1 / (1 + exp(o$minimum) * dd); a <- sum(w * ut1^2)
  s2 <- sum(w * (uty - ut1 * sum(w * ut1 * uty) / a)^2) / (n - 1)
  list(reml_criterion = o$objective, cov = c(exp(o$minimum) * s2, s2), crit = crit)
}
fits <- list(
  dense_fixed_2000x1500 = list(peer = "lm.fit",
                               fit = function() {
                                 xy <- dense_xy()
                                 f <- lm.fit(xy$x, xy$y)
                                 n <- length(xy$y); p <- ncol(xy$x)
                                 list(reml_criterion = lm_reml(f, n, p), cov = sum(f$residuals^2) / (n - p),
                                      at = function(q) lm_reml(f, n, p, q[1]))
                               },
                               cov = function(m) m$cov, at = function(m, q) m$at(q)),
  dense_random_2000x1500 = list(peer = "dense REML",
                                fit = function() dense_reml(dense_xy()),
                                cov = function(m) m$cov,
                                at = function(m, q) m$crit(log(q[1] / q[2]), q[2])),
  random_intercept_100k = list(peer = "lme4", fit = function() lmer(y ~ x + (1 | g), d),
                               cov = function(m) vc_of(m, "g"), at = lme4_at_vc("g")),
  crossed_5000x500 = list(peer = "lme4", fit = function() lmer(y ~ cond + (1 | subj) + (1 | item), d),
                          cov = function(m) vc_of(m, c("subj", "item")), at = lme4_at_vc(c("subj", "item"))),
  nested_sires_50k = list(peer = "lme4", fit = function() lmer(y ~ 1 + (1 | stud) + (1 | stud:sire), d),
                          cov = function(m) vc_of(m, c("stud", "stud:sire")), at = lme4_at_vc(c("stud", "stud:sire"))),
  intercept_slope_10k = list(peer = "lme4", fit = function() lmer(y ~ t + (t | subj), d),
                             cov = function(m) {
                               v <- as.data.frame(VarCorr(m))
                               c(v$vcov[1], v$vcov[3], v$vcov[2], sigma(m)^2)
                             },
                             # qor's UN(1,1), UN(2,1), UN(2,2) relative to the residual variance,
                             # as their lower Cholesky factor: lme4's theta of (t | subj)
                             at = function(m, q) {
                               g <- matrix(c(q[1], q[2], q[2], q[3]), 2) / q[4]
                               l <- t(chol(g))
                               lmer(formula(m), d, REML = TRUE, devFunOnly = TRUE)(c(l[1, 1], l[2, 1], l[2, 2]))
                             }),
  nested_fixed_1m = list(peer = "lme4", fit = function() lmer(y ~ f2 + f5 + f49 + x + (1 | a) + (1 | a:b), d),
                         cov = function(m) vc_of(m, c("a", "a:b")), at = lme4_at_vc(c("a", "a:b"))),
  nested_fixed_100k = list(peer = "lme4", fit = function() lmer(y ~ f2 + f5 + f49 + x + (1 | a) + (1 | a:b), d),
                           cov = function(m) vc_of(m, c("a", "a:b")), at = lme4_at_vc(c("a", "a:b"))),
  startup_100 = list(peer = "lme4", fit = function() lmer(y ~ x + (1 | g), d), cov = function(m) vc_of(m, "g"), at = lme4_at_vc("g")),
  repeated_ar1_20k = list(peer = "nlme", fit = function() {
                            d$time <- as.integer(d$time)
                            gls(y ~ trt + factor(time), d, correlation = corAR1(form = ~ time | subj), method = "REML")
                          },
                          cov = function(m) c(coef(m$modelStruct$corStruct, unconstrained = FALSE), sigma(m)^2),
                          at = gls_at_ar1),
  repeated_un4_50k = list(peer = "nlme", fit = function() {
                            d$time <- as.integer(d$time)
                            gls(y ~ trt + factor(time), d, correlation = corSymm(form = ~ time | subj),
                                weights = varIdent(form = ~ 1 | time), method = "REML")
                          },
                          cov = function(m) { v <- getVarCov(m); v[upper.tri(v, diag = TRUE)] },
                          at = gls_at_un),
  inst_eval_a = list(peer = "lme4", fit = function() lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept), d),
                     cov = function(m) vc_of(m, c("s", "d", "dept")), at = lme4_at_vc(c("s", "d", "dept"))),
  inst_eval_b = list(peer = "lme4", fit = function() lmer(y ~ service * dept + (1 | s) + (1 | d), d),
                     cov = function(m) vc_of(m, c("s", "d")), at = lme4_at_vc(c("s", "d"))),
  crossed_1m = list(peer = "lme4", fit = function() lmer(y ~ cond + (1 | subj) + (1 | item), d),
                    cov = function(m) vc_of(m, c("subj", "item")), at = lme4_at_vc(c("subj", "item"))),
  crossed_5m = list(peer = "lme4", fit = function() lmer(y ~ cond + (1 | subj) + (1 | item), d),
                    cov = function(m) vc_of(m, c("subj", "item")), at = lme4_at_vc(c("subj", "item"))))
fits$repeated_ar1_50k <- fits$repeated_ar1_20k
fits$repeated_ar1_2m <- fits$repeated_ar1_20k
if (case %in% c("inst_eval_a", "inst_eval_b")) for (v in c("s", "d", "dept", "service")) d[[v]] <- factor(d[[v]])

chosen <- fits[[case]]
if (is.null(chosen)) {
  cat(toJSON(list(case = case, peer = NA), auto_unbox = TRUE), "\n")
  quit(status = 0)
}
times <- numeric(runs); m <- NULL
for (r in seq_len(runs)) times[r] <- system.time(m <- chosen$fit())[["elapsed"]]
crit <- if (inherits(m, "merMod")) REMLcrit(m) else if (is.list(m) && !is.null(m$reml_criterion)) m$reml_criterion else -2 * as.numeric(logLik(m))
# lme4's own check of its optimum (the scaled gradient there): FALSE when it warns that the
# model failed to converge; NA for a peer without such a check.
converged <- NA
if (inherits(m, "merMod")) converged <- !any(grepl("failed to converge", m@optinfo$conv$lme4$messages))
# NA where the point is not one the peer's criterion can take (a variance qor puts at 0, say).
at_qor <- NA
if (!is.null(qor_point) && !is.null(chosen$at) && all(is.finite(qor_point)))
  at_qor <- tryCatch(as.numeric(chosen$at(m, qor_point)), error = function(e) NA)
read_seconds <- NA
if (requireNamespace("data.table", quietly = TRUE)) {
  reads <- numeric(runs)
  for (r in seq_len(runs)) reads[r] <- system.time(data.table::fread(csv))[["elapsed"]]
  read_seconds <- median(reads)
}
cat(toJSON(list(case = case, peer = chosen$peer, seconds = median(times), reml_criterion = crit,
                cov_parms = I(unname(chosen$cov(m))), read_seconds = read_seconds, converged = converged,
                criterion_at_qor = at_qor), auto_unbox = TRUE, digits = I(15)), "\n")

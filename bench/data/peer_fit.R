# Times the peer's fit of one benchmark case on its generated data and prints one JSON
# line: the median wall time of the fit call over the runs, the fit's REML criterion and
# its covariance parameters in the order of the case program's CovParms table, and (when
# data.table is installed) the median wall time of data.table::fread reading the same CSV
# at its default settings.
#   Rscript bench/data/peer_fit.R CASE CSV RUNS
suppressPackageStartupMessages({ library(lme4); library(nlme); library(jsonlite) })
args <- commandArgs(trailingOnly = TRUE)
case <- args[1]; csv <- args[2]; runs <- as.integer(args[3])
d <- read.csv(csv, stringsAsFactors = TRUE)

vc_of <- function(m, groups) {
  v <- as.data.frame(VarCorr(m))
  c(sapply(groups, function(g) v$vcov[v$grp == g & is.na(v$var2)][1]), sigma(m)^2)
}
fits <- list(
  random_intercept_100k = list(peer = "lme4", fit = function() lmer(y ~ x + (1 | g), d),
                               cov = function(m) vc_of(m, "g")),
  crossed_5000x500 = list(peer = "lme4", fit = function() lmer(y ~ cond + (1 | subj) + (1 | item), d),
                          cov = function(m) vc_of(m, c("subj", "item"))),
  nested_sires_50k = list(peer = "lme4", fit = function() lmer(y ~ 1 + (1 | stud) + (1 | stud:sire), d),
                          cov = function(m) vc_of(m, c("stud", "stud:sire"))),
  intercept_slope_10k = list(peer = "lme4", fit = function() lmer(y ~ t + (t | subj), d),
                             cov = function(m) {
                               v <- as.data.frame(VarCorr(m))
                               c(v$vcov[1], v$vcov[3], v$vcov[2], sigma(m)^2)
                             }),
  nested_fixed_1m = list(peer = "lme4", fit = function() lmer(y ~ f2 + f5 + f49 + x + (1 | a) + (1 | a:b), d),
                         cov = function(m) vc_of(m, c("a", "a:b"))),
  nested_fixed_100k = list(peer = "lme4", fit = function() lmer(y ~ f2 + f5 + f49 + x + (1 | a) + (1 | a:b), d),
                           cov = function(m) vc_of(m, c("a", "a:b"))),
  startup_100 = list(peer = "lme4", fit = function() lmer(y ~ x + (1 | g), d), cov = function(m) vc_of(m, "g")),
  repeated_ar1_20k = list(peer = "nlme", fit = function() {
                            d$time <- as.integer(d$time)
                            gls(y ~ trt + factor(time), d, correlation = corAR1(form = ~ time | subj), method = "REML")
                          },
                          cov = function(m) c(coef(m$modelStruct$corStruct, unconstrained = FALSE), sigma(m)^2)),
  repeated_un4_50k = list(peer = "nlme", fit = function() {
                            d$time <- as.integer(d$time)
                            gls(y ~ trt + factor(time), d, correlation = corSymm(form = ~ time | subj),
                                weights = varIdent(form = ~ 1 | time), method = "REML")
                          },
                          cov = function(m) { v <- getVarCov(m); v[upper.tri(v, diag = TRUE)] }),
  inst_eval_a = list(peer = "lme4", fit = function() lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept), d),
                     cov = function(m) vc_of(m, c("s", "d", "dept"))),
  inst_eval_b = list(peer = "lme4", fit = function() lmer(y ~ service * dept + (1 | s) + (1 | d), d),
                     cov = function(m) vc_of(m, c("s", "d"))),
  crossed_1m = list(peer = "lme4", fit = function() lmer(y ~ cond + (1 | subj) + (1 | item), d),
                    cov = function(m) vc_of(m, c("subj", "item"))),
  crossed_5m = list(peer = "lme4", fit = function() lmer(y ~ cond + (1 | subj) + (1 | item), d),
                    cov = function(m) vc_of(m, c("subj", "item"))))
fits$repeated_ar1_50k <- fits$repeated_ar1_20k
if (case %in% c("inst_eval_a", "inst_eval_b")) for (v in c("s", "d", "dept", "service")) d[[v]] <- factor(d[[v]])

chosen <- fits[[case]]
if (is.null(chosen)) {
  cat(toJSON(list(case = case, peer = NA), auto_unbox = TRUE), "\n")
  quit(status = 0)
}
times <- numeric(runs); m <- NULL
for (r in seq_len(runs)) times[r] <- system.time(m <- chosen$fit())[["elapsed"]]
crit <- if (inherits(m, "merMod")) REMLcrit(m) else -2 * as.numeric(logLik(m))
# lme4's own check of its optimum (the scaled gradient there): FALSE when it warns that the
# model failed to converge; NA for a peer without such a check.
converged <- NA
if (inherits(m, "merMod")) converged <- !any(grepl("failed to converge", m@optinfo$conv$lme4$messages))
read_seconds <- NA
if (requireNamespace("data.table", quietly = TRUE)) {
  reads <- numeric(runs)
  for (r in seq_len(runs)) reads[r] <- system.time(data.table::fread(csv))[["elapsed"]]
  read_seconds <- median(reads)
}
cat(toJSON(list(case = case, peer = chosen$peer, seconds = median(times), reml_criterion = crit,
                cov_parms = unname(chosen$cov(m)), read_seconds = read_seconds, converged = converged), auto_unbox = TRUE, digits = I(15)), "\n")

# Reference numbers of the OUTPUT and BLUP= data sets and of the MMEq and R tables, from base R
# (dense mixed-model equations), lme4 and nlme. Writes the data sets the cases read to data/
# and the expected numbers to reference/*.json. Run from the repository root:
#   Rscript tests/output/make_references.R
suppressPackageStartupMessages({
  library(jsonlite)
})
here <- "tests/output"
examples <- "examples/data"
# Numbers with 12 significant digits (the comparisons allow 1e-9 relative at the tightest);
# one line per top-level entry.
write_json_file <- function(x, name) {
  lines <- vapply(names(x), function(k) {
    paste0(toJSON(k, auto_unbox = TRUE), ": ",
           toJSON(x[[k]], digits = I(12), auto_unbox = TRUE, null = "null", na = "null"))
  }, "")
  writeLines(c("{", paste0("  ", lines, c(rep(",", length(lines) - 1), "")), "}"), file.path(here, "reference", name))
}
# Byte-order levels, as the procedure orders formatted values.
byte_levels <- function(x) {
  old <- Sys.getlocale("LC_COLLATE")
  Sys.setlocale("LC_COLLATE", "C")
  on.exit(Sys.setlocale("LC_COLLATE", old))
  sort(unique(x))
}
indicators <- function(x, levels) sapply(levels, function(l) as.numeric(x == l))

# --- BLUP= ------------------------------------------------------------------------------------
# Oats sorted by Variety; per Variety: yield = Intercept + nitro (numeric CLASS, last level
# aliased) + Block (character CLASS) with the variances given: Block 200, residual 150. The
# solution of the dense equations [X'X/s, X'Z/s; Z'X/s, Z'Z/s + I/g] (X without its aliased
# column, whose estimate is 0).
oats <- read.csv(file.path(examples, "oats.csv"), stringsAsFactors = FALSE)
write.csv(oats[order(oats$nitro, oats$Block, oats$Variety), ], file.path(here, "data", "oats_by_nitro.csv"),
          row.names = FALSE, quote = FALSE)
oats <- oats[order(oats$Variety, oats$Block, oats$nitro), ]
write.csv(oats, file.path(here, "data", "oats_by_variety.csv"), row.names = FALSE, quote = FALSE)
g_block <- 200
s_resid <- 150
blocks <- byte_levels(oats$Block)
nitro <- sort(unique(oats$nitro))
groups <- list()
for (v in byte_levels(oats$Variety)) {
  d <- oats[oats$Variety == v, ]
  X <- cbind(1, indicators(d$nitro, nitro))
  keep <- c(1, 2, 3, 4)  # the last nitro column is aliased
  Z <- indicators(d$Block, blocks)
  Xk <- X[, keep]
  C <- rbind(cbind(crossprod(Xk), crossprod(Xk, Z)),
             cbind(crossprod(Z, Xk), crossprod(Z) + diag(s_resid / g_block, ncol(Z)))) / s_resid
  rhs <- c(crossprod(Xk, d$yield), crossprod(Z, d$yield)) / s_resid
  sol <- solve(C, rhs)
  b <- numeric(ncol(X))
  b[keep] <- sol[seq_along(keep)]
  u <- sol[-seq_along(keep)]
  rows <- list(list("BLUE", "Intercept", "", "._", b[1]))
  for (k in seq_along(nitro)) rows[[length(rows) + 1]] <- list("BLUE", "nitro", "", nitro[k], b[k + 1])
  for (k in seq_along(blocks)) rows[[length(rows) + 1]] <- list("BLUP", "Block", blocks[k], "._", u[k])
  groups[[length(groups) + 1]] <- list(Variety = v, rows = rows)
}
write_json_file(list(source = "base R: dense mixed-model equations, variances given",
                     columns = c("ParameterType", "Effect", "Block", "nitro", "Solution"),
                     groups = groups), "blup_oats_by_variety.json")

# --- OUTPUT -----------------------------------------------------------------------------------
suppressPackageStartupMessages({
  library(lme4)
  library(nlme)
})
peers <- "tests/peers/data"
lmer_control <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5))

# Every statistic of the OUTPUT data set from the dense equations at given covariances: X of
# full column rank (any coding that spans the fixed design: the statistics of estimable rows do
# not depend on it), Z and G of the random effects (none: 0 columns), R the residual covariance.
# C = [X'R^-1 X, X'R^-1 Z; Z'R^-1 X, Z'R^-1 Z + G^-1]; v_c = w' C^-1 w with w = [x; z],
# v_m with z = 0; r = diag(R), V = diag(Z G Z') + r; limits with t at n - rank(X) DF.
output_statistics <- function(y, X, Z, G, R, alpha = 0.05) {
  n <- length(y)
  p <- ncol(X)
  q <- ncol(Z)
  Ri <- solve(R)
  C <- crossprod(X, Ri %*% X)
  rhs <- crossprod(X, Ri %*% y)
  if (q > 0) {
    C <- rbind(cbind(C, crossprod(X, Ri %*% Z)), cbind(crossprod(Z, Ri %*% X), crossprod(Z, Ri %*% Z) + solve(G)))
    rhs <- rbind(rhs, crossprod(Z, Ri %*% y))
  }
  Ci <- solve(C)
  sol <- Ci %*% rhs
  W <- if (q > 0) cbind(X, Z) else X
  W0 <- if (q > 0) cbind(X, 0 * Z) else X
  pred <- drop(W %*% sol)
  pred_pa <- drop(X %*% sol[1:p])
  vc <- rowSums((W %*% Ci) * W)
  vm <- rowSums((W0 %*% Ci) * W0)
  r <- diag(R)
  V <- r + if (q > 0) rowSums((Z %*% G) * Z) else 0
  tq <- qt(1 - alpha / 2, n - qr(X)$rank)
  list(Pred = pred, PredPA = pred_pa, StdErr = sqrt(vc), StdErrPA = sqrt(vm),
       Resid = y - pred, ResidPA = y - pred_pa,
       LCL = pred - tq * sqrt(vc), UCL = pred + tq * sqrt(vc), LCLPA = pred_pa - tq * sqrt(vm), UCLPA = pred_pa + tq * sqrt(vm),
       Student = (y - pred) / sqrt(r - vc), StudentPA = (y - pred_pa) / sqrt(V - vm),
       Pearson = (y - pred) / sqrt(r), PearsonPA = (y - pred_pa) / sqrt(V),
       Variance = r, VariancePA = V)
}

# Indicator columns of a factor in the given level order.
indicator_matrix <- function(x, levels) {
  m <- sapply(levels, function(l) as.numeric(x == l))
  if (!is.matrix(m)) m <- matrix(m, nrow = length(x))
  m
}

write_output_case <- function(name, source, stats, peer_checks) {
  write_json_file(c(list(source = source), peer_checks, list(statistics = stats)), paste0("output_", name, ".json"))
}

# Sleepstudy: random intercept and slope per subject, TYPE=UN (lme4).
sleep <- read.csv(file.path(examples, "sleepstudy.csv"))
m <- lmer(Reaction ~ Days + (Days | Subject), data = sleep, REML = TRUE, control = lmer_control)
subjects <- sort(unique(sleep$Subject))
G0 <- as.matrix(VarCorr(m)$Subject)
Z <- do.call(cbind, lapply(subjects, function(s) cbind(as.numeric(sleep$Subject == s), (sleep$Subject == s) * sleep$Days)))
stats <- output_statistics(sleep$Reaction, cbind(1, sleep$Days), Z, kronecker(diag(length(subjects)), G0),
                           diag(sigma(m)^2, nrow(sleep)))
stopifnot(max(abs(stats$Pred - fitted(m))) < 1e-6, max(abs(stats$PredPA - predict(m, re.form = NA))) < 1e-6)
write_output_case("sleepstudy_un", "lme4 REML fit; the other statistics from the dense equations at its covariances", stats,
                  list(fitted = unname(fitted(m)), predict_population = unname(predict(m, re.form = NA))))

# Oats split plot: Block and Block*Variety random, character CLASS variables, an aliased
# fixed design (lme4).
oats_df <- read.csv(file.path(examples, "oats.csv"), stringsAsFactors = FALSE)
oats_df$nitroF <- factor(oats_df$nitro)
m <- lmer(yield ~ Variety * nitroF + (1 | Block) + (1 | Block:Variety), data = oats_df, REML = TRUE, control = lmer_control)
vc <- as.data.frame(VarCorr(m))
s_block <- vc$vcov[vc$grp == "Block"]
s_plot <- vc$vcov[vc$grp == "Block:Variety"]
plots <- unique(paste(oats_df$Block, oats_df$Variety))
Z <- cbind(indicator_matrix(oats_df$Block, byte_levels(oats_df$Block)),
           indicator_matrix(paste(oats_df$Block, oats_df$Variety), plots))
stats <- output_statistics(oats_df$yield, model.matrix(~ Variety * nitroF, oats_df), Z,
                           diag(c(rep(s_block, 6), rep(s_plot, length(plots)))), diag(sigma(m)^2, nrow(oats_df)))
stopifnot(max(abs(stats$Pred - fitted(m))) < 1e-6)
write_output_case("oats_splitplot", "lme4 REML fit; the other statistics from the dense equations at its covariances", stats,
                  list(fitted = unname(fitted(m)), predict_population = unname(predict(m, re.form = NA))))

# REPEATED structures without random effects (nlme gls): R block-diagonal over subjects.
gls_case <- function(name, m, df, X, block_of, subject) {
  R <- matrix(0, nrow(df), nrow(df))
  for (s in unique(df[[subject]])) {
    rows <- which(df[[subject]] == s)
    R[rows, rows] <- block_of(m, df[rows, ])
  }
  stats <- output_statistics(df[[all.vars(formula(m))[1]]], X, matrix(0, nrow(df), 0), NULL, R)
  stopifnot(max(abs(stats$PredPA - fitted(m))) < 1e-6)
  # Without random effects each conditional statistic equals its population-averaged one.
  stats <- stats[grepl("PA$", names(stats))]
  write_output_case(name, "nlme gls REML fit; the other statistics from the dense equations at its covariances", stats,
                    list(fitted = unname(fitted(m))))
}
bw <- read.csv(file.path(peers, "bodyweight.csv"))
bw$DietF <- factor(bw$Diet)
m <- gls(weight ~ Time * DietF, data = bw, correlation = corAR1(form = ~ Visit | Rat), method = "REML")
rho <- coef(m$modelStruct$corStruct, unconstrained = FALSE)
gls_case("bodyweight_ar1", m, bw, model.matrix(~ Time * DietF, bw),
         function(m, rows) sigma(m)^2 * rho^abs(outer(rows$Visit, rows$Visit, "-")), "Rat")
rep_df <- read.csv(file.path(peers, "repeated.csv"), stringsAsFactors = FALSE)
rep_df$timeF <- factor(rep_df$time)
m <- gls(y ~ trt * timeF, data = rep_df, correlation = corSymm(form = ~ as.integer(time) | id),
         weights = varIdent(form = ~ 1 | time), method = "REML")
full <- names(which(table(rep_df$id) == 5))[1]
S <- as.matrix(getVarCov(m, individual = full))
gls_case("repeated_un", m, rep_df, model.matrix(~ trt * timeF, rep_df),
         function(m, rows) S[rows$time, rows$time, drop = FALSE], "id")
m <- gls(y ~ trt * timeF, data = rep_df, weights = varIdent(form = ~ 1 | trt), method = "REML")
w <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
gls_case("repeated_vc_group", m, rep_df, model.matrix(~ trt * timeF, rep_df),
         function(m, rows) diag(sigma(m)^2 * w[rows$trt]^2, nrow(rows)), "id")

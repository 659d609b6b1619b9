# Adds the peer numbers of the LSMEANS, ESTIMATE and CONTRAST statements of the case programs
# to tests/peers/expected/<case>.json (keys lsmeans, diffs, slices, estimates, contrasts).
# Run from the repository root after make_expected.R (which rewrites the documents without them):
#   Rscript tests/peers/make_inference.R
# LS-means, their covariance, differences and slices come from emmeans on the peer's own fit
# (lme4, nlme or lm) with equal weights and adjust = "none"; the ANOM differences use the
# weights 1 / (l (X'X)^-1 l') computed here. Estimates and contrasts of the fixed part come
# from lmerTest::contest (lme4 fits) or a manual L b with the fit's vcov (gls, lm); rows with
# a random part from the dense mixed-model equations at lme4's parameters. The DF are the
# module's (n - rank X, infinite under DDFM=NONE): t, p-values and limits are recomputed here.
suppressPackageStartupMessages({
  library(lme4); library(lmerTest); library(nlme); library(emmeans); library(jsonlite)
})

data_dir <- file.path("tests", "peers", "data")
out_dir <- file.path("tests", "peers", "expected")
read_set <- function(name) read.csv(file.path(data_dir, paste0(name, ".csv")), stringsAsFactors = FALSE)
level_order <- function(x) if (is.numeric(x)) sort(unique(x)) else sort(unique(x), method = "radix")
as_class <- function(df, vars) {
  for (v in vars) df[[v]] <- factor(df[[v]], levels = level_order(df[[v]]))
  df
}
last_base <- function(df, vars) {
  for (v in vars) contrasts(df[[v]]) <- contr.treatment(nlevels(df[[v]]), base = nlevels(df[[v]]))
  df
}
lmer_control <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5),
                            check.conv.singular = "ignore")
gls_control <- glsControl(tolerance = 1e-10, msTol = 1e-10, maxIter = 500, msMaxIter = 500)
emm_options(lmer.df = "asymptotic")
num <- function(x) if (is.na(x)) NA else x

# t statistics, p-values and limits at the module's DF (NA: infinite, the normal distribution).
t_stats <- function(est, se, ddf, side = "both", alpha = NULL) {
  t <- est / se
  cdf <- function(q, lower) if (is.na(ddf)) pnorm(q, lower.tail = lower) else pt(q, ddf, lower.tail = lower)
  p <- switch(side, both = 2 * cdf(-abs(t), TRUE), upper = cdf(t, FALSE), lower = cdf(t, TRUE))
  out <- list(estimate = est, stderr = se, df = num(ddf), t_value = t, probt = p)
  if (!is.null(alpha)) {
    q <- if (is.na(ddf)) qnorm(1 - alpha / 2) else qt(1 - alpha / 2, ddf)
    out$alpha <- alpha; out$lower <- est - q * se; out$upper <- est + q * se
  }
  if (is.na(est)) out[c("estimate", "stderr", "df", "t_value", "probt")] <- NA
  out
}

# The LS-means of one effect in our level order (the first CLASS variable varies slowest).
# With `observed_only`, level combinations that the data lack (no row of ours) are dropped.
ls_grid <- function(m, vars, class_vars, observed_only = FALSE, ...) {
  vars <- vars[order(match(vars, class_vars))]
  emm <- emmeans(m, vars, ...)
  s <- as.data.frame(summary(emm))
  ord <- do.call(order, lapply(vars, function(v) as.integer(s[[v]])))
  if (observed_only) ord <- ord[!is.na(s$emmean[ord])]
  V <- vcov(emm)
  list(emm = emm, vars = vars, ord = ord, est = s$emmean[ord], se = s$SE[ord], V = V[ord, ord, drop = FALSE],
       levels = lapply(ord, function(i) setNames(lapply(vars, function(v) as.character(s[i, v])), vars)),
       linfct = emm@linfct[ord, !is.na(emm@bhat), drop = FALSE])
}

ls_table <- function(g, ddf, alpha = NULL, cov = FALSE) {
  lapply(seq_along(g$ord), function(i) {
    row <- c(list(effect = paste(g$vars, collapse = "*"), levels = g$levels[[i]]),
             t_stats(g$est[i], g$se[i], ddf, alpha = alpha))
    if (cov) {
      row$cov <- as.list(g$V[i, ])
      row$corr <- as.list(g$V[i, ] / sqrt(g$V[i, i] * diag(g$V)))
    }
    row
  })
}

# Differences as emmeans contrasts: `pairs` lists (first, second, coefficients over our order).
diff_table <- function(g, pairs, ddf, side = "both", alpha = NULL) {
  coefs <- lapply(pairs, function(p) { k <- numeric(nrow(g$emm@linfct)); k[g$ord] <- p$coef; k })
  names(coefs) <- paste0("d", seq_along(coefs))
  s <- as.data.frame(summary(contrast(g$emm, method = coefs, adjust = "none")))
  lapply(seq_along(pairs), function(i) {
    p <- pairs[[i]]
    lv <- g$levels[[p$first]]
    second <- if (is.null(p$second)) setNames(lapply(g$vars, function(v) "Avg"), g$vars) else g$levels[[p$second]]
    names(second) <- paste0("_", names(second))
    c(list(effect = paste(g$vars, collapse = "*"), levels = c(lv, second)),
      t_stats(s$estimate[i], s$SE[i], ddf, side, alpha))
  })
}
unit <- function(n, i, j) { k <- numeric(n); k[i] <- 1; k[j] <- k[j] - 1; k }
all_pairs <- function(n) {
  out <- list()
  for (i in seq_len(n - 1)) for (j in (i + 1):n) out[[length(out) + 1]] <- list(first = i, second = j, coef = unit(n, i, j))
  out
}
control_pairs <- function(n, t, lower = FALSE) {
  lapply(setdiff(seq_len(n), t), function(j)
    if (lower) list(first = t, second = j, coef = unit(n, t, j)) else list(first = j, second = t, coef = unit(n, j, t)))
}
# ANOM: each level against the mean of all levels weighted by 1 / (l (X'X)^-1 l').
anom_pairs <- function(g, X) {
  w <- 1 / apply(g$linfct, 1, function(l) as.numeric(t(l) %*% solve(crossprod(X), l)))
  a <- w / sum(w)
  lapply(seq_along(a), function(i) { k <- -a; k[i] <- k[i] + 1; list(first = i, second = NULL, coef = k) })
}

# Slices: within each level of `by`, the Wald F of the LS-means of the effect's cells that share
# it (all their differences), from emmeans' LS-means and covariance. emmeans::joint_tests, which
# prints F to three decimals, confirms each value.
slice_table <- function(m, effect_vars, by, class_vars, ddf, ...) {
  g <- ls_grid(m, effect_vars, class_vars, ...)
  jt <- as.data.frame(joint_tests(m, by = by, ...))
  by_level <- sapply(g$levels, function(l) l[[by]])
  lapply(unique(by_level), function(lv) {
    k <- which(by_level == lv)
    C <- cbind(diag(length(k) - 1), 0) - cbind(0, diag(length(k) - 1))
    e <- C %*% g$est[k]
    d <- qr(C)$rank
    f <- as.numeric(t(e) %*% solve(C %*% g$V[k, k] %*% t(C), e)) / d
    stopifnot(abs(jt$F.ratio[as.character(jt[[by]]) == lv] - f) < 1e-3 * max(1, f), jt$df1[as.character(jt[[by]]) == lv] == d)
    list(effect = paste(g$vars, collapse = "*"), levels = setNames(list(lv), by),
         num_df = d, den_df = num(ddf), f_value = f,
         prob_f = if (is.na(ddf)) pchisq(f * d, d, lower.tail = FALSE) else pf(f, d, ddf, lower.tail = FALSE))
  })
}

# Estimates and contrasts of the fixed part: L over the peer's coefficients.
fixed_estimate <- function(m, label, L, ddf, side = "both", alpha = NULL) {
  L <- matrix(L, nrow = 1)
  if (inherits(m, "lmerMod")) {
    r <- contest(m, L, joint = FALSE)
    est <- r$Estimate; se <- r[["Std. Error"]]
  } else {
    est <- as.numeric(L %*% coef(m)); se <- sqrt(as.numeric(L %*% vcov(m) %*% t(L)))
  }
  c(list(label = label), t_stats(est, se, ddf, side, alpha))
}
fixed_contrast <- function(m, label, L, ddf, chisq = FALSE) {
  L <- matrix(L, ncol = length(coef_of(m)))
  if (inherits(m, "lmerMod")) {
    r <- contest(m, L, joint = TRUE)
    f <- r[["F value"]]; d <- r$NumDF
  } else {
    lb <- L %*% coef(m); d <- qr(L)$rank
    f <- as.numeric(t(lb) %*% solve(L %*% vcov(m) %*% t(L), lb)) / d
  }
  row <- list(label = label, num_df = d, den_df = num(ddf), f_value = f,
              prob_f = if (is.na(ddf)) pchisq(f * d, d, lower.tail = FALSE) else pf(f, d, ddf, lower.tail = FALSE))
  if (chisq) { row$chi_square <- f * d; row$prob_chi_square <- pchisq(f * d, d, lower.tail = FALSE) }
  row
}
coef_of <- function(m) if (inherits(m, "lmerMod")) fixef(m) else coef(m)

# A row with a random part: l_f b + l_r u and its prediction variance from the dense
# mixed-model equations at the fit's parameters: C11 = (X'V^-1 X)^-1, C21 = -G Z'V^-1 X C11,
# C22 = G - G Z' P Z G. l_r runs over lme4's Z columns (random_column finds them).
random_estimate <- function(m, label, l_f, l_r, ddf) {
  X <- getME(m, "X"); Z <- as.matrix(getME(m, "Z")); L <- as.matrix(getME(m, "Lambda"))
  s2 <- sigma(m)^2
  G <- s2 * L %*% t(L)
  V <- Z %*% G %*% t(Z) + diag(s2, nrow(Z))
  Vi <- solve(V)
  C11 <- solve(crossprod(X, Vi %*% X))
  b <- as.vector(C11 %*% crossprod(X, Vi %*% getME(m, "y")))
  stopifnot(max(abs(b - fixef(m))) < 1e-6 * max(1, abs(b)))
  u <- as.vector(G %*% t(Z) %*% Vi %*% (getME(m, "y") - X %*% b))
  P <- Vi - Vi %*% X %*% C11 %*% t(X) %*% Vi
  C21 <- -G %*% t(Z) %*% Vi %*% X %*% C11
  C22 <- G - G %*% t(Z) %*% P %*% Z %*% G
  est <- sum(l_f * b) + sum(l_r * u)
  v <- as.numeric(t(l_f) %*% C11 %*% l_f + 2 * t(l_r) %*% C21 %*% l_f + t(l_r) %*% C22 %*% l_r)
  c(list(label = label), t_stats(est, sqrt(v), ddf))
}
random_column <- function(m, group, level, term = "(Intercept)") {
  cnms <- getME(m, "cnms"); flist <- getME(m, "flist")
  offset <- 0
  for (k in seq_along(cnms)) {
    g <- names(cnms)[k]; nl <- nlevels(flist[[g]]); nc <- length(cnms[[k]])
    if (g == group) return(offset + (match(level, levels(flist[[g]])) - 1) * nc + match(term, cnms[[k]]))
    offset <- offset + nl * nc
  }
  stop("no random term ", group)
}
random_row <- function(m, entries) {
  l <- numeric(ncol(getME(m, "Z")))
  for (e in entries) l[random_column(m, e$group, e$level, e$term)] <- e$value
  l
}

# Writes the keys into the case's expected document; every other key stays as it was.
add_to_case <- function(name, parts) {
  path <- file.path(out_dir, paste0(name, ".json"))
  doc <- fromJSON(path, simplifyVector = FALSE)
  for (k in c("lsmeans", "diffs", "slices", "estimates", "contrasts")) doc[[k]] <- NULL
  for (k in names(parts)) doc[[k]] <- parts[[k]]
  doc$inference_source <- sprintf("emmeans %s; lmerTest %s contest; dense mixed-model equations",
                                  packageVersion("emmeans"), packageVersion("lmerTest"))
  writeLines(toJSON(doc, auto_unbox = TRUE, digits = I(17), na = "null", pretty = TRUE, null = "null"), path)
  message(sprintf("%-20s %s", name, paste(names(parts), collapse = " ")))
}
residual_df <- function(m, n) n - length(coef_of(m))
fit_lmer <- function(set, class_vars, formula) {
  df <- as_class(read_set(set), class_vars)
  lmer(formula, data = last_base(df, class_vars), REML = TRUE, control = lmer_control)
}

# ---------------------------------------------------------------- split plot (lme4)
local({
  cv <- c("Block", "Variety", "nitro")
  m <- fit_lmer("oats", cv, yield ~ Variety * nitro + (1 | Block) + (1 | Block:Variety))
  ddf <- residual_df(m, 72)
  v <- ls_grid(m, "Variety", cv); n <- ls_grid(m, "nitro", cv); vn <- ls_grid(m, c("Variety", "nitro"), cv)
  X <- getME(m, "X")
  cell <- vn$linfct[1, ]  # Golden Rain at nitrogen 0
  add_to_case("oats_splitplot", list(
    lsmeans = list(ls_table(v, ddf, 0.05, TRUE), ls_table(n, ddf, 0.05, TRUE), ls_table(n, ddf), ls_table(n, ddf),
                   ls_table(n, ddf), ls_table(v, ddf), ls_table(vn, ddf)),
    diffs = list(diff_table(v, all_pairs(3), ddf, alpha = 0.05), diff_table(n, all_pairs(4), ddf, alpha = 0.05),
                 diff_table(n, control_pairs(4, 1), ddf), diff_table(n, control_pairs(4, 1), ddf, "upper"),
                 diff_table(n, control_pairs(4, 2, lower = TRUE), ddf, "upper"),
                 diff_table(v, anom_pairs(v, X), ddf)),
    slices = list(slice_table(m, c("Variety", "nitro"), "Variety", cv, ddf),
                  slice_table(m, c("Variety", "nitro"), "nitro", cv, ddf)),
    estimates = list(fixed_estimate(m, "nitro 0.6 - 0", c(-1, 0, 0, 1) %*% n$linfct, ddf, alpha = 0.05),
                     fixed_estimate(m, "GR at 0", cell, ddf),
                     fixed_estimate(m, "GR at 0, halved", cell / 2, ddf)),
    contrasts = list(fixed_contrast(m, "nitro linear", c(-3, -1, 1, 3) %*% n$linfct, ddf),
                     fixed_contrast(m, "nitro 2 df", rbind(c(1, -1, 0, 0), c(0, 1, -1, 0)) %*% n$linfct, ddf))))
})

# ---------------------------------------------------------------- fixed effects only (lm)
local({
  cv <- c("Block", "Variety", "nitro")
  df <- as_class(read_set("oats"), cv)
  m <- lm(yield ~ Block + Variety * nitro, data = last_base(df, cv))
  ddf <- m$df.residual
  v <- ls_grid(m, "Variety", cv); b <- ls_grid(m, "Block", cv); n <- ls_grid(m, "nitro", cv)
  add_to_case("oats_fixed_lm", list(
    lsmeans = list(ls_table(v, ddf, 0.1), ls_table(b, ddf)),
    diffs = list(diff_table(v, all_pairs(3), ddf, alpha = 0.1), diff_table(b, control_pairs(6, 6), ddf)),
    contrasts = list(fixed_contrast(m, "nitro linear", c(-3, -1, 1, 3) %*% n$linfct, ddf, chisq = TRUE))))
})

# ---------------------------------------------------------------- blocks (lme4), DDFM=NONE
local({
  cv <- c("Subject", "Type")
  m <- fit_lmer("ergostool", cv, effort ~ Type + (1 | Subject))
  ty <- ls_grid(m, "Type", cv)
  for (ddfm in c("residual", "none")) {
    ddf <- if (ddfm == "none") NA else residual_df(m, 36)
    two <- rbind(c(1, -1, 0, 0), c(0, 1, -1, 0)) %*% ty$linfct
    parts <- list(
      lsmeans = list(ls_table(ty, ddf, if (ddfm == "none") NULL else 0.05)),
      diffs = list(diff_table(ty, all_pairs(4), ddf, alpha = if (ddfm == "none") NULL else 0.05)),
      estimates = list(fixed_estimate(m, "T1 - T2", c(1, -1, 0, 0) %*% ty$linfct, ddf, alpha = 0.05)),
      contrasts = list(fixed_contrast(m, "T1 = T2 = T3", two, ddf, chisq = ddfm == "none")))
    if (ddfm == "residual") {
      parts$estimates[[2]] <- random_estimate(m, "T1 of subject 1", ty$linfct[1, ],
                                              random_row(m, list(list(group = "Subject", level = "1", term = "(Intercept)", value = 1))), ddf)
      add_to_case("ergostool_rcb", parts)
    } else {
      add_to_case("ergostool_ddfm_none", parts)
    }
  }
})

local({
  cv <- c("Worker", "Machine")
  m <- fit_lmer("machines", cv, score ~ Machine + (1 | Worker) + (1 | Worker:Machine))
  ddf <- residual_df(m, 54)
  ma <- ls_grid(m, "Machine", cv)
  add_to_case("machines_twoway", list(
    lsmeans = list(ls_table(ma, ddf, 0.05)),
    diffs = list(diff_table(ma, control_pairs(3, 2), ddf, alpha = 0.05)),
    contrasts = list(fixed_contrast(m, "A = C", c(1, 0, -1) %*% ma$linfct, ddf))))
})

# ---------------------------------------------------------------- crossed (lme4)
local({
  cv <- c("subj", "item", "cond")
  m <- fit_lmer("crossed", cv, rt ~ cond + (1 | subj) + (1 | item))
  ddf <- residual_df(m, 510)
  co <- ls_grid(m, "cond", cv)
  add_to_case("crossed_items", list(
    lsmeans = list(ls_table(co, ddf)), diffs = list(diff_table(co, all_pairs(2), ddf)),
    estimates = list(fixed_estimate(m, "odd - even", c(-1, 1) %*% co$linfct, ddf))))
})
local({
  m <- fit_lmer("penicillin", c("plate", "sample"), diameter ~ 1 + (1 | plate) + (1 | sample))
  add_to_case("penicillin_crossed", list(estimates = list(random_estimate(
    m, "plate a, sample A", 1,
    random_row(m, list(list(group = "plate", level = "a", term = "(Intercept)", value = 1),
                       list(group = "sample", level = "A", term = "(Intercept)", value = 1))),
    residual_df(m, 144)))))
})
local({
  m <- fit_lmer("dyestuff", "Batch", Yield ~ 1 + (1 | Batch))
  ddf <- residual_df(m, 30)
  add_to_case("dyestuff_vc", list(estimates = list(
    fixed_estimate(m, "mean", 1, ddf),
    random_estimate(m, "mean of batch A", 1,
                    random_row(m, list(list(group = "Batch", level = "A", term = "(Intercept)", value = 1))), ddf))))
})

# ---------------------------------------------------------------- empty cell (lme4): non-estimable LS-means
local({
  cv <- c("Block", "A", "B")
  m <- fit_lmer("splitplot_empty", cv, y ~ A * B + (1 | Block) + (1 | Block:A))
  ddf <- residual_df(m, 60)
  a <- ls_grid(m, "A", cv); b <- ls_grid(m, "B", cv); ab <- ls_grid(m, c("A", "B"), cv, observed_only = TRUE)
  # emmeans lists only the estimable cells of A*B; the empty one is not a row of ours either.
  add_to_case("splitplot_empty", list(
    lsmeans = list(ls_table(a, ddf), ls_table(b, ddf), ls_table(ab, ddf)),
    diffs = list(diff_table(a, all_pairs(length(a$ord)), ddf), diff_table(b, all_pairs(length(b$ord)), ddf),
                 diff_table(ab, all_pairs(length(ab$ord)), ddf))))
})

# ---------------------------------------------------------------- random slopes (lme4)
local({
  cv <- c("Subject", "Sex")
  m <- fit_lmer("orthodont", cv, distance ~ age * Sex + (age | Subject))
  ddf <- residual_df(m, 108)
  sx <- ls_grid(m, "Sex", cv)
  slopes <- emtrends(m, "Sex", var = "age")
  at14 <- emmeans(m, "Sex", at = list(age = 14))
  add_to_case("orthodont_un", list(
    lsmeans = list(ls_table(sx, ddf, 0.05)), diffs = list(diff_table(sx, all_pairs(2), ddf, alpha = 0.05)),
    estimates = list(fixed_estimate(m, "slope Male - Female", c(-1, 1) %*% slopes@linfct, ddf),
                     fixed_estimate(m, "Female at 14", at14@linfct[1, ], ddf))))
})
local({
  m <- fit_lmer("sleepstudy", "Subject", Reaction ~ Days + (Days | Subject))
  ddf <- residual_df(m, 180)
  add_to_case("sleepstudy_un", list(
    estimates = list(fixed_estimate(m, "day 5", c(1, 5), ddf),
                     random_estimate(m, "subject 308 at day 5", c(1, 5),
                                     random_row(m, list(list(group = "Subject", level = "308", term = "(Intercept)", value = 1),
                                                        list(group = "Subject", level = "308", term = "Days", value = 5))), ddf),
                     # Without SUBJECT values the random part is spread evenly over the subjects.
                     random_estimate(m, "subjects averaged at day 5", c(1, 5),
                                     random_row(m, unlist(lapply(levels(getME(m, "flist")$Subject), function(s)
                                       list(list(group = "Subject", level = s, term = "(Intercept)", value = 1 / 18),
                                            list(group = "Subject", level = s, term = "Days", value = 5 / 18))),
                                       recursive = FALSE)), ddf)),
    contrasts = list(fixed_contrast(m, "no trend", c(0, 1), ddf))))
})

# ---------------------------------------------------------------- nested fixed effects with aliasing (lme4)
local({
  cv <- c("a", "b", "f2", "f5", "f12")
  m <- fit_lmer("nested_fixed", cv, y ~ f2 + f5 + f12 + x + (1 | a) + (1 | a:b))
  ddf <- residual_df(m, 1600)
  f2 <- ls_grid(m, "f2", cv); f5 <- ls_grid(m, "f5", cv)
  L <- numeric(length(fixef(m))); L[names(fixef(m)) == "x"] <- 1
  add_to_case("nested_fixed", list(
    lsmeans = list(ls_table(f2, ddf), ls_table(f5, ddf)),
    diffs = list(diff_table(f2, all_pairs(length(f2$ord)), ddf), diff_table(f5, anom_pairs(f5, getME(m, "X")), ddf)),
    estimates = list(fixed_estimate(m, "x slope", L, ddf))))
})

# ---------------------------------------------------------------- repeated measures (nlme gls)
fit_gls <- function(set, class_vars, formula, ...) {
  df <- as_class(read_set(set), class_vars)
  # do.call puts the data itself into the call, where emmeans finds it again.
  do.call(gls, list(model = formula, data = last_base(df, intersect(all.vars(formula), class_vars)),
                    method = "REML", control = gls_control, ...))
}
local({
  m <- fit_gls("bodyweight", c("Rat", "Diet"), weight ~ Time * Diet, correlation = corAR1(form = ~ Visit | Rat))
  ddf <- 176 - 6
  di <- ls_grid(m, "Diet", c("Rat", "Diet"), mode = "df.error")
  slopes <- emtrends(m, "Diet", var = "Time", mode = "df.error")
  at0 <- emmeans(m, "Diet", at = list(Time = 0), mode = "df.error")
  add_to_case("bodyweight_ar1", list(
    lsmeans = list(ls_table(di, ddf, 0.05)), diffs = list(diff_table(di, all_pairs(3), ddf, alpha = 0.05)),
    estimates = list(fixed_estimate(m, "slope 2 - 1", c(-1, 1, 0) %*% slopes@linfct, ddf)),
    contrasts = list(fixed_contrast(m, "diets at time 0", rbind(c(1, -1, 0), c(1, 0, -1)) %*% at0@linfct, ddf))))
})
local({
  cv <- c("id", "trt", "time")
  m <- fit_gls("repeated", cv, y ~ trt * time, correlation = corSymm(form = ~ as.integer(time) | id),
               weights = varIdent(form = ~ 1 | time))
  ddf <- 188 - 10
  tr <- ls_grid(m, "trt", cv, mode = "df.error"); ti <- ls_grid(m, "time", cv, mode = "df.error")
  add_to_case("repeated_un", list(
    lsmeans = list(ls_table(tr, ddf), ls_table(ls_grid(m, c("trt", "time"), cv, mode = "df.error"), ddf)),
    diffs = list(diff_table(tr, all_pairs(2), ddf)),
    slices = list(slice_table(m, c("trt", "time"), "time", cv, ddf, mode = "df.error")),
    contrasts = list(fixed_contrast(m, "time linear", c(-2, -1, 0, 1, 2) %*% ti$linfct, ddf))))
})
local({
  cv <- c("id", "trt", "time")
  m <- fit_gls("repeated", cv, y ~ trt * time, weights = varIdent(form = ~ 1 | trt))
  ddf <- 188 - 10
  ti <- ls_grid(m, "time", cv, mode = "df.error"); cells <- ls_grid(m, c("trt", "time"), cv, mode = "df.error")
  add_to_case("repeated_vc_group", list(
    lsmeans = list(ls_table(ti, ddf, 0.05)), diffs = list(diff_table(ti, control_pairs(5, 1), ddf, alpha = 0.05)),
    estimates = list(fixed_estimate(m, "B - A at 5", cells$linfct[10, ] - cells$linfct[5, ], ddf))))
})
local({
  cv <- c("id", "trt", "time")
  m <- fit_gls("repeated", cv, y ~ trt * time, correlation = corExp(form = ~ as.integer(time) | id, nugget = TRUE))
  ddf <- 188 - 10
  add_to_case("repeated_g_ar1", list(
    lsmeans = list(ls_table(ls_grid(m, c("trt", "time"), cv, mode = "df.error"), ddf)),
    slices = list(slice_table(m, c("trt", "time"), "trt", cv, ddf, mode = "df.error"))))
})

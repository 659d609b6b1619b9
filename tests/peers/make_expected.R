# Computes the peer reference numbers of every validation case and writes them to
# tests/peers/expected/<case>.json. Run from the repository root after make_data.R:
#   Rscript tests/peers/make_expected.R
# Covariance parameters and the -2 restricted log likelihood come from the peer's REML
# fit (lme4, nlme or glmmTMB). Fixed effects, their standard errors and the random-effect
# predictions are then computed densely at the peer's covariance parameters, over 0/1
# indicator columns with the aliasing rule of CONVENTIONS.md; the peer's own fixed
# effects and predictions are checked against them. Type III F values come from
# lmerTest (lme4 fits) or nlme's marginal tests (gls fits) under sum-to-zero coding,
# with p-values recomputed at the residual DF n - rank(X).
suppressPackageStartupMessages({
  library(lme4); library(lmerTest); library(nlme); library(glmmTMB); library(jsonlite)
})

data_dir <- file.path("tests", "peers", "data")
out_dir <- file.path("tests", "peers", "expected")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
read_set <- function(name) read.csv(file.path(data_dir, paste0(name, ".csv")), stringsAsFactors = FALSE)

# Level order here: numbers by value, texts by byte order.
level_order <- function(x) if (is.numeric(x)) sort(unique(x)) else sort(unique(x), method = "radix")
level_text <- function(x) if (is.numeric(x)) format(x, digits = 15, trim = TRUE) else as.character(x)
as_class <- function(df, vars) {
  for (v in vars) df[[v]] <- factor(df[[v]], levels = level_order(df[[v]]))
  df
}
# Treatment coding with the last level as base, so the columns are our 0/1 columns.
last_base <- function(df, vars) {
  for (v in vars) contrasts(df[[v]]) <- contr.treatment(nlevels(df[[v]]), base = nlevels(df[[v]]))
  df
}
sum_coded <- function(df, vars) {
  for (v in vars) contrasts(df[[v]]) <- contr.sum(nlevels(df[[v]]))
  df
}

# Design columns of one effect (a character vector of variables; "Intercept" for the
# intercept): one column per observed level combination of its CLASS variables, times
# the product of its continuous variables. Returns the matrix and its labels.
effect_columns <- function(df, vars, class_vars) {
  n <- nrow(df)
  if (identical(vars, "Intercept")) {
    return(list(X = matrix(1, n, 1), labels = list(list(effect = "Intercept", levels = setNames(list(), character())))))
  }
  cont <- vars[!vars %in% class_vars]
  cls <- vars[vars %in% class_vars]
  mult <- if (length(cont)) Reduce(`*`, lapply(cont, function(v) df[[v]])) else rep(1, n)
  name <- paste(c(cont, cls[order(match(cls, class_vars))]), collapse = "*")
  if (!length(cls)) return(list(X = matrix(mult, n, 1), labels = list(list(effect = name, levels = setNames(list(), character())))))
  key <- do.call(interaction, c(lapply(cls, function(v) df[[v]]), list(drop = TRUE, lex.order = TRUE, sep = "\r")))
  combos <- levels(key)
  X <- sapply(combos, function(k) as.numeric(key == k) * mult)
  if (!is.matrix(X)) X <- matrix(X, nrow = n)
  labels <- lapply(combos, function(k) {
    parts <- strsplit(k, "\r", fixed = TRUE)[[1]]
    list(effect = name, levels = setNames(as.list(parts), cls))
  })
  list(X = X, labels = labels)
}

fixed_design <- function(df, effects, class_vars) {
  pieces <- lapply(effects, effect_columns, df = df, class_vars = class_vars)
  X <- do.call(cbind, lapply(pieces, `[[`, "X"))
  labels <- do.call(c, lapply(pieces, `[[`, "labels"))
  # A column in the span of the earlier kept columns is aliased.
  kept <- integer()
  for (j in seq_len(ncol(X))) {
    trial <- c(kept, j)
    if (qr(X[, trial, drop = FALSE], tol = 1e-9)$rank == length(trial)) kept <- trial
  }
  list(X = X, labels = labels, kept = kept)
}

# Random design of one RANDOM statement: columns subject by subject, within a subject the
# statement's effects in order. Returns Z, G and the labels of the columns.
random_design <- function(df, effects, subject, G0, class_vars) {
  # Every observed level of an effect takes a column in every subject.
  pieces <- lapply(effects, effect_columns, df = df, class_vars = class_vars)
  Zs <- do.call(cbind, lapply(pieces, `[[`, "X"))
  labs <- do.call(c, lapply(pieces, `[[`, "labels"))
  if (is.null(subject)) {
    # Without SUBJECT= the statement's VC variances, one per effect, cover its columns.
    G <- diag(rep(G0, sapply(pieces, function(p) ncol(p$X))), ncol(Zs))
    return(list(Z = Zs, G = G, labels = lapply(labs, function(l) c(l, list(subject = "")))))
  }
  subj_levels <- level_order(df[[subject]])
  Z <- NULL; labels <- list()
  for (s in subj_levels) {
    Z <- cbind(Z, Zs * as.numeric(df[[subject]] == s))
    labels <- c(labels, lapply(labs, function(l) c(l, list(subject = paste(subject, level_text(s))))))
  }
  list(Z = Z, G = kronecker(diag(length(subj_levels)), G0), labels = labels)
}

# Dense REML quantities at a marginal covariance V: the -2 restricted log likelihood,
# the GLS fixed effects with standard errors, and the random-effect predictions with
# prediction-error standard deviations.
dense_reml <- function(y, X1, V, Z = NULL, G = NULL) {
  n <- length(y); r <- ncol(X1)
  Vi <- solve(V)
  XtViX <- crossprod(X1, Vi %*% X1)
  C <- solve(XtViX)
  b <- as.vector(C %*% crossprod(X1, Vi %*% y))
  res <- y - as.vector(X1 %*% b)
  crit <- (n - r) * log(2 * pi) + as.numeric(determinant(V)$modulus) +
    as.numeric(determinant(XtViX)$modulus) + sum(res * (Vi %*% res))
  out <- list(crit = crit, b = b, se = sqrt(diag(C)))
  if (!is.null(Z)) {
    P <- Vi - Vi %*% X1 %*% C %*% t(X1) %*% Vi
    GZt <- G %*% t(Z)
    out$u <- as.vector(GZt %*% (Vi %*% res))
    pev <- G - GZt %*% P %*% t(GZt)
    out$u_se <- sqrt(pmax(diag(pev), 0))
  }
  out
}

# Cases whose peer stops 1e-6 to 1e-5 short of the optimum, on a criterion flat to 1e-13:
# the run's parameters may differ by 1e-5 when its criterion is no higher than the peer's.
below_peer_cases <- c("centres_un", "machines_toep1", "repeated_un", "many_subjects_ar1")
# Loblolly's REPEATED UN fits: gls stops as short as in the cases above, and the run's criterion
# carries the rounding of its sums of squares of the response's residuals about the fixed
# effects' fit (heights to 64 against residual deviations of 0.2; the 1000 x age more that the
# shifted case adds is fitted away before the sums).
rounded_criterion_cases <- c(loblolly_un = "below_peer_rounded_criterion",
                             loblolly_un_shift = "below_peer_rounded_criterion")

# Assembles one expected document.
case_document <- function(name, source, tolerance_class, crit, peer_crit, cov, design, dense,
                          rand = NULL, tests = NULL, n) {
  fixed <- lapply(seq_along(design$labels), function(j) {
    k <- match(j, design$kept)
    row <- design$labels[[j]]
    if (is.na(k)) c(row, list(estimate = 0, stderr = NA)) else c(row, list(estimate = dense$b[k], stderr = dense$se[k]))
  })
  if (name %in% below_peer_cases) tolerance_class <- "optimum_below_peer"
  if (name %in% names(rounded_criterion_cases)) tolerance_class <- rounded_criterion_cases[[name]]
  doc <- list(case = name, source = source, tolerance_class = tolerance_class,
              observations = n, reml_criterion = crit, cov_parms = cov, fixed = fixed)
  if (!is.null(tests)) doc$tests3 <- tests
  if (!is.null(rand)) {
    doc$blups <- lapply(seq_along(rand$labels), function(j)
      c(rand$labels[[j]], list(estimate = dense$u[j], stderr_pred = dense$u_se[j])))
  }
  message(sprintf("%-20s crit %.10g  dense-peer %.2e", name, crit, crit - peer_crit))
  writeLines(toJSON(doc, auto_unbox = TRUE, digits = I(17), na = "null", pretty = TRUE),
             file.path(out_dir, paste0(name, ".json")))
}

# lme4 leaves a variance at its bound as a value of order 1e-16; it is 0.
cov_row <- function(name, estimate, subject = "", group = "") {
  list(name = name, subject = subject, group = group, estimate = if (abs(estimate) < 1e-12) 0 else estimate)
}

tests_rows <- function(tab, effects, den_df) {
  lapply(seq_along(effects), function(i) {
    f <- tab$F[i]; d <- tab$NumDF[i]
    list(effect = effects[i], num_df = d, den_df = den_df, f_value = f,
         prob_f = pf(f, d, den_df, lower.tail = FALSE))
  })
}

lmer_control <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5),
                            check.conv.singular = "ignore")

# Marginal covariance of an lme4 fit: sigma^2 (Z Lambda Lambda' Z' + I).
lmer_v <- function(m) {
  Z <- as.matrix(getME(m, "Z")); L <- as.matrix(getME(m, "Lambda"))
  sigma(m)^2 * (Z %*% L %*% t(L) %*% t(Z) + diag(nrow(Z)))
}

# ---------------------------------------------------------------- lme4 cases
# Each case: data, response, class variables, fixed effects, RANDOM statements
# (effects, subject, how to read the G block from VarCorr), lme4 formula, tested effects.
run_lmer_case <- function(name, set, response, class_vars, fixed_effects, formula, randoms,
                          cov_names, tested = NULL, tested_names = NULL, blups = TRUE,
                          tolerance_class = "optimum", theta_lower = NULL, drop_missing = FALSE) {
  df <- read_set(set)
  # Rows with a missing value are left out, as lmer's na.omit leaves them out.
  if (drop_missing) df <- na.omit(df)
  df <- as_class(df, class_vars)
  if (is.null(theta_lower)) {
    m <- lmer(formula, data = last_base(df, class_vars), REML = TRUE, control = lmer_control)
  } else {
    # The optimum under lower bounds of lme4's relative Cholesky factor (theta).
    lf <- lFormula(formula, data = last_base(df, class_vars), REML = TRUE, control = lmer_control)
    devfun <- do.call(mkLmerDevfun, lf)
    rho <- environment(devfun)
    rho$lower <- pmax(rho$lower, theta_lower)
    opt <- optimizeLmer(devfun, optimizer = "bobyqa", control = list(rhoend = 1e-12, maxfun = 1e5))
    m <- mkMerMod(rho, opt, lf$reTrms, fr = lf$fr)
  }
  vc <- as.data.frame(VarCorr(m))
  design <- fixed_design(df, fixed_effects, class_vars)
  X1 <- design$X[, design$kept, drop = FALSE]
  V <- lmer_v(m)
  # Same column space: the peer's fixed part of the fit equals the dense one.
  peer_xb <- as.vector(getME(m, "X") %*% fixef(m))
  stopifnot(max(abs(peer_xb - X1 %*% dense_reml(df[[response]], X1, V)$b)) < 1e-6 * max(abs(peer_xb)))
  cov <- randoms$cov(vc, sigma(m)^2)
  rd <- NULL; dense <- NULL
  Gs <- randoms$g(cov)
  if (blups) {
    parts <- lapply(seq_along(randoms$terms), function(i) {
      t <- randoms$terms[[i]]
      random_design(df, t$effects, t$subject, Gs[[i]], class_vars)
    })
    rd <- list(Z = do.call(cbind, lapply(parts, `[[`, "Z")),
               G = as.matrix(Matrix::bdiag(lapply(parts, `[[`, "G"))),
               labels = do.call(c, lapply(parts, `[[`, "labels")))
    dense <- dense_reml(df[[response]], X1, V, rd$Z, rd$G)
    # The peer's conditional modes, in the same column order, equal the dense predictions.
    peer_b <- as.vector(getME(m, "b"))
    stopifnot(max(abs(peer_b - dense$u)) < 1e-6 * max(1, abs(peer_b)))
    Vd <- rd$Z %*% rd$G %*% t(rd$Z) + diag(cov[[length(cov)]]$estimate, nrow(df))
    stopifnot(max(abs(Vd - V)) < 1e-8 * max(abs(V)))
  } else {
    dense <- dense_reml(df[[response]], X1, V)
  }
  tests <- NULL
  if (!is.null(tested)) {
    ms <- lmer(formula, data = sum_coded(df, class_vars), REML = TRUE, control = lmer_control)
    tab <- anova(ms, type = 3)
    tests <- tests_rows(tab[tested, ], tested_names, nrow(df) - length(design$kept))
  }
  case_document(name, sprintf("lme4 %s lmer REML; lmerTest %s type 3 F", packageVersion("lme4"),
                              packageVersion("lmerTest")),
                tolerance_class, REMLcrit(m), dense$crit, cov, design, dense, rd, tests, nrow(df))
}

vc_reader <- function(terms, names, subjects = rep("", length(names))) {
  list(terms = terms,
       cov = function(vc, s2) {
         c(lapply(seq_along(names), function(i) cov_row(names[i], vc$vcov[i], subjects[i])),
           list(cov_row("Residual", s2)))
       },
       g = function(cov) lapply(seq_along(terms), function(i) cov[[i]]$estimate))
}

run_lmer_case("dyestuff_vc", "dyestuff", "Yield", "Batch", list("Intercept"),
              Yield ~ 1 + (1 | Batch),
              vc_reader(list(list(effects = list("Batch"), subject = NULL)), "Batch"))

run_lmer_case("rail_oneway", "rail", "travel", "Rail", list("Intercept"),
              travel ~ 1 + (1 | Rail),
              vc_reader(list(list(effects = list("Rail"), subject = NULL)), "Rail"))

run_lmer_case("zero_variance", "zero_variance", "y", "grp", list("Intercept"),
              y ~ 1 + (1 | grp),
              vc_reader(list(list(effects = list("grp"), subject = NULL)), "grp"), blups = FALSE)

# Crossed: lme4 lists the terms by decreasing number of levels (plate before sample);
# as.data.frame(VarCorr) follows that order, which is also the RANDOM statement order here.
run_lmer_case("penicillin_crossed", "penicillin", "diameter", c("plate", "sample"), list("Intercept"),
              diameter ~ 1 + (1 | plate) + (1 | sample),
              vc_reader(list(list(effects = list("plate"), subject = NULL),
                             list(effects = list("sample"), subject = NULL)), c("plate", "sample")))

run_lmer_case("ergostool_rcb", "ergostool", "effort", c("Subject", "Type"), list("Intercept", "Type"),
              effort ~ Type + (1 | Subject),
              vc_reader(list(list(effects = list("Subject"), subject = NULL)), "Subject"),
              tested = "Type", tested_names = "Type")

# Nested: RANDOM batch cask(batch); lme4 orders the terms batch:cask before batch, so its
# conditional modes are not compared column by column here.
run_nested_case <- function(name, set, response, outer, inner) {
  class_vars <- c(outer, inner)
  df <- as_class(read_set(set), class_vars)
  f <- as.formula(sprintf("%s ~ 1 + (1 | %s) + (1 | %s:%s)", response, outer, inner, outer))
  m <- lmer(f, data = df, REML = TRUE, control = lmer_control)
  vc <- as.data.frame(VarCorr(m))
  inner_name <- sprintf("%s(%s)", inner, outer)
  cov <- list(cov_row(outer, vc$vcov[vc$grp == outer]),
              cov_row(inner_name, vc$vcov[vc$grp == paste0(inner, ":", outer)]),
              cov_row("Residual", sigma(m)^2))
  design <- fixed_design(df, list("Intercept"), class_vars)
  X1 <- design$X[, design$kept, drop = FALSE]
  a <- effect_columns(df, outer, class_vars)
  b <- effect_columns(df, c(inner, outer), class_vars)
  Z <- cbind(a$X, b$X)
  G <- diag(c(rep(cov[[1]]$estimate, ncol(a$X)), rep(cov[[2]]$estimate, ncol(b$X))))
  # The nested effect is named inner(outer); its CLASS columns are both variables.
  blabels <- lapply(b$labels, function(l) { l$effect <- inner_name; l })
  rd <- list(Z = Z, G = G, labels = lapply(c(a$labels, blabels), function(l) c(l, list(subject = ""))))
  dense <- dense_reml(df[[response]], X1, lmer_v(m), Z, G)
  case_document(name, sprintf("lme4 %s lmer REML", packageVersion("lme4")), "optimum",
                REMLcrit(m), dense$crit, cov, design, dense, rd, NULL, nrow(df))
}
run_nested_case("pastes_nested", "pastes", "strength", "batch", "cask")
run_nested_case("nested_sires", "nested", "gain", "stud", "sire")

# Random intercept and slope, TYPE=UN: G = sigma^2 Lambda Lambda'.
un_reader <- function(subject, effects) list(
  terms = list(list(effects = effects, subject = subject)),
  cov = function(vc, s2) {
    v <- vc[vc$grp == subject, ]
    g11 <- v$vcov[is.na(v$var2) & v$var1 == "(Intercept)"]
    g22 <- v$vcov[is.na(v$var2) & v$var1 != "(Intercept)"]
    g21 <- v$vcov[!is.na(v$var2)]
    list(cov_row("UN(1,1)", g11, subject), cov_row("UN(2,1)", g21, subject),
         cov_row("UN(2,2)", g22, subject), cov_row("Residual", s2))
  },
  g = function(cov) list(matrix(c(cov[[1]]$estimate, cov[[2]]$estimate, cov[[2]]$estimate, cov[[3]]$estimate), 2)))

run_lmer_case("sleepstudy_un", "sleepstudy", "Reaction", "Subject", list("Intercept", "Days"),
              Reaction ~ Days + (Days | Subject),
              un_reader("Subject", list("Intercept", "Days")))

run_lmer_case("orthodont_un", "orthodont", "distance", c("Subject", "Sex"),
              list("Intercept", "age", "Sex", c("age", "Sex")),
              distance ~ age * Sex + (age | Subject),
              un_reader("Subject", list("Intercept", "age")),
              tested = c("age", "Sex", "age:Sex"), tested_names = c("age", "Sex", "age*Sex"), blups = FALSE)

run_lmer_case("machines_twoway", "machines", "score", c("Worker", "Machine"), list("Intercept", "Machine"),
              score ~ Machine + (1 | Worker) + (1 | Worker:Machine),
              list(terms = list(list(effects = list("Worker", c("Worker", "Machine")), subject = NULL)),
                   cov = function(vc, s2) list(cov_row("Worker", vc$vcov[vc$grp == "Worker"]),
                                               cov_row("Worker*Machine", vc$vcov[vc$grp == "Worker:Machine"]),
                                               cov_row("Residual", s2)),
                   g = function(cov) list(NULL)),
              tested = "Machine", tested_names = "Machine", blups = FALSE)

run_lmer_case("oats_splitplot", "oats", "yield", c("Block", "Variety", "nitro"),
              list("Intercept", "Variety", "nitro", c("Variety", "nitro")),
              yield ~ Variety * nitro + (1 | Block) + (1 | Block:Variety),
              list(terms = list(), g = function(cov) list(),
                   cov = function(vc, s2) list(cov_row("Block", vc$vcov[vc$grp == "Block"]),
                                               cov_row("Block*Variety", vc$vcov[vc$grp == "Block:Variety"]),
                                               cov_row("Residual", s2))),
              tested = c("Variety", "nitro", "Variety:nitro"),
              tested_names = c("Variety", "nitro", "Variety*nitro"), blups = FALSE)

run_lmer_case("crossed_items", "crossed", "rt", c("subj", "item", "cond"), list("Intercept", "cond"),
              rt ~ cond + (1 | subj) + (1 | item),
              list(terms = list(), g = function(cov) list(),
                   cov = function(vc, s2) list(cov_row("subj", vc$vcov[vc$grp == "subj"]),
                                               cov_row("item", vc$vcov[vc$grp == "item"]),
                                               cov_row("Residual", s2))),
              tested = "cond", tested_names = "cond", blups = FALSE)

# Split plot with empty cells: no Type III comparison (the hypotheses of the peers differ
# from ours when cells are empty).
run_lmer_case("splitplot_empty", "splitplot_empty", "y", c("Block", "A", "B"),
              list("Intercept", "A", "B", c("A", "B")),
              y ~ A * B + (1 | Block) + (1 | Block:A),
              list(terms = list(), g = function(cov) list(),
                   cov = function(vc, s2) list(cov_row("Block", vc$vcov[vc$grp == "Block"]),
                                               cov_row("Block*A", vc$vcov[vc$grp == "Block:A"]),
                                               cov_row("Residual", s2))),
              blups = FALSE)

# A variance on its bound 0 (operators), with BLUPs: the predictions of the operators are 0
# with prediction standard errors 0.
run_lmer_case("operators_bound", "operators", "y", c("blk", "op"), list("Intercept"),
              y ~ 1 + (1 | blk) + (1 | op),
              vc_reader(list(list(effects = list("blk"), subject = NULL),
                             list(effects = list("op"), subject = NULL)), c("blk", "op")))

# A correlation on its bound 1: the second diagonal of the block's relative Cholesky factor is
# 0 at the optimum, lme4's own lower bound on theta (its defaults). bobyqa stops short of that
# bound: its own tolerance class.
run_lmer_case("slopes_boundary_corr", "slopes", "y", "s", list("Intercept", "t"), y ~ t + (t | s),
              un_reader("s", list("Intercept", "t")), tolerance_class = "optimum_at_bound")

# A RANDOM TYPE=UN block over the levels of a CLASS effect (lme4's (0 + a | s)): rows
# UN(i,j) of the covariance, i >= j in level order; then variance components by group name.
un_class_reader <- function(subject, effect, components) list(
  terms = list(list(effects = list(effect), subject = subject)),
  cov = function(vc, s2) {
    v <- vc[vc$grp == subject, ]
    lv <- v$var1[is.na(v$var2)]
    rows <- list()
    for (i in seq_along(lv)) for (j in seq_len(i)) {
      est <- if (i == j) v$vcov[is.na(v$var2) & v$var1 == lv[i]] else
        v$vcov[!is.na(v$var2) & ((v$var1 == lv[j] & v$var2 == lv[i]) | (v$var1 == lv[i] & v$var2 == lv[j]))]
      rows <- c(rows, list(cov_row(sprintf("UN(%d,%d)", i, j), est, subject)))
    }
    c(rows, lapply(components, function(k) cov_row(k[["name"]], vc$vcov[vc$grp == k[["group"]]])),
      list(cov_row("Residual", s2)))
  },
  g = function(cov) list())

# Varieties within blocks as a 3 x 3 unstructured block (the pattern of C gets the entries the
# block's factor fills in), beside a variance component whose optimum is 0.
run_lmer_case("oats_un_class", "oats", "yield", c("Block", "Variety", "nitro"),
              list("Intercept", "Variety", "nitro"),
              yield ~ Variety + nitro + (0 + Variety | Block) + (1 | Block:nitro),
              un_class_reader("Block", "Variety", list(c(name = "Block*nitro", group = "Block:nitro"))),
              blups = FALSE)

# Random intercept and slope of rats on three diets. lmerTest takes F from a second fit under
# sum-to-zero coding, which stops 1e-5 from the first fit's F: its own class allows that in F.
run_lmer_case("bodyweight_slopes", "bodyweight", "weight", c("Rat", "Diet"),
              list("Intercept", "Time", "Diet", c("Time", "Diet")),
              weight ~ Time * Diet + (Time | Rat), un_reader("Rat", list("Intercept", "Time")),
              tested = c("Time", "Diet", "Time:Diet"), tested_names = c("Time", "Diet", "Time*Diet"),
              tolerance_class = "optimum_refit_f")

# Split plot with six subplots missing.
run_lmer_case("oats_missing", "oats_missing", "yield", c("Block", "Variety", "nitro"),
              list("Intercept", "Variety", "nitro", c("Variety", "nitro")),
              yield ~ Variety * nitro + (1 | Block) + (1 | Block:Variety),
              list(terms = list(), g = function(cov) list(),
                   cov = function(vc, s2) list(cov_row("Block", vc$vcov[vc$grp == "Block"]),
                                               cov_row("Block*Variety", vc$vcov[vc$grp == "Block:Variety"]),
                                               cov_row("Residual", s2))),
              tested = c("Variety", "nitro", "Variety:nitro"),
              tested_names = c("Variety", "nitro", "Variety*nitro"), blups = FALSE)

# Files as R's write.csv writes them: Orthodont with a bare NA for three sexes and two
# subjects (those rows are left out), lmerTest's ham with its response Informed.liking.
run_lmer_case("orthodont_na", "orthodont_na", "distance", c("Subject", "Sex"),
              list("Intercept", "age", "Sex"), distance ~ age + Sex + (1 | Subject),
              vc_reader(list(list(effects = list("Intercept"), subject = "Subject")), "Intercept", "Subject"),
              tested = c("age", "Sex"), tested_names = c("age", "Sex"), blups = FALSE, drop_missing = TRUE)

run_lmer_case("ham_r_names", "ham", "Informed.liking", c("Consumer", "Product", "Information"),
              list("Intercept", "Product", "Information", c("Product", "Information")),
              Informed.liking ~ Product * Information + (1 | Consumer) + (1 | Consumer:Product),
              list(terms = list(), g = function(cov) list(),
                   cov = function(vc, s2) list(cov_row("Consumer", vc$vcov[vc$grp == "Consumer"]),
                                               cov_row("Consumer*Product", vc$vcov[vc$grp == "Consumer:Product"]),
                                               cov_row("Residual", s2))),
              tested = c("Product", "Information", "Product:Information"),
              tested_names = c("Product", "Information", "Product*Information"), blups = FALSE)

# Compound symmetry over the treatments within a centre (a centre and a centre-by-treatment
# variance) with a random patient intercept: lme4's (1 | centre) + (1 | centre:trt) is the
# same model, CS the centre variance and Variance the centre-by-treatment one.
run_lmer_case("centres_cs", "centres", "y", c("centre", "patient", "trt", "visit"),
              list("Intercept", "trt", "visit", c("trt", "visit")),
              y ~ trt * visit + (1 | centre:patient) + (1 | centre) + (1 | centre:trt),
              list(terms = list(), g = function(cov) list(),
                   cov = function(vc, s2) list(cov_row("Intercept", vc$vcov[vc$grp == "centre:patient"], "patient(centre)"),
                                               cov_row("Variance", vc$vcov[vc$grp == "centre:trt"], "centre"),
                                               cov_row("CS", vc$vcov[vc$grp == "centre"], "centre"),
                                               cov_row("Residual", s2))),
              tested = c("trt", "visit", "trt:visit"), tested_names = c("trt", "visit", "trt*visit"),
              blups = FALSE)

# ---------------------------------------------------------------- nlme (R side)
gls_control <- glsControl(tolerance = 1e-10, msTol = 1e-10, maxIter = 500, msMaxIter = 500)
gls_control_optim <- glsControl(tolerance = 1e-14, msTol = 1e-14, maxIter = 5000, msMaxIter = 5000, opt = "optim")
# nlme's default optimizer can stop 1e-5 short of the optimum of a UN or group-variance fit;
# its optim road gets further on some fits and fails on others: the fit with the lower
# criterion is the peer's.
best_fit <- function(fit, controls) {
  fits <- lapply(controls, function(ctl) tryCatch(fit(ctl), error = function(e) NULL))
  fits <- fits[!sapply(fits, is.null)]
  fits[[which.min(sapply(fits, function(m) -2 * as.numeric(logLik(m))))]]
}

# A case whose marginal covariance is block diagonal by subject: V from a function of the
# subject's rows. Type III F from nlme's marginal tests under sum-to-zero coding.
run_gls_case <- function(name, set, response, class_vars, fixed_effects, formula, fit_args,
                         subject, cov_of, v_block, tested, tested_names, source) {
  df <- as_class(read_set(set), class_vars)
  df <- df[order(df[[subject]], seq_len(nrow(df))), ]
  coded <- intersect(all.vars(formula), class_vars)
  m <- best_fit(function(ctl) do.call(gls, c(list(model = formula, data = last_base(df, coded), method = "REML",
                                                  control = ctl), fit_args)),
                list(gls_control, gls_control_optim))
  cov <- cov_of(m, df)
  V <- matrix(0, nrow(df), nrow(df))
  for (s in unique(df[[subject]])) {
    idx <- which(df[[subject]] == s)
    V[idx, idx] <- v_block(cov, df[idx, ])
  }
  design <- fixed_design(df, fixed_effects, class_vars)
  X1 <- design$X[, design$kept, drop = FALSE]
  dense <- dense_reml(df[[response]], X1, V)
  ms <- do.call(gls, c(list(model = formula, data = sum_coded(df, coded), method = "REML",
                            control = gls_control), fit_args))
  an <- anova(ms, type = "marginal")
  tab <- data.frame(F = an[tested, "F-value"], NumDF = an[tested, "numDF"])
  tests <- tests_rows(tab, tested_names, nrow(df) - length(design$kept))
  case_document(name, sprintf("nlme %s gls REML; %s", packageVersion("nlme"), source), "optimum",
                -2 * as.numeric(logLik(m)), dense$crit, cov, design, dense, NULL, tests, nrow(df))
}

ar1_cov <- function(m, df) {
  phi <- as.numeric(coef(m$modelStruct$corStruct, unconstrained = FALSE))
  list(cov_row("AR(1)", phi, "Rat"), cov_row("Residual", sigma(m)^2))
}
run_gls_case("bodyweight_ar1", "bodyweight", "weight", c("Rat", "Diet"),
             list("Intercept", "Time", "Diet", c("Time", "Diet")), weight ~ Time * Diet,
             list(correlation = corAR1(form = ~ Visit | Rat)), "Rat", ar1_cov,
             function(cov, rows) cov[[2]]$estimate * cov[[1]]$estimate^abs(outer(rows$Visit, rows$Visit, "-")),
             c("Time", "Diet", "Time:Diet"), c("Time", "Diet", "Time*Diet"), "corAR1 over the visit index")

# REPEATED UN: corSymm with varIdent by time; the covariance of a complete subject.
un5_cov <- function(m, df) {
  counts <- table(as.character(df$id))
  full <- names(counts)[counts == 5][1]
  S <- as.matrix(getVarCov(m, individual = full))
  out <- list()
  for (i in 1:5) for (j in 1:i) out[[length(out) + 1]] <- cov_row(sprintf("UN(%d,%d)", i, j), S[i, j], "id")
  out
}
un5_block <- function(cov, rows) {
  S <- matrix(0, 5, 5); k <- 0
  for (i in 1:5) for (j in 1:i) { k <- k + 1; S[i, j] <- S[j, i] <- cov[[k]]$estimate }
  t <- as.integer(as.character(rows$time))
  S[t, t, drop = FALSE]
}
run_gls_case("repeated_un", "repeated", "y", c("id", "trt", "time"),
             list("Intercept", "trt", "time", c("trt", "time")), y ~ trt * time,
             list(correlation = corSymm(form = ~ as.integer(time) | id), weights = varIdent(form = ~ 1 | time)),
             "id", un5_cov, un5_block,
             c("trt", "time", "trt:time"), c("trt", "time", "trt*time"), "corSymm with varIdent by time")

# REPEATED UN over the six ages of Loblolly, on the height and on the height plus 1000 x age
# (in the span of the fixed effects: the same covariance and criterion). With a mean per age
# and every seed complete, the REML optimum is the sample covariance of the seeds' height
# profiles. gls reaches it to 5.8e-6 on the height and stops 1.1e-5 from it on the shifted
# response, so both cases take the covariance of the fit on the height; each fit is checked
# against the closed form first.
lob_rows <- NULL
lob_cov <- function(m, df) {
  S <- as.matrix(getVarCov(m, individual = as.character(df$Seed[1])))
  wide <- reshape(data.frame(Seed = as.character(df$Seed), age = df$age, h = df$height), idvar = "Seed",
                  timevar = "age", direction = "wide")
  optimum <- cov(as.matrix(wide[, -1]))
  gap <- max(abs(S - optimum) / abs(optimum))
  message(sprintf("loblolly: gls covariance within %.1e of the closed-form optimum", gap))
  stopifnot(gap < 2e-5)
  if (is.null(lob_rows)) {
    lob_rows <<- list()
    for (i in 1:6) for (j in 1:i) lob_rows[[length(lob_rows) + 1]] <<- cov_row(sprintf("UN(%d,%d)", i, j), S[i, j], "Seed")
  }
  lob_rows
}
lob_block <- function(cov, rows) {
  S <- matrix(0, 6, 6); k <- 0
  for (i in 1:6) for (j in 1:i) { k <- k + 1; S[i, j] <- S[j, i] <- cov[[k]]$estimate }
  t <- as.integer(rows$age)
  S[t, t, drop = FALSE]
}
for (response in c("height", "height_age")) {
  run_gls_case(if (response == "height") "loblolly_un" else "loblolly_un_shift", "loblolly", response,
               c("Seed", "age"), list("Intercept", "age"), as.formula(paste(response, "~ age")),
               list(correlation = corSymm(form = ~ as.integer(age) | Seed), weights = varIdent(form = ~ 1 | age)),
               "Seed", lob_cov, lob_block, "age", "age",
               "corSymm with varIdent by age; the covariance of the fit on the height")
}

# REPEATED VC with GROUP=trt: a residual variance per treatment (varIdent).
group_cov <- function(m, df) {
  w <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
  s2 <- sigma(m)^2
  list(cov_row("time", s2 * w[["A"]]^2, "id", "trt A"), cov_row("time", s2 * w[["B"]]^2, "id", "trt B"))
}
run_gls_case("repeated_vc_group", "repeated", "y", c("id", "trt", "time"),
             list("Intercept", "trt", "time", c("trt", "time")), y ~ trt * time,
             list(weights = varIdent(form = ~ 1 | trt)), "id", group_cov,
             function(cov, rows) diag(ifelse(rows$trt == "A", cov[[1]]$estimate, cov[[2]]$estimate), nrow(rows)),
             c("trt", "time", "trt:time"), c("trt", "time", "trt*time"), "varIdent by treatment")

# AR(1) over the four times of 600 subjects, some incomplete, some with their records in
# reverse time order.
run_gls_case("many_subjects_ar1", "many_subjects", "y", c("subj", "trt", "time"),
             list("Intercept", "trt", "time"), y ~ trt + time,
             list(correlation = corAR1(form = ~ as.integer(time) | subj)), "subj",
             function(m, df) {
               phi <- as.numeric(coef(m$modelStruct$corStruct, unconstrained = FALSE))
               list(cov_row("AR(1)", phi, "subj"), cov_row("Residual", sigma(m)^2))
             },
             function(cov, rows) {
               t <- as.integer(as.character(rows$time))
               cov[[2]]$estimate * cov[[1]]$estimate^abs(outer(t, t, "-"))
             },
             c("trt", "time"), c("trt", "time"), "corAR1 over the time index")

# A random centre intercept with a REPEATED structure over a patient's visits (lme): V is
# the centre variance on each centre's block plus the patient's R block.
lme_control <- lmeControl(maxIter = 500, msMaxIter = 500, tolerance = 1e-12, msTol = 1e-12)
lme_control_optim <- lmeControl(maxIter = 5000, msMaxIter = 5000, tolerance = 1e-14, msTol = 1e-14, opt = "optim")
run_centre_case <- function(name, fit_args, cov_of, r_block, source) {
  class_vars <- c("centre", "patient", "trt", "visit")
  df <- as_class(read_set("centres"), class_vars)
  df$key <- paste(df$centre, df$patient)
  df <- df[order(df$centre, df$patient, df$visit), ]
  coded <- c("trt", "visit")
  m <- best_fit(function(ctl) do.call(lme, c(list(fixed = y ~ trt * visit, data = last_base(df, coded),
                                                  random = ~ 1 | centre, method = "REML", control = ctl), fit_args)),
                list(lme_control, lme_control_optim))
  cov <- cov_of(m)
  V <- cov[[1]]$estimate * outer(as.character(df$centre), as.character(df$centre), "==")
  for (k in unique(df$key)) {
    idx <- which(df$key == k)
    V[idx, idx] <- V[idx, idx] + r_block(cov, as.integer(as.character(df$visit[idx])))
  }
  design <- fixed_design(df, list("Intercept", "trt", "visit", c("trt", "visit")), class_vars)
  dense <- dense_reml(df$y, design$X[, design$kept, drop = FALSE], V)
  ms <- do.call(lme, c(list(fixed = y ~ trt * visit, data = sum_coded(df, coded), random = ~ 1 | centre,
                            method = "REML", control = lme_control), fit_args))
  an <- anova(ms, type = "marginal")
  tested <- c("trt", "visit", "trt:visit")
  tab <- data.frame(F = an[tested, "F-value"], NumDF = an[tested, "numDF"])
  tests <- tests_rows(tab, c("trt", "visit", "trt*visit"), nrow(df) - length(design$kept))
  case_document(name, sprintf("nlme %s lme REML; %s", packageVersion("nlme"), source), "optimum",
                -2 * as.numeric(logLik(m)), dense$crit, cov, design, dense, NULL, tests, nrow(df))
}
centre_variance <- function(m) as.numeric(getVarCov(m)[1, 1])
run_centre_case("centres_ar1", list(correlation = corAR1(form = ~ as.integer(visit) | centre/patient)),
                function(m) list(cov_row("Intercept", centre_variance(m), "centre"),
                                 cov_row("AR(1)", coef(m$modelStruct$corStruct, unconstrained = FALSE)[[1]],
                                         "patient(centre)"),
                                 cov_row("Residual", m$sigma^2)),
                function(cov, v) cov[[3]]$estimate * cov[[2]]$estimate^abs(outer(v, v, "-")),
                "corAR1 over the visits of a patient")
run_centre_case("centres_un", list(correlation = corSymm(form = ~ as.integer(visit) | centre/patient),
                                   weights = varIdent(form = ~ 1 | visit)),
                function(m) {
                  cm <- corMatrix(m$modelStruct$corStruct)
                  r <- cm[[which(sapply(cm, nrow) == 4)[1]]]
                  w <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
                  s <- m$sigma * w[as.character(1:4)]
                  S <- r * outer(s, s)
                  out <- list(cov_row("Intercept", centre_variance(m), "centre"))
                  for (i in 1:4) for (j in 1:i) out[[length(out) + 1]] <- cov_row(sprintf("UN(%d,%d)", i, j), S[i, j], "patient(centre)")
                  out
                },
                function(cov, v) {
                  S <- matrix(0, 4, 4); k <- 1
                  for (i in 1:4) for (j in 1:i) { k <- k + 1; S[i, j] <- S[j, i] <- cov[[k]]$estimate }
                  S[v, v, drop = FALSE]
                },
                "corSymm with varIdent by visit")

# ---------------------------------------------------------------- glmmTMB (G side)
tmb_control <- glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-14))

# Random design of one statement with a SUBJECT= effect and a per-subject block G0.
run_tmb_case <- function(name, set, response, class_vars, fixed_effects, formula, fit_args,
                         cov_of, statement, tested, tested_names, check, criterion = NULL, source = NULL) {
  df <- as_class(read_set(set), class_vars)
  m <- do.call(glmmTMB, c(list(formula = formula, data = last_base(df, class_vars), REML = TRUE,
                               control = tmb_control), fit_args))
  cov <- cov_of(m)
  g <- statement$g(cov)
  rd <- random_design(df, statement$effects, statement$subject, g, class_vars)
  V <- rd$Z %*% rd$G %*% t(rd$Z) + diag(cov[[length(cov)]]$estimate, nrow(df))
  design <- fixed_design(df, fixed_effects, class_vars)
  X1 <- design$X[, design$kept, drop = FALSE]
  dense <- dense_reml(df[[response]], X1, V, rd$Z, rd$G)
  tests <- NULL
  if (!is.null(tested)) {
    # Wald F of the dense fit under sum-to-zero coding: the Type III hypothesis with full cells.
    tests <- lapply(seq_along(tested), function(i) {
      ms <- sum_coded(df, class_vars)
      Xs <- model.matrix(statement$fixed_formula, ms)
      asg <- attr(Xs, "assign")
      Vi <- solve(V); C <- solve(crossprod(Xs, Vi %*% Xs)); b <- C %*% crossprod(Xs, Vi %*% df[[response]])
      k <- which(asg == match(tested[i], attr(terms(statement$fixed_formula), "term.labels")))
      f <- as.numeric(t(b[k]) %*% solve(C[k, k]) %*% b[k]) / length(k)
      den <- nrow(df) - length(design$kept)
      list(effect = tested_names[i], num_df = length(k), den_df = den, f_value = f,
           prob_f = pf(f, length(k), den, lower.tail = FALSE))
    })
  }
  check(cov)
  # The peer's point is a REML optimum: a local search on the dense criterion moves it
  # by less than the tolerance of CONVENTIONS.md.
  crit_at <- function(lp) {
    cv <- cov
    for (i in seq_along(lp)) cv[[i]]$estimate <- exp(lp[i])
    gz <- random_design(df, statement$effects, statement$subject, statement$g(cv), class_vars)
    dense_reml(df[[response]], X1, gz$Z %*% gz$G %*% t(gz$Z) + diag(cv[[length(cv)]]$estimate, nrow(df)))$crit
  }
  lp0 <- log(sapply(cov, `[[`, "estimate"))
  o <- optim(lp0, crit_at, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  message(sprintf("%s: dense search moves the parameters by %.1e relative, the criterion by %.1e",
                  name, max(abs(exp(o$par - lp0) - 1)), crit_at(lp0) - o$value))
  if (is.null(criterion)) criterion <- -2 * as.numeric(logLik(m))
  if (is.null(source)) source <- sprintf("glmmTMB %s REML", packageVersion("glmmTMB"))
  case_document(name, source, "optimum", criterion, dense$crit, cov, design, dense, rd, tests, nrow(df))
}

# Machines with TYPE=CS over Machine within Worker: G0 = s I + c J. glmmTMB's cs() with
# its three standard deviations mapped to one has variance s + c and correlation c / (s + c). lme4's Worker + Worker:Machine fit is the
# same model: c is the Worker variance, s the Worker:Machine variance.
machines_lmer <- lmer(score ~ Machine + (1 | Worker) + (1 | Worker:Machine),
                      data = as_class(read_set("machines"), c("Worker", "Machine")), control = lmer_control)
machines_vc <- as.data.frame(VarCorr(machines_lmer))
# glmmTMB stops 2e-6 from the optimum that lme4 reaches on the same model: the numbers are
# lme4's, mapped to CS (c the Worker variance, s the Worker:Machine variance).
lme4_cs_cov <- function(m) {
  list(cov_row("Variance", machines_vc$vcov[machines_vc$grp == "Worker:Machine"], "Worker"),
       cov_row("CS", machines_vc$vcov[machines_vc$grp == "Worker"], "Worker"),
       cov_row("Residual", sigma(machines_lmer)^2))
}
run_tmb_case("machines_cs", "machines", "score", c("Worker", "Machine"), list("Intercept", "Machine"),
             score ~ Machine + cs(0 + Machine | Worker),
             list(map = list(theta = factor(c(1, 1, 1, 2)))), lme4_cs_cov,
             list(effects = list("Machine"), subject = "Worker", fixed_formula = ~ Machine,
                  g = function(cov) diag(cov[[1]]$estimate, 3) + cov[[2]]$estimate),
             "Machine", "Machine",
             function(cov) NULL, criterion = REMLcrit(machines_lmer),
             source = sprintf("lme4 %s lmer REML of Worker + Worker:Machine, the same model; glmmTMB %s reaches it to 2e-6",
                              packageVersion("lme4"), packageVersion("glmmTMB")))

# TYPE=TOEP(1) over Worker and Worker*Machine: one variance shared by both effects,
# glmmTMB with the two standard deviations mapped to one parameter.
toep_cov <- function(m) {
  vc <- VarCorr(m)$cond
  list(cov_row("Variance", vc$Worker[1, 1]), cov_row("Residual", sigma(m)^2))
}
run_tmb_case("machines_toep1", "machines", "score", c("Worker", "Machine"), list("Intercept", "Machine"),
             score ~ Machine + (1 | Worker) + (1 | Worker:Machine),
             list(map = list(theta = factor(c(1, 1))), start = list(theta = c(1, 1))), toep_cov,
             list(effects = list("Worker", c("Worker", "Machine")), subject = NULL,
                  fixed_formula = ~ Machine, g = function(cov) c(cov[[1]]$estimate, cov[[1]]$estimate)),
             NULL, NULL, function(cov) NULL)

# G-side AR(1) over time within subject plus an independent residual: gls with
# corExp(nugget = TRUE) on the integer times is the same model (glmmTMB 1.1.5's ar1 fit
# of it does not converge): variance s2 (1 - nugget), AR(1) exp(-1 / range), residual
# s2 nugget.
run_gls_case("repeated_g_ar1", "repeated", "y", c("id", "trt", "time"),
             list("Intercept", "trt", "time", c("trt", "time")), y ~ trt * time,
             list(correlation = corExp(form = ~ as.integer(time) | id, nugget = TRUE)), "id",
             function(m, df) {
               p <- coef(m$modelStruct$corStruct, unconstrained = FALSE)
               s2 <- sigma(m)^2
               list(cov_row("Variance", s2 * (1 - p[["nugget"]]), "id"), cov_row("AR(1)", exp(-1 / p[["range"]]), "id"),
                    cov_row("Residual", s2 * p[["nugget"]]))
             },
             function(cov, rows) {
               t <- as.integer(as.character(rows$time))
               cov[[1]]$estimate * cov[[2]]$estimate^abs(outer(t, t, "-")) + diag(cov[[3]]$estimate, nrow(rows))
             },
             c("trt", "time", "trt:time"), c("trt", "time", "trt*time"), "corExp with nugget over the times")

# ---------------------------------------------------------------- fixed parameters
# Every covariance parameter held at a given value: the dense computation is the reference.
run_fixed_case <- function(name, set, response, class_vars, fixed_effects, statement, cov) {
  df <- as_class(read_set(set), class_vars)
  rd <- random_design(df, statement$effects, statement$subject, statement$g(cov), class_vars)
  V <- rd$Z %*% rd$G %*% t(rd$Z) + diag(cov[[length(cov)]]$estimate, nrow(df))
  design <- fixed_design(df, fixed_effects, class_vars)
  dense <- dense_reml(df[[response]], design$X[, design$kept, drop = FALSE], V, rd$Z, rd$G)
  case_document(name, "dense REML computation in base R at the given parameters", "fixed_parameters",
                dense$crit, dense$crit, cov, design, dense, rd, NULL, nrow(df))
}
run_fixed_case("dyestuff_fixed", "dyestuff", "Yield", "Batch", list("Intercept"),
               list(effects = list("Batch"), subject = NULL, g = function(cov) cov[[1]]$estimate),
               list(cov_row("Batch", 1500), cov_row("Residual", 2500)))
run_fixed_case("sleepstudy_fixed", "sleepstudy", "Reaction", "Subject", list("Intercept", "Days"),
               list(effects = list("Intercept", "Days"), subject = "Subject",
                    g = function(cov) diag(c(cov[[1]]$estimate, cov[[2]]$estimate))),
               list(cov_row("Intercept", 600, "Subject"), cov_row("Days", 35, "Subject"),
                    cov_row("Residual", 650)))

# Animals within herds with aliased CLASS fixed effects: RANDOM int / SUBJECT=a and
# RANDOM int / SUBJECT=b(a). The fit at lme4's optimum, and the dense criterion at given
# parameters (the program sets SINGULAR=1e-15, under which rounding left the aliased pivots
# of the equations in some evaluations and not in others).
nf_class <- c("a", "b", "f2", "f5", "f12")
nf_effects <- list("Intercept", "f2", "f5", "f12", "x")
nested_fixed_parts <- function(df, va, vb) {
  za <- effect_columns(df, "a", nf_class)$X
  zb <- effect_columns(df, c("b", "a"), nf_class)$X
  list(Z = cbind(za, zb), G = diag(c(rep(va, ncol(za)), rep(vb, ncol(zb)))))
}
nf_cov <- function(va, vb, s2) list(cov_row("Intercept", va, "a"), cov_row("Intercept", vb, "b(a)"),
                                    cov_row("Residual", s2))
local({
  df <- as_class(read_set("nested_fixed"), nf_class)
  m <- lmer(y ~ f2 + f5 + f12 + x + (1 | a) + (1 | a:b), data = last_base(df, nf_class), REML = TRUE,
            control = lmer_control)
  vc <- as.data.frame(VarCorr(m))
  cov <- nf_cov(vc$vcov[vc$grp == "a"], vc$vcov[vc$grp == "a:b"], sigma(m)^2)
  design <- fixed_design(df, nf_effects, nf_class)
  X1 <- design$X[, design$kept, drop = FALSE]
  parts <- nested_fixed_parts(df, cov[[1]]$estimate, cov[[2]]$estimate)
  V <- parts$Z %*% parts$G %*% t(parts$Z) + diag(cov[[3]]$estimate, nrow(df))
  stopifnot(max(abs(V - lmer_v(m))) < 1e-8 * max(abs(V)))
  dense <- dense_reml(df$y, X1, V)
  ms <- lmer(y ~ f2 + f5 + f12 + x + (1 | a) + (1 | a:b), data = sum_coded(df, nf_class), REML = TRUE,
             control = lmer_control)
  tested <- c("f2", "f5", "f12", "x")
  tests <- tests_rows(anova(ms, type = 3)[tested, ], tested, nrow(df) - length(design$kept))
  case_document("nested_fixed", sprintf("lme4 %s lmer REML; lmerTest %s type 3 F", packageVersion("lme4"),
                                        packageVersion("lmerTest")),
                "optimum", REMLcrit(m), dense$crit, cov, design, dense, NULL, tests, nrow(df))
  cov <- nf_cov(3, 2, 9)
  parts <- nested_fixed_parts(df, 3, 2)
  dense <- dense_reml(df$y, X1, parts$Z %*% parts$G %*% t(parts$Z) + diag(9, nrow(df)))
  case_document("nested_fixed_parms", "dense REML computation in base R at the given parameters",
                "fixed_parameters", dense$crit, dense$crit, cov, design, dense, NULL, NULL, nrow(df))
})

# ---------------------------------------------------------------- no random effects, DDFM=NONE
# Fixed-effects model: lm with last-level treatment coding; the residual variance is the
# REML estimate SSE / (n - rank X); Type III F from car::Anova(type = 3) under sum-to-zero coding.
suppressPackageStartupMessages(library(car))
oats <- as_class(read_set("oats"), c("Block", "Variety", "nitro"))
oats_lm <- lm(yield ~ Block + Variety * nitro, data = last_base(oats, c("Block", "Variety", "nitro")))
oats_design <- fixed_design(oats, list("Intercept", "Block", "Variety", "nitro", c("Variety", "nitro")),
                            c("Block", "Variety", "nitro"))
oats_s2 <- sum(residuals(oats_lm)^2) / oats_lm$df.residual
oats_dense <- dense_reml(oats$yield, oats_design$X[, oats_design$kept], diag(oats_s2, nrow(oats)))
stopifnot(max(abs(fitted(oats_lm) - oats_design$X[, oats_design$kept] %*% oats_dense$b)) < 1e-8)
oats_anova <- Anova(lm(yield ~ Block + Variety * nitro, data = sum_coded(oats, c("Block", "Variety", "nitro"))), type = 3)
oats_tab <- data.frame(F = oats_anova[c("Block", "Variety", "nitro", "Variety:nitro"), "F value"],
                       NumDF = oats_anova[c("Block", "Variety", "nitro", "Variety:nitro"), "Df"])
case_document("oats_fixed_lm", sprintf("R %s lm; car %s Anova type 3", getRversion(), packageVersion("car")),
              "optimum", oats_dense$crit, oats_dense$crit, list(cov_row("Residual", oats_s2)), oats_design,
              oats_dense, NULL, tests_rows(oats_tab, c("Block", "Variety", "nitro", "Variety*nitro"), oats_lm$df.residual),
              nrow(oats))

# DDFM=NONE: no denominator DF (shown as the infinite missing value, null here); ProbF is
# the chi-square p-value of NumDF x F on NumDF degrees of freedom.
ergo <- as_class(read_set("ergostool"), c("Subject", "Type"))
ergo_m <- lmer(effort ~ Type + (1 | Subject), data = sum_coded(ergo, c("Subject", "Type")), control = lmer_control)
ergo_f <- anova(ergo_m, type = 3)["Type", ]
ergo_expected <- fromJSON(file.path(out_dir, "ergostool_rcb.json"), simplifyVector = FALSE)
ergo_expected$case <- "ergostool_ddfm_none"
ergo_expected$source <- paste(ergo_expected$source, "; chi-square p-values")
ergo_expected$tests3 <- list(list(effect = "Type", num_df = ergo_f$NumDF, den_df = NA, f_value = ergo_f[["F value"]],
                                  prob_f = pchisq(ergo_f[["F value"]] * ergo_f$NumDF, ergo_f$NumDF, lower.tail = FALSE)))
ergo_expected$blups <- NULL
writeLines(toJSON(ergo_expected, auto_unbox = TRUE, digits = I(17), na = "null", pretty = TRUE, null = "null"),
           file.path(out_dir, "ergostool_ddfm_none.json"))

# A case that reaches the same optimum by another road takes its base case's numbers:
# METHOD=EMREML the REML cases' lme4 numbers, TECHNIQUE=NRRIDG the default technique's peer,
# DUD (no analytic derivatives) the fit's with them.
for (pair in list(c("dyestuff_vc", "dyestuff_emreml"), c("penicillin_crossed", "penicillin_emreml"),
                  c("pastes_nested", "pastes_emreml"), c("operators_bound", "operators_emreml"),
                  c("repeated_un", "repeated_un_nrridg"), c("centres_ar1", "centres_ar1_dud"),
                  c("centres_ar1", "centres_ar1_dud_congra"))) {
  doc <- fromJSON(file.path(out_dir, paste0(pair[1], ".json")), simplifyVector = FALSE)
  doc$case <- pair[2]
  writeLines(toJSON(doc, auto_unbox = TRUE, digits = I(17), na = "null", pretty = TRUE, null = "null"),
             file.path(out_dir, paste0(pair[2], ".json")))
}

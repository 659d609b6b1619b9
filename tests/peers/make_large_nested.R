# lme4's REML criterion of the large nested design at given covariance parameters, written to
# tests/peers/large_nested.json. Run from the repository root (about ten minutes, most of it
# lme4's fit of the million records):
#   Rscript tests/peers/make_large_nested.R [DATA_DIR]
# The data sets are the bench cases nested_fixed_100k and nested_fixed_1m (animals b within
# herds a; CLASS fixed effects of 2, 5 and 49 levels with one aliased column each, and a
# covariate), written by the seeded generator bench/data/generate.py into DATA_DIR (default
# build/bench-data, where bench/run keeps them; existing files are reused).
#
# For each data set: lme4's REML optimum and three points 10% away from it in the variances
# (a, b(a), Residual). At (va, vb, s2) the profiled deviance function at lme4's theta (the
# relative standard deviations sqrt(va / s2) and sqrt(vb / s2) in its order of terms) leaves
# log|L|^2, log|RX|^2 and the penalized weighted residual sum of squares pwrss; the criterion
# with the residual variance given is
#   log|L|^2 + log|RX|^2 + pwrss / s2 + (n - p) log(2 pi s2),
# which at the optimum is REMLcrit (checked below). X uses treatment coding with the last
# level as base: the 55 non-aliased 0/1 columns of our 58.
suppressPackageStartupMessages({ library(lme4); library(jsonlite) })

args <- commandArgs(trailingOnly = TRUE)
data_dir <- if (length(args) >= 1) args[1] else file.path("build", "bench-data")
sets <- c("nested_fixed_100k", "nested_fixed_1m")
status <- system2("python3", c(file.path("bench", "data", "generate.py"), data_dir, "--only", sets))
stopifnot(status == 0)

class_vars <- c("a", "b", "f2", "f5", "f49")
prepare <- function(df) {
  for (v in class_vars) {
    df[[v]] <- factor(df[[v]], levels = sort(unique(df[[v]]), method = "radix"))
    contrasts(df[[v]]) <- contr.treatment(nlevels(df[[v]]), base = nlevels(df[[v]]))
  }
  df
}

# theta_order: the positions in (a, b(a)) of lme4's terms, which it sorts by their levels.
criterion_at <- function(devfun, theta_order, n_minus_p, cov) {
  theta <- sqrt(cov[theta_order] / cov[3])
  profiled <- devfun(theta)
  env <- environment(devfun)
  ldl2 <- env$pp$ldL2(); ldrx2 <- env$pp$ldRX2()
  pwrss <- env$resp$wrss() + env$pp$sqrL(1)
  again <- ldl2 + ldrx2 + n_minus_p * (1 + log(2 * pi * pwrss / n_minus_p))
  stopifnot(abs(again - profiled) <= 1e-12 * abs(profiled))
  ldl2 + ldrx2 + pwrss / cov[3] + n_minus_p * log(2 * pi * cov[3])
}

one_set <- function(name) {
  csv <- file.path(data_dir, paste0(name, ".csv"))
  meta <- fromJSON(file.path(data_dir, paste0(name, ".meta.json")))
  stopifnot(meta$scale == 1)
  df <- prepare(read.csv(csv, stringsAsFactors = FALSE))
  formula <- y ~ f2 + f5 + f49 + x + (1 | a) + (1 | a:b)
  m <- lmer(formula, data = df, REML = TRUE)
  vc <- as.data.frame(VarCorr(m))
  opt <- c(vc$vcov[vc$grp == "a"], vc$vcov[vc$grp == "a:b"], sigma(m)^2)
  devfun <- lmer(formula, data = df, REML = TRUE, devFunOnly = TRUE)
  p <- ncol(getME(m, "X"))
  stopifnot(p == 55)
  n_minus_p <- nrow(df) - p
  points <- list(opt, opt * c(1.1, 1, 1), opt * c(1, 0.9, 1.1), opt * c(0.9, 1.1, 0.9))
  theta_order <- match(names(getME(m, "theta")), c("a.(Intercept)", "a:b.(Intercept)"))
  stopifnot(!anyNA(theta_order), length(theta_order) == 2)
  rows <- lapply(points, function(cov) list(cov_parms = cov,
                                            reml_criterion = criterion_at(devfun, theta_order, n_minus_p, cov)))
  at_opt <- rows[[1]]$reml_criterion
  message(sprintf("%s: REMLcrit %.15g, at the optimum %.15g (%.1e)", name, REMLcrit(m), at_opt,
                  (at_opt - REMLcrit(m)) / REMLcrit(m)))
  stopifnot(abs(at_opt - REMLcrit(m)) <= 1e-12 * abs(REMLcrit(m)))
  list(data_set = name, records = nrow(df), seed = meta$seed, md5 = unname(tools::md5sum(csv)), rank_x = p,
       points = rows)
}

doc <- list(source = sprintf("lme4 %s lmer REML optimum; criterion from its deviance function", packageVersion("lme4")),
            cov_parms = c("a", "b(a)", "Residual"), data_sets = lapply(sets, one_set))
writeLines(toJSON(doc, auto_unbox = TRUE, digits = I(17), pretty = TRUE),
           file.path("tests", "peers", "large_nested.json"))

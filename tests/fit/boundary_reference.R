# Reference numbers of the fits whose optimum lies on the edge of a covariance structure that
# holds a block of an intercept and a slope with one common variance (TYPE=CS and UC), for
# tests/fit/bound_step_test.cpp; results in data/boundary_reference.json.
# Run from the repository root: Rscript tests/fit/boundary_reference.R
#
# With two columns, CS (Variance v, CS c) and UC (variance s, correlation r) are one family:
# s = v + c, r = c / (v + c), positive definite while v > 0 and c > -v/2. Its edges are models
# of one random effect each: at v = 0 (r = 1) the block is s (1, 1)'(1, 1), a random slope on
# 1 + x; at c = -v/2 (r = -1) it is s (1, -1)'(1, -1), a random slope on 1 - x. The restricted
# likelihood is evaluated densely over v >= 0, c + v/2 >= 0 to find which edge holds the
# optimum (the other parameters then lie inside), and lme4 fits that edge's one-effect model
# for the reference numbers.
suppressPackageStartupMessages({
  library(lme4)
  library(jsonlite)
})
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e5),
                   check.conv.singular = "ignore")

source(file.path("tests", "fit", "dense_reml.R"))

# The CS optimum over v >= 0 and e = c + v/2 >= 0 (both edges included), and the edge it is on.
cs_edge <- function(y, x, subject) {
  X <- cbind(1, x)
  f <- function(q) { v <- q[1]; c <- q[2] - v / 2; dense_reml(y, x, X, subject, matrix(c(v + c, c, c, v + c), 2), q[3]) }
  start <- c(var(y) / 4, var(y) / 4, var(y) / 2)
  o <- optim(start, f, method = "L-BFGS-B", lower = c(0, 0, 1e-8 * var(y)), control = list(factr = 1, pgtol = 0))
  scale <- max(o$par[1:2])
  edge <- if (o$par[1] < 1e-6 * scale) "variance" else if (o$par[2] < 1e-6 * scale) "covariance" else "inside"
  list(edge = edge, dense_criterion = o$value)
}

# The edge's one-effect model fitted by lme4: the CS and UC parameters at the optimum.
edge_fit <- function(d, edge) {
  d$w <- if (edge == "variance") 1 + d$x else 1 - d$x
  m <- lmer(y ~ x + (0 + w | s), data = d, REML = TRUE, control = ctl)
  vc <- as.data.frame(VarCorr(m))
  s <- vc$vcov[1]
  if (edge == "variance") {
    cs <- c(0, s); uc <- c(s, 1)
  } else {
    cs <- c(2 * s, -s); uc <- c(s, -1)
  }
  list(reml_criterion = REMLcrit(m), cs = c(cs, vc$vcov[2]), uc = c(uc, vc$vcov[2]), fixed = unname(fixef(m)))
}

case <- function(name, d, group = 0) {
  e <- cs_edge(d$y, d$x, d$s)
  stopifnot(e$edge != "inside")
  fit <- edge_fit(d, e$edge)
  stopifnot(abs(fit$reml_criterion - e$dense_criterion) < 1e-5)
  c(list(case = name, group = group, observations = nrow(d), edge = e$edge), fit)
}

orthodont <- read.csv(file.path("tests", "peers", "data", "orthodont.csv"))
cw <- read.csv(file.path("tests", "fit", "data", "chickweight.csv"))
cases <- list(case("orthodont", data.frame(s = orthodont$Subject, x = orthodont$age, y = orthodont$distance)))
for (diet in sort(unique(cw$Diet))) {
  k <- cw[cw$Diet == diet, ]
  cases[[length(cases) + 1]] <- case("chickweight", data.frame(s = k$Chick, x = k$Time, y = k$weight), diet)
}
doc <- list(source = sprintf("lme4 %s lmer REML (bobyqa, rhoend 1e-12); dense REML over both edges by optim L-BFGS-B",
                             packageVersion("lme4")),
            cases = cases)
writeLines(toJSON(doc, auto_unbox = TRUE, digits = I(17), pretty = TRUE),
           file.path("tests", "fit", "data", "boundary_reference.json"))

# Reference numbers of a fit whose TYPE=CS block of an intercept and a slope has its optimum
# inside, away from both edges where the block is singular (sleepstudy), for
# tests/fit/bound_step_test.cpp; results in data/inside_cs_reference.json.
# Run from the repository root: Rscript tests/fit/inside_cs_reference.R
#
# With Variance v and CS c the block is v I + c (1, 1)(1, 1)': no peer fits that structure, so
# the restricted likelihood is evaluated densely per subject and minimised over v >= 0,
# c + v/2 >= 0 by optim (L-BFGS-B, then Nelder-Mead from its end to confirm the point).
suppressPackageStartupMessages(library(jsonlite))

source(file.path("tests", "fit", "dense_reml.R"))

d <- read.csv(file.path("tests", "peers", "data", "sleepstudy.csv"))
y <- d$Reaction; x <- d$Days; X <- cbind(1, x)
f <- function(q) {
  if (q[1] < 0 || q[2] < 0 || q[3] <= 0) return(1e300)  # outside the edges
  v <- q[1]; c <- q[2] - v / 2
  dense_reml(y, x, X, d$Subject, matrix(c(v + c, c, c, v + c), 2), q[3])
}
o <- optim(c(var(y) / 40, var(y) / 40, var(y) / 2), f, method = "L-BFGS-B", lower = c(0, 0, 1e-8 * var(y)),
           control = list(factr = 1, pgtol = 0))
n <- optim(o$par, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
best <- if (n$value < o$value) n else o
v <- best$par[1]; c <- best$par[2] - v / 2
stopifnot(v > 1e-3 * best$par[3], best$par[2] > 1e-3 * best$par[3])  # inside both edges
doc <- list(source = "dense REML per subject, optim L-BFGS-B then Nelder-Mead",
            cases = list(list(case = "sleepstudy", observations = nrow(d), reml_criterion = best$value,
                              cs = c(v, c, best$par[3]), lbfgsb_criterion = o$value)))
writeLines(toJSON(doc, auto_unbox = TRUE, digits = I(17), pretty = TRUE),
           file.path("tests", "fit", "data", "inside_cs_reference.json"))

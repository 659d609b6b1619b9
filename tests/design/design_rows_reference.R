# Reference design rows for fixtures/design.csv from R's model.matrix with full indicator
# coding, keeping only the observed level combinations, columns in the design's order
# (CLASS levels sorted, nested variables first). Run: Rscript design_rows_reference.R
d <- read.csv("fixtures/design.csv", colClasses = c("character", "character", "numeric", "numeric"))
d$a <- factor(d$a); d$b <- factor(d$b)
full <- function(f) suppressWarnings(model.matrix(f, d, contrasts.arg = list(a = contrasts(d$a, FALSE), b = contrasts(d$b, FALSE))))
observed <- function(m, keys) {
  m <- m[, colSums(m != 0) > 0, drop = FALSE]
  m[, order(keys(colnames(m))), drop = FALSE]
}
level_of <- function(n, v) sub(paste0(".*", v, "([^:]*).*"), "\\1", n)
cross <- function(n) paste(level_of(n, "a"), level_of(n, "b"))
nest <- function(n) paste(level_of(n, "b"), level_of(n, "a"))
blocks <- list(
  a = full(~ 0 + a),
  b = full(~ 0 + b),
  "a*b" = observed(full(~ 0 + a:b), cross),
  x = full(~ 0 + x),
  "x*a" = full(~ 0 + a:x),
  "a(b)" = observed(full(~ 0 + a:b), nest),
  "x*x" = full(~ 0 + I(x^2)))
noint <- do.call(cbind, blocks)
write.csv(noint, "fixtures/design_rows_noint.csv", row.names = FALSE)
write.csv(cbind(Intercept = 1, noint), "fixtures/design_rows.csv", row.names = FALSE)

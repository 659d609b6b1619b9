# Reference LS-means for lsmeans_constructed_test.cpp: CLASS effects beside (and crossed with)
# SPLINE, POLYNOMIAL and COLLECTION effects, fitted by lm on teams.csv (a1 and a2 CLASS, x and
# g numeric). The LS-mean of a level is the average prediction at that level: the mean over
# the rows of the data of the fitted values with the level set, averaged with equal weights
# over the levels of every other CLASS variable of the model (a COLLECTION's CLASS member
# included); continuous values and the columns built from them stay as the rows have them.
# The column spaces: a cubic B-spline or truncated-power basis with interior knots 3 and 6 is
# bs(x, knots = c(3, 6)); a natural cubic spline with knots 2, 4, 6 and 8 is linear beyond 2
# and 8, ns(x, knots = c(4, 6), Boundary.knots = c(2, 8)); a quadratic B-spline with the knot 5
# is bs(x, knots = 5, degree = 2); POLYNOMIAL terms are the raw monomials, standardized or not;
# COLLECTION(x g) is x and g, COLLECTION(x a2) is x and a2's indicators. A CLASS variable
# crossed with a piece (a2*sp) multiplies each of its columns by a2's indicators.
# Writes references/lsmeans.json. Run from this folder: Rscript lsmeans_reference.R
suppressMessages({ library(splines); library(jsonlite); library(emmeans) })

teams <- read.csv("data/teams.csv")
levels_of <- c("A", "B", "C", "D")
teams$a <- factor(teams$a1, levels = levels_of)
teams$b <- factor(teams$a2, levels = levels_of)

# The average prediction at each level of `by`, over the rows and every combination of the
# levels of `balanced` (equal weights).
average_prediction <- function(fit, by, balanced = character(0)) {
  grid <- if (length(balanced) > 0) expand.grid(lapply(setNames(balanced, balanced), function(v) levels_of),
                                                 stringsAsFactors = FALSE) else data.frame(dummy = 1)
  sapply(levels_of, function(l) {
    mean(sapply(seq_len(nrow(grid)), function(r) {
      nd <- teams
      nd[[by]] <- factor(l, levels = levels_of)
      for (v in balanced) nd[[v]] <- factor(grid[[v]][r], levels = levels_of)
      mean(predict(fit, newdata = nd))
    }))
  }, USE.NAMES = FALSE)
}

fits <- list(
  bspline = lm(y ~ a + bs(x, knots = c(3, 6)), data = teams),
  natural = lm(y ~ a + ns(x, knots = c(4, 6), Boundary.knots = c(2, 8)), data = teams),
  polynomial = lm(y ~ a + x + I(x^2), data = teams),
  polynomial_two = lm(y ~ a + x + g + I(x^2) + I(x * g) + I(g^2), data = teams),
  collection_numeric = lm(y ~ a + x + g, data = teams),
  collection_class = lm(y ~ a + x + b, data = teams),
  crossed_spline = lm(y ~ a + b + b:bs(x, knots = 5, degree = 2), data = teams),
  crossed_polynomial = lm(y ~ a + b + b:x + b:I(x^2), data = teams),
  crossed_collection = lm(y ~ a + b + b:x + b:g, data = teams)
)
for (f in fits) stopifnot(!anyNA(coef(f)))

out <- list()
for (name in c("bspline", "natural", "polynomial", "polynomial_two", "collection_numeric")) {
  out[[name]] <- list(a1 = average_prediction(fits[[name]], "a"), sigma2 = summary(fits[[name]])$sigma^2)
}
out$collection_class <- list(a1 = average_prediction(fits$collection_class, "a", "b"),
                             sigma2 = summary(fits$collection_class)$sigma^2)
for (name in c("crossed_spline", "crossed_polynomial", "crossed_collection")) {
  out[[name]] <- list(a1 = average_prediction(fits[[name]], "a", "b"), a2 = average_prediction(fits[[name]], "b", "a"),
                      sigma2 = summary(fits[[name]])$sigma^2)
}

# Where the model is linear in x, the average prediction is emmeans' LS-mean (x at its mean,
# the other factor balanced): a check of the averaging above.
em <- summary(emmeans(fits$collection_class, "a"))$emmean
stopifnot(max(abs(em - out$collection_class$a1)) < 1e-10)

writeLines(toJSON(out, digits = I(15), auto_unbox = TRUE, pretty = TRUE), "references/lsmeans.json")

# Reference values from base R for the inference-facing probability functions:
# pf, pchisq (also log-scale and noncentral), qt, qnorm and qchisq. Run once with
#   Rscript make_references.R
# from this folder; it writes references/r_inference.csv, which the tests read.
rows <- list()
add <- function(fn, a, b, c, expected) {
  rows[[length(rows) + 1]] <<- data.frame(`function` = fn, a = a, b = b, c = c, expected = expected,
                                          check.names = FALSE)
}
for (r in list(c(1, 1, 1), c(4.96, 1, 10), c(0.5, 3, 20), c(100, 5, 7), c(3.2, 12, 45), c(25, 2, 300)))
  add("prob_f_upper", r[1], r[2], r[3], pf(r[1], r[2], r[3], lower.tail = FALSE))
for (r in list(c(3.84, 1), c(100, 10), c(0.01, 2), c(60, 3), c(7.5, 4)))
  add("prob_chisq_upper", r[1], r[2], 0, pchisq(r[1], r[2], lower.tail = FALSE))
for (r in list(c(0.975, 10), c(0.025, 4), c(0.995, 2.5), c(0.9, 120), c(0.6, 30), c(0.05, 1)))
  add("quantile_t", r[1], r[2], 0, qt(r[1], r[2]))
for (p in c(1e-12, 0.001, 0.025, 0.3, 0.5, 0.8, 0.975, 0.999999))
  add("quantile_normal", p, 0, 0, qnorm(p))
for (r in list(c(0.025, 5), c(0.975, 5), c(0.5, 1), c(0.001, 12), c(0.99, 80), c(0.3, 2.5)))
  add("quantile_chisq", r[1], r[2], 0, qchisq(r[1], r[2]))
# log distribution functions of F (the overall ANOVA test) in both tails
for (r in list(c(3.5, 2, 20), c(0.2, 5, 5), c(300, 3, 50), c(40, 4, 60))) {
  add("log_prob_f_cdf", r[1], r[2], r[3], pf(r[1], r[2], r[3], log.p = TRUE))
  add("log_prob_f_sf", r[1], r[2], r[3], pf(r[1], r[2], r[3], lower.tail = FALSE, log.p = TRUE))
}
# a seeded spread of quantiles over both tails and small to large degrees of freedom
set.seed(20261214)
for (i in 1:25) {
  p <- 10^runif(1, -9, 0) * 0.999999; if (runif(1) < 0.5) p <- 1 - p
  df <- signif(10^runif(1, -0.3, 3), 4)
  add("quantile_t", p, df, 0, qt(p, df))
  add("quantile_chisq", p, df, 0, qchisq(p, df))
}
out <- do.call(rbind, rows)
out[] <- lapply(out, function(col) if (is.numeric(col)) sprintf("%.17g", col) else col)
write.csv(out, "references/r_inference.csv", row.names = FALSE, quote = FALSE)

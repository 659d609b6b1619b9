# Reference numbers for the inference statistics tests, from base R's distribution
# functions and dense linear algebra. Run: Rscript make_references.R > references.csv
out <- data.frame(key = character(), value = numeric())
put <- function(key, value) out[nrow(out) + 1, ] <<- list(key, value)

# One estimate 2.5 with variance 0.64.
e <- 2.5; se <- 0.8; t <- e / se
put("t_df10.p", 2 * pt(-abs(t), 10))
put("t_df10.lower", e - qt(0.975, 10) * se)
put("t_df10.upper", e + qt(0.975, 10) * se)
put("t_df10_alpha10.lower", e - qt(0.95, 10) * se)
put("z.p", 2 * pnorm(-abs(t)))
put("z.lower", e - qnorm(0.975) * se)
put("z.upper", e + qnorm(0.975) * se)

# One-sided upper test, t = -2 on 12 DF, standard error 1.
put("one_sided.p", 1 - (2 * pt(-2, 12)) / 2)
put("one_sided.lower", -2 - qt(0.95, 12))

# Two-row hypothesis on three coefficients.
C <- matrix(c(4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2), 3, 3)
b <- c(1.2, -0.7, 2.1)
L <- rbind(c(1, -1, 0), c(0, 1, -1))
lb <- L %*% b
W <- drop(t(lb) %*% solve(L %*% C %*% t(L)) %*% lb)
put("two_rows.W", W)
put("two_rows.F", W / 2)
put("two_rows.p", pf(W / 2, 2, 15, lower.tail = FALSE))
put("two_rows.chisq_p", pchisq(W, 2, lower.tail = FALSE))
# Rows (1,0,0) and (2,0,0): rank 1.
W1 <- b[1]^2 / C[1, 1]
put("rank1.W", W1)
put("rank1.p", pf(W1, 1, 15, lower.tail = FALSE))
# Same hypothesis with the equations scaled by a residual variance of 2.5.
Ws <- W / 2.5
put("scaled.F", Ws / 2)
put("scaled.p", pf(Ws / 2, 2, 15, lower.tail = FALSE))

# Single estimate row (1,-1,0) with a t statistic on 15 DF.
l <- c(1, -1, 0)
est <- sum(l * b); v <- drop(t(l) %*% C %*% l)
put("row_t.estimate", est)
put("row_t.se", sqrt(v))
put("row_t.t", est / sqrt(v))
put("row_t.p", 2 * pt(-abs(est / sqrt(v)), 15))
put("row_t.lower", est - qt(0.975, 15) * sqrt(v))
put("row_t.upper", est + qt(0.975, 15) * sqrt(v))

write.csv(out, stdout(), row.names = FALSE, quote = FALSE)

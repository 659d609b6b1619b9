# Reference solutions of the BLUP road for examples/data/sleepstudy.csv with the variances
# fixed at intercept 600, slope 35 (per subject, uncorrelated) and residual 650: the GLS
# estimates beta = (X'V^-1 X)^-1 X'V^-1 y and the predictions u = G Z'V^-1 (y - X beta),
# computed densely in base R. Run from tests/fit: Rscript blup_reference.R
d <- read.csv("../../examples/data/sleepstudy.csv")
d$Subject <- factor(d$Subject)
X <- cbind(1, d$Days)
subjects <- levels(d$Subject)
Z <- matrix(0, nrow(d), 2 * length(subjects))
for (s in seq_along(subjects)) {
  rows <- d$Subject == subjects[s]
  Z[rows, 2 * s - 1] <- 1
  Z[rows, 2 * s] <- d$Days[rows]
}
G <- diag(rep(c(600, 35), length(subjects)))
V <- Z %*% G %*% t(Z) + diag(650, nrow(d))
Vi <- solve(V)
beta <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% d$Reaction)
u <- G %*% t(Z) %*% Vi %*% (d$Reaction - X %*% beta)
out <- data.frame(type = c(rep("BLUE", 2), rep("BLUP", length(u))), solution = c(beta, u))
write.csv(out, "data/sleep_blup_reference.csv", row.names = FALSE)

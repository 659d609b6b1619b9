# Reference solutions of the BLUP road with a REPEATED structure: Orthodont's distance on Sex and
# centred age, REPEATED over the four visits within Subject (VC, AR(1) or UN), with and without
# a random subject intercept, with an intercept and without (NOINT), at fixed covariance
# parameters. beta = (X'V^-1 X)^-1 X'V^-1 y and u = G Z'V^-1 (y - X beta), computed densely in
# base R. Run from tests/fit: Rscript repeated_blup_reference.R
library(jsonlite)
d <- read.csv("../peers/data/orthodont.csv")
d <- d[order(d$Subject, d$age, method = "radix"), ]
d$time <- d$age
d$agec <- d$age - 11
write.csv(d[, c("Subject", "Sex", "time", "agec", "distance")], "data/orthodont_times.csv",
          row.names = FALSE, quote = FALSE)
subjects <- sort(unique(d$Subject), method = "radix")
n <- nrow(d)
visit <- match(d$time, c(8, 10, 12, 14))
un <- c(5.4, 2.8, 4.2, 3.8, 2.9, 6.3, 2.6, 3.2, 4.3, 5.4)  # UN(1,1), UN(2,1), UN(2,2), ...
un_matrix <- matrix(0, 4, 4)
un_matrix[lower.tri(un_matrix, diag = TRUE)] <- NA
k <- 0
for (i in 1:4) for (j in 1:i) { k <- k + 1; un_matrix[i, j] <- un[k]; un_matrix[j, i] <- un[k] }
stopifnot(all(eigen(un_matrix)$values > 0))
residual_block <- function(type) {
  switch(type,
         vc = diag(2.5, 4),
         ar1 = 5 * 0.6^abs(outer(1:4, 1:4, "-")),
         un = un_matrix)
}
# The PARMS lists of the program, in the order of the covariance parameters (the BLUP option
# estimates nothing, so the AR(1) variance is a parameter of its own, before the correlation).
parms <- list(vc = "(2.5)", ar1 = "(5) (0.6)", un = paste0("(", un, ")", collapse = " "))
cases <- list()
for (type in c("vc", "ar1", "un")) {
  for (random in c(FALSE, TRUE)) {
    for (noint in c(FALSE, TRUE)) {
      block <- residual_block(type)
      if (type == "vc" && random) block <- diag(2, 4)
      if (type == "ar1" && random) block <- 2 * 0.3^abs(outer(1:4, 1:4, "-"))
      R <- matrix(0, n, n)
      for (s in subjects) {
        rows <- which(d$Subject == s)
        R[rows, rows] <- block[visit[rows], visit[rows]]
      }
      V <- R
      Z <- NULL
      if (random) {
        Z <- sapply(subjects, function(s) as.numeric(d$Subject == s))
        V <- V + 3 * Z %*% t(Z)
      }
      female <- as.numeric(d$Sex == "Female")
      X <- if (noint) cbind(female, 1 - female, d$agec) else cbind(1, female, d$agec)
      Vi <- solve(V)
      beta <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% d$distance)
      # The BLUP= data set's fixed rows: Intercept, Sex Female, Sex Male, agec (an aliased
      # column's solution is 0), without the Intercept under NOINT.
      fixed <- if (noint) c(beta[1], beta[2], beta[3]) else c(beta[1], beta[2], 0, beta[3])
      u <- if (random) as.vector(3 * t(Z) %*% Vi %*% (d$distance - X %*% beta)) else numeric(0)
      p <- if (random) {
        if (type == "vc") "(3) (2)" else if (type == "ar1") "(3) (2) (0.3)" else paste("(3)", parms$un)
      } else parms[[type]]
      cases[[length(cases) + 1]] <- list(type = if (type == "ar1") "ar(1)" else type, random = random,
                                         noint = noint, parms = p, solution = c(fixed, u))
    }
  }
}
writeLines(toJSON(cases, auto_unbox = TRUE, digits = NA, pretty = TRUE), "data/repeated_blup_reference.json")

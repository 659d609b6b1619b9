# The dense restricted likelihood the edge references evaluate (boundary_reference.R,
# inside_cs_reference.R), sourced by both from the repository root.

# -2 log L_R of y = X b + Z u + e per subject, G the 2 x 2 block of (1, x), residual s2.
dense_reml <- function(y, x, X, subject, G, s2) {
  ld <- 0; XVX <- 0; XVy <- 0; yVy <- 0
  for (r in split(seq_along(y), subject)) {
    Z <- cbind(1, x[r]); V <- Z %*% G %*% t(Z) + diag(s2, length(r))
    ch <- chol(V); ld <- ld + 2 * sum(log(diag(ch)))
    Vi <- chol2inv(ch); Xi <- X[r, , drop = FALSE]
    XVX <- XVX + t(Xi) %*% Vi %*% Xi; XVy <- XVy + t(Xi) %*% Vi %*% y[r]; yVy <- yVy + sum(y[r] * (Vi %*% y[r]))
  }
  b <- solve(XVX, XVy)
  as.numeric(ld + determinant(XVX)$modulus + yVy - sum(b * XVy) + (length(y) - ncol(X)) * log(2 * pi))
}

# Reference coding matrices for the levelization tests: each coding's columns centred,
# orthonormalized by R's QR and scaled by sqrt(n). Columns are determined up to sign, which
# the test aligns. Run: Rscript coding_reference.R > fixtures/coding_reference.csv
ortho <- function(x) {
  xc <- scale(x, center = TRUE, scale = FALSE)
  qr.Q(qr(xc)) * sqrt(nrow(x))
}
thermometer <- function(n) outer(0:(n - 1), 1:(n - 1), ">=") * 1
halves <- function(n) {
  g <- sqrt(1.5 * n / (n^2 - 1))
  outer(0:(n - 1), 1:(n - 1), function(i, j) ifelse(j <= i, g, -g))
}
h <- 3 / 2
cases <- list(
  effect_c4 = ortho(contr.sum(4)),
  reference_c4 = ortho(contr.treatment(4, base = 4)),
  polynomial_n3 = poly(c(-10, -1, 2), 2) * sqrt(3),
  polynomial_c4 = poly(((0:3) - h) / h, 3) * sqrt(4),
  thermometer_c4 = ortho(thermometer(4)),
  halves_c4 = ortho(halves(4))
)
cat("case,row,col,value\n")
for (name in names(cases)) {
  m <- unclass(cases[[name]])
  for (i in seq_len(nrow(m))) for (j in seq_len(ncol(m))) {
    cat(sprintf("%s,%d,%d,%.17g\n", name, i - 1, j - 1, m[i, j]))
  }
}

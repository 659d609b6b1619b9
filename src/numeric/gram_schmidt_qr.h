// QR of an m x k matrix by two-pass modified Gram-Schmidt with scaled norms; columns that
// become negligible in the second pass are dropped (zero Q column and R row).
#pragma once

// X, Q: m x k by rows (element (r, q) at r k + q); X is only read. R: k x k upper
// triangular, R_ij (i <= j) at j(j+1)/2 + i. Returns the number of dropped columns.
int gram_schmidt_qr(int m, int k, const double* x, double* q, double* r);

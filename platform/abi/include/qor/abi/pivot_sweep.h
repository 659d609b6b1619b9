// The preparation of the sweep of one pivot of a packed symmetric matrix (lower triangle by
// rows), shared by the host's pivot sweep and the module's threaded sweep so both give the
// same bits. The sweep operator is Goodnight's, in the signed form that undoes itself: the
// signs of the pivot row and column follow the pivot statuses, so sweeping twice restores
// the matrix.
#pragma once

#include <cmath>
#include <cstdint>

// Steps before the rank-one update of pivot k, b = A_kk: A_kk = 1/b, status[k] toggled
// between '0' and '1', A_kj = -A_kj/b (j < k) and A_jk = A_jk/b (j > k); col[] filled with
// the signed pivot column (col[k] = 0) and, when row is not null, row[] with the scaled pivot
// row, the multipliers of the update A_jf -= row_j col_f. Returns false, changing nothing,
// when k is outside [0, n), when b <= tol for tol >= 0, or when |b| <= -tol for tol < 0.
inline bool prepare_pivot_sweep(double* a, std::int32_t k, std::int32_t n, char* status, double tol,
                                double* col, double* row) {
  if (k < 0 || k >= n) return false;
  double* rowk = a + static_cast<std::int64_t>(k) * (k + 1) / 2;
  const double b = rowk[k];
  if (tol >= 0.0 ? !(b > tol) : !(std::fabs(b) > -tol)) return false;
  rowk[k] = 1.0 / b;
  const bool was_swept = status[k] == '1';
  status[k] = was_swept ? '0' : '1';
  for (std::int32_t j = 0; j < k; ++j) {
    const double v = rowk[j];
    const bool same = (status[j] == '1') == was_swept;
    col[j] = v;
    if (row) row[j] = same ? v / b : -v / b;
    rowk[j] = -v / b;
  }
  col[k] = 0.0;
  if (row) row[k] = 0.0;
  for (std::int32_t j = k + 1; j < n; ++j) {
    double* ajk = a + static_cast<std::int64_t>(j) * (j + 1) / 2 + k;
    const double v = *ajk;
    const bool same = (status[j] == '1') == was_swept;
    col[j] = same ? v : -v;
    *ajk = v / b;
    if (row) row[j] = v / b;
  }
  return true;
}

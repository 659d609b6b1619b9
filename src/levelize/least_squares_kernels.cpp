// The guarded sweep and the packed Gauss-Jordan inverse of the least-squares service.
#include "levelize/least_squares_kernels.h"

#include <cmath>

#include "numeric/numeric_host.h"
#include "numeric/packed_kernels.h"

// The sweep itself runs in the host, which marks the pivot's outcome in status[k]. This wrapper
// only acts on that mark, so status must still hold something other than '1' for a pivot not yet
// swept.
int sweep_and_zero(double* a, int k, int n, char* status, double* work, double tol,
                   DependenceRecord* record) {
  numeric_host().sweep_pivot(a, k, n, status, work, tol);
  const std::int64_t v = record != nullptr ? record->order : 0;
  if (status[k] == '1') {
    if (record != nullptr && k < v) {
      record->matrix[k * v + k] = 1.0;
      record->accepted[k] = 1;
    }
    return 1;
  }
  // Row k of the packed lower triangle starts after 1 + 2 + ... + k entries, so row 3 starts at 6
  // and its diagonal is at 9.
  const std::int64_t row = static_cast<std::int64_t>(k) * (k + 1) / 2;
  if (record != nullptr && k < v)
    for (int i = 0; i < k; ++i)
      if (std::fabs(a[row + i]) > tol) record->matrix[i * v + k] = a[row + i];
  for (int i = 0; i < k && i < n; ++i) a[row + i] = 0.0;
  for (int f = k + 1; f < n; ++f) a[packed_index(f, k)] = 0.0;
  return 0;
}

void packed_gauss_jordan_inverse(double* l, int n, double* work, double tol) {
  double* column = work;  // column k below the pivot
  for (int k = 0; k < n; ++k) {
    const std::int64_t row_k = static_cast<std::int64_t>(k) * (k + 1) / 2;
    const double d = l[row_k + k];
    if (std::fabs(d) <= tol) {
      for (int m = k + 1; m < n; ++m) l[packed_index(m, k)] = 0.0;
      continue;
    }
    for (int m = k + 1; m < n; ++m) column[m] = l[packed_index(m, k)];
    // The rows below must be updated before row k is scaled, because they use its old entries. A
    // factor with rows (2) and (4, 5) becomes 0.5, 2, 5 after step 0 and 0.5, -0.4, 0.2 after step
    // 1.
    for (int j = 0; j < k; ++j)
      for (int m = k + 1; m < n; ++m)
        l[packed_index(m, j)] -= column[m] * l[row_k + j] / d;
    for (int j = 0; j < k; ++j) l[row_k + j] *= -1.0 / d;
    l[row_k + k] = 1.0 / d;
    for (int m = k + 1; m < n; ++m) l[packed_index(m, k)] = column[m] / d;
  }
}

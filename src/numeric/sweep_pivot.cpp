// The sweep of one pivot k, b = A_kk:
//   A_kk <- 1/b;  A_kj <- -A_kj/b (j < k);  A_jk <- A_jk/b (j > k);
//   A_jf <- A_jf - row_j col_f for j, f != k,
// with the signs of row and col chosen from the pivot statuses so that sweeping twice
// restores the matrix. The update runs row by row over the contiguous packed rows.
#include "numeric/sweep_pivot.h"

#include <cmath>
#include <cstdint>

#include "numeric/cpu_dispatch.h"
#include "qor/abi/simd_lanes.h"

namespace {

inline std::int64_t row_start(std::int64_t j) { return j * (j + 1) / 2; }

void update_generic(double* a, int k, int first, int end, const double* row,
                    const double* col) {
  for (int j = first; j < end; ++j)
    if (j != k) subtract_scaled_lanes(a + row_start(j), row[j], col, j + 1);
}
QOR_WIDE_TARGET void update_wide(double* a, int k, int first, int end, const double* row,
                                 const double* col) {
  for (int j = first; j < end; ++j)
    if (j != k) subtract_scaled_lanes(a + row_start(j), row[j], col, j + 1);
}

}  // namespace

bool prepare_pivot_sweep(double* a, int k, int n, char* status, double tol, double* col,
                         double* row) {
  if (k < 0 || k >= n) return false;
  double* akk = a + row_start(k) + k;
  double b = *akk;
  if (tol >= 0.0 ? !(b > tol) : !(std::fabs(b) > -tol)) return false;
  *akk = 1.0 / b;
  bool was_swept = status[k] == '1';
  status[k] = was_swept ? '0' : '1';
  double* rowk = a + row_start(k);
  for (int j = 0; j < k; ++j) {
    double v = rowk[j];
    bool same = (status[j] == '1') == was_swept;
    col[j] = v;
    if (row) row[j] = same ? v / b : -v / b;
    rowk[j] = -v / b;
  }
  col[k] = 0.0;
  if (row) row[k] = 0.0;
  for (int j = k + 1; j < n; ++j) {
    double* ajk = a + row_start(j) + k;
    double v = *ajk;
    bool same = (status[j] == '1') == was_swept;
    col[j] = same ? v : -v;
    *ajk = v / b;
    if (row) row[j] = v / b;
  }
  return true;
}

void update_swept_rows(double* a, int k, int first, int end, const double* row,
                       const double* col) {
  if (active_cpu_path() == CpuPath::wide)
    update_wide(a, k, first, end, row, col);
  else
    update_generic(a, k, first, end, row, col);
}

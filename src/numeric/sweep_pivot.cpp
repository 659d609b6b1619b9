// The sweep of one pivot k, b = A_kk:
//   A_kk <- 1/b;  A_kj <- -A_kj/b (j < k);  A_jk <- A_jk/b (j > k);
//   A_jf <- A_jf - row_j col_f for j, f != k,
// with the signs of row and col chosen from the pivot statuses so that sweeping twice
// restores the matrix. The preparation is shared with the host (qor/abi/pivot_sweep.h); the
// update runs row by row over the contiguous packed rows.
#include "numeric/sweep_pivot.h"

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

void update_swept_rows(double* a, int k, int first, int end, const double* row,
                       const double* col) {
  if (active_cpu_path() == CpuPath::wide)
    update_wide(a, k, first, end, row, col);
  else
    update_generic(a, k, first, end, row, col);
}

// Builds the estimability basis from the fixed-effects cross products: sweeps X'X in
// column order, records which columns are kept and how each aliased column depends on
// the kept ones. Runs once per BY group after the first solve.
#include <cstdint>

#include "inference/estimability.h"
#include "numeric/numeric_host.h"
#include "numeric/packed_kernels.h"

void sweep_estimability_basis(double* g, int p, double singular, char* aliasing, double* h,
                              std::int32_t* kept, double* work, double* diagonal, const std::uint8_t* dropped) {
  for (int i = 0; i < p; ++i) {
    diagonal[i] = g[packed_index(i, i)];
    aliasing[i] = '0';
  }
  const auto& host = numeric_host();
  for (int i = 0; i < p; ++i) {
    // Relative to the column's own sum of squares, so that a covariate in any units keeps its
    // column; a column of zeros (diagonal 0) is aliased.
    double tol = diagonal[i] > 0.0 ? singular * diagonal[i] : 0.0;
    if (dropped == nullptr) {
      host.sweep_pivot(g, i, p, aliasing, work, tol);
    } else if (dropped[i] == 0) {
      host.sweep_pivot(g, i, p, aliasing, work, 0.0);
    }
    double* h_row_i = h + static_cast<std::int64_t>(i) * p;
    if (aliasing[i] == '1') {
      h_row_i[i] = 1.0;
      kept[i] = 1;
      continue;
    }
    for (int j = 0; j < i; ++j) {
      double u = g[packed_index(j, j)];
      if (u == 0.0) continue;
      double v = g[packed_index(i, j)];
      if (v * v / u > tol) h[static_cast<std::int64_t>(j) * p + i] = v;
    }
    // Later pivots must not see the aliased column.
    for (int j = 0; j < p; ++j) g[packed_index(i, j)] = 0.0;
    kept[i] = 0;
  }
  if (host.after_sweep != nullptr) host.after_sweep();
}

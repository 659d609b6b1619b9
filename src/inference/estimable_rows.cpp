// The estimability test of L rows against a built basis: L is estimable when L H = L
// column by column within a tolerance relative to the row's largest coefficient. Used
// for ESTIMATE, CONTRAST and LS-means rows and their differences.
#include <cmath>
#include <cstdint>

#include "inference/estimability.h"
#include "numeric/packed_kernels.h"
#include "numeric/vector_kernels.h"

namespace {

bool holds_nan(const double* x, int n) {
  for (int j = 0; j < n; ++j)
    if (std::isnan(x[j])) return true;
  return false;
}

bool row_is_estimable(const double* l, int p, const double* h, double tol) {
  double largest = max_abs(l, p);
  if (largest == 0.0) largest = 1.0;
  for (int j = 0; j < p; ++j) {
    double lh = dot_strided(h + j, p, l, j + 1);
    if (std::fabs(l[j] - lh) > largest * tol) return false;
  }
  return true;
}

}  // namespace

int check_estimable_rows(const double* l, int rows, int p, const EstimabilityBasis* basis,
                         double tol, std::int32_t* flags) {
  int count = 0;
  for (int r = 0; r < rows; ++r) {
    const double* row = l + static_cast<std::int64_t>(r) * p;
    bool estimable = !holds_nan(row, p) && row_is_estimable(row, p, basis->h, tol);
    flags[r] = estimable ? 0 : 1;
    count += estimable ? 0 : 1;
  }
  return count;
}

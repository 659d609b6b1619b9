// B-spline basis by the triangular recursion
//   N_{r,j+1} = R_r N_{r,j} / (R_r + L_{j-r}) + L_{j+1-r} N_{r-1,j} / (...),
// with R_j = t_{i+j} - x and L_j = x - t_{i-1-j}; a zero denominator contributes 0.
#include "numeric/bspline_basis.h"

int bspline_basis(double x, int d, int knot_count, int* state, const double* knots, double* out,
                  double* right, double* left) {
  int limit = knot_count - (d > 1 ? d : 1);
  // The recursion reads knots i - d .. i + d - 1: a start below d would read before the
  // first knot, so it begins at d at the earliest.
  if (*state < d) *state = d;
  int i = *state;
  while (i < limit && x >= knots[i]) {
    ++i;
    *state = i;
  }
  int result = 0;
  out[0] = 1.0;
  if (d == 0) return result;
  if (x > knots[i]) {
    result = 1;
    x = knots[i];
  } else if (x < knots[d - 1]) {
    result = -1;
    x = knots[d - 1];
  }
  for (int j = 0; j < d; ++j) {
    right[j] = knots[i + j] - x;
    left[j] = x - knots[i - 1 - j];
    double saved = 0.0;
    for (int r = 0; r <= j; ++r) {
      double den = right[r] + left[j - r];
      double temp = den == 0.0 ? 0.0 : out[r] / den;
      out[r] = saved + right[r] * temp;
      saved = left[j - r] * temp;
    }
    out[j + 1] = saved;
  }
  return result;
}

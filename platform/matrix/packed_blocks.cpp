// Left-looking packed Cholesky with pivot dropping, inversion of the factor and the product
// (L L')^- = X' X in place, X = L^-1. Dropped pivots leave zero rows and columns, so the result
// is a generalized inverse. Work: one vector of n column scales.
#include "packed_blocks.h"

#include <bit>
#include <cmath>
#include <vector>

namespace qor::matrix {
namespace {

inline int64_t at(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

}  // namespace

int32_t factor_packed_block(double* a, int32_t n, int32_t mode, double tol,
                            double* log_determinant, int32_t* rank) {
  if ((std::bit_cast<uint64_t>(tol) & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL) {
    tol = kDefaultPivotTolerance;
  }
  double logdet = 0.0;
  int32_t kept = 0;
  if (log_determinant) *log_determinant = 0.0;
  if (rank) *rank = 0;
  if (n <= 0) return 0;
  std::vector<double> scale(n);
  for (int32_t i = 0; i < n; ++i) scale[i] = std::fabs(a[at(i, i)]);

  for (int32_t i = 0; i < n; ++i) {
    double v = a[at(i, i)];
    for (int32_t m = 0; m < i; ++m) v -= a[at(i, m)] * a[at(i, m)];
    if (!(v > scale[i] * tol)) {
      if (v < -1e-4 || std::isnan(v)) {
        if (log_determinant) *log_determinant = logdet;
        if (rank) *rank = kept;
        return 103;
      }
      for (int32_t k = i; k < n; ++k) a[at(k, i)] = 0.0;
      continue;
    }
    logdet += std::log(v);
    ++kept;
    const double root = std::sqrt(v);
    a[at(i, i)] = root;
    for (int32_t k = i + 1; k < n; ++k) {
      double s = a[at(k, i)];
      for (int32_t m = 0; m < i; ++m) s -= a[at(k, m)] * a[at(i, m)];
      a[at(k, i)] = s / root;
    }
  }
  if (log_determinant) *log_determinant = logdet;
  if (rank) *rank = kept;
  if (mode == 1) return 0;

  // X = L^-1 column by column, written over L.
  for (int32_t i = 0; i < n; ++i) {
    const double t = scale[i] * tol;
    if (a[at(i, i)] <= t) {
      for (int32_t k = i; k < n; ++k) a[at(k, i)] = 0.0;
      continue;
    }
    a[at(i, i)] = 1.0 / a[at(i, i)];
    for (int32_t k = i + 1; k < n; ++k) {
      if (a[at(k, k)] <= t) {
        a[at(k, i)] = 0.0;
        continue;
      }
      double s = 0.0;
      for (int32_t m = i; m < k; ++m) s += a[at(k, m)] * a[at(m, i)];
      a[at(k, i)] = -s / a[at(k, k)];
    }
  }
  // (l, i) = sum_{w >= l} X(w, l) X(w, i), in an order that never reads a written element.
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t l = i; l < n; ++l) {
      double s = 0.0;
      for (int32_t w = l; w < n; ++w) s += a[at(w, l)] * a[at(w, i)];
      a[at(l, i)] = s;
    }
  }
  return 0;
}

}  // namespace qor::matrix

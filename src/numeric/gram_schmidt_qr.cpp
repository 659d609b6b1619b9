// Two-pass modified Gram-Schmidt: the first pass normalizes every column of X by its
// scaled norm, the second orthogonalizes the normalized columns left to right and drops
// those whose remaining norm is at most 1.110223024625157e-13.
#include "numeric/gram_schmidt_qr.h"

#include <cstdint>

#include "numeric/packed_kernels.h"

namespace {

constexpr double kFirstPassNegligible = 1.491668147e-154;
constexpr double kSecondPassNegligible = 1.110223024625157e-13;

inline std::int64_t r_at(std::int64_t i, std::int64_t j) { return j * (j + 1) / 2 + i; }

}  // namespace

int gram_schmidt_qr(int m, int k, const double* x, double* q, double* r) {
  if (k <= 0) return 0;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(k) * (k + 1) / 2; ++i) r[i] = 0.0;
  for (int i = 0; i < k; ++i) {
    double nu = scaled_norm2(m, k, x + i);
    bool keep = nu > kFirstPassNegligible;
    if (keep) r[r_at(i, i)] = nu;
    for (std::int64_t row = 0; row < m; ++row)
      q[row * k + i] = keep ? x[row * k + i] / nu : 0.0;
  }
  int dropped = 0;
  for (int i = 0; i < k; ++i) {
    double nu = scaled_norm2(m, k, q + i);
    if (!(nu > kSecondPassNegligible)) {
      for (int j = i; j < k; ++j) r[r_at(i, j)] = 0.0;
      for (std::int64_t row = 0; row < m; ++row) q[row * k + i] = 0.0;
      ++dropped;
      continue;
    }
    r[r_at(i, i)] *= nu;
    for (std::int64_t row = 0; row < m; ++row) q[row * k + i] /= nu;
    for (int j = i + 1; j < k; ++j) {
      double s = 0.0;
      for (std::int64_t row = 0; row < m; ++row) s += q[row * k + i] * q[row * k + j];
      r[r_at(i, j)] = s * r[r_at(j, j)];
      for (std::int64_t row = 0; row < m; ++row) q[row * k + j] -= s * q[row * k + i];
    }
  }
  return dropped;
}

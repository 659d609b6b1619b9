// Right-looking blocked LDL' with pivot dropping: each panel of kPanel columns has its diagonal
// block factored column by column, its rows below from one triangular solve, and then the
// trailing block is updated by one symmetric rank-k product A22 -= (L21 D^1/2)(L21 D^1/2)'
// (kept pivots are positive). Dropping inside a panel is exact: a dropped column updates nothing. The inverse is X' D^+ X with X = L^-1 (triangular inverse).
#include "dense_tail.h"
#include "ldl_factor.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <vector>

// LAPACK routines of the BLAS library: inverse of a triangular matrix, and the product
// L' L of a lower triangular one (half the work of a general solve and product).
extern "C" {
void dtrtri_(const char* uplo, const char* diag, const blasint* n, double* a, const blasint* lda,
             blasint* info, size_t uplo_length, size_t diag_length);
void dlauum_(const char* uplo, const blasint* n, double* a, const blasint* lda, blasint* info,
             size_t uplo_length);
}

namespace qor::matrix {
namespace {

constexpr int32_t kPanel = 64;

}  // namespace

void mirror_triangle(double* a, int32_t m, bool upper_to_lower) {
  constexpr int32_t kTile = 64;
  const int64_t ld = m;
  for (int32_t jb = 0; jb < m; jb += kTile) {
    for (int32_t ib = jb; ib < m; ib += kTile) {
      // Tile (ib, jb) of the lower triangle and its mirror (jb, ib).
      for (int32_t j = jb; j < std::min(jb + kTile, m); ++j) {
        for (int32_t i = std::max(ib, j + 1); i < std::min(ib + kTile, m); ++i) {
          if (upper_to_lower) {
            a[i + j * ld] = a[j + i * ld];
          } else {
            a[j + i * ld] = a[i + j * ld];
          }
        }
      }
    }
  }
}

int32_t factor_dense_tail(double* a, int32_t m, const double* scale, double tol,
                          const uint8_t* rules, double* pivots, uint8_t* dropped,
                          DenseTailResult& result, abi::UninitializedVector<double>& panel) {
  const int64_t ld = m;
  auto at = [&](int64_t i, int64_t j) -> double& { return a[i + j * ld]; };
  // The widest panel is the first: its rows below it.
  panel.resize(static_cast<size_t>(std::max(m - kPanel, 0)) * kPanel);
  double* w = panel.data();
  for (int32_t kb = 0; kb < m; kb += kPanel) {
    const int32_t b = std::min(kPanel, m - kb);
    const int32_t r0 = kb + b, m2 = m - r0;
    // The panel's diagonal block, column by column.
    for (int32_t k = kb; k < r0; ++k) {
      const double d = at(k, k);
      int32_t code = 0;
      if (drop_pivot(static_cast<PivotRule>(rules[k]), d, scale[k], tol, code)) {
        if (code != 0) return code;
        dropped[k] = 1;
        pivots[k] = 0.0;
        for (int32_t i = k; i < m; ++i) at(i, k) = 0.0;
        continue;
      }
      dropped[k] = 0;
      pivots[k] = d;
      result.log_determinant += std::log(d);
      ++result.rank;
      for (int32_t i = k + 1; i < r0; ++i) at(i, k) /= d;
      for (int32_t j = k + 1; j < r0; ++j) {
        const double f = d * at(j, k);
        if (f == 0.0) continue;
        for (int32_t i = j; i < r0; ++i) at(i, j) -= at(i, k) * f;
      }
    }
    if (m2 == 0) break;
    // The rows below it: X = A21 L11^-T (a dropped column of L11 is zero and feeds nothing),
    // then L21 = X D1^+ and the scaled panel W = X D1^-1/2 for A22 -= W W'.
    cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasUnit, m2, b, 1.0, &at(kb, kb), m,
                &at(r0, kb), m);
    for (int32_t t = 0; t < b; ++t) {
      double* column = &at(r0, kb + t);
      double* scaled = w + static_cast<int64_t>(t) * m2;
      if (dropped[kb + t]) {
        std::fill(column, column + m2, 0.0);
        std::fill(scaled, scaled + m2, 0.0);
        continue;
      }
      const double d = pivots[kb + t], root = std::sqrt(d);
      for (int32_t i = 0; i < m2; ++i) {
        scaled[i] = column[i] / root;
        column[i] /= d;
      }
    }
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, m2, b, -1.0, w, m2, 1.0,
                &at(r0, r0), m);
  }
  // Rows of dropped pivots: their multipliers fed only their own row and column.
  for (int32_t k = 0; k < m; ++k) {
    if (!dropped[k]) continue;
    for (int32_t j = 0; j < k; ++j) at(k, j) = 0.0;
  }
  return 0;
}

void invert_dense_tail(double* z, int32_t m, const double* pivots, const uint8_t* dropped) {
  const int64_t ld = m;
  if (m == 0) return;
  // X = L^-1 in place of the unit lower triangle.
  double* x = z;
  const char lower = 'L', unit = 'U';
  blasint order = m, lead = m, info = 0;
  dtrtri_(&lower, &unit, &order, x, &lead, &info, 1, 1);
  // Row k of X scaled by d_k^-1/2 (0 for a dropped pivot): Z = X' D^+ X = W' W, W triangular.
  for (int64_t k = 0; k < m; ++k) {
    const double f = dropped[k] ? 0.0 : 1.0 / std::sqrt(pivots[k]);
    x[k + k * ld] = f;
    for (int64_t j = 0; j < k; ++j) x[k + j * ld] *= f;
  }
  dlauum_(&lower, &order, x, &lead, &info, 1);
  mirror_triangle(z, m, false);
}

}  // namespace qor::matrix

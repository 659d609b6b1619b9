// Right-looking blocked LDL' with pivot dropping: each panel of kPanel columns has its diagonal
// block factored column by column, its rows below from one triangular solve, and then the
// trailing block is updated by one symmetric rank-k product A22 -= (L21 D^1/2)(L21 D^1/2)'
// (kept pivots are positive). Dropping inside a panel is exact: a dropped column updates
// nothing. The inverse is X' D^+ X with X = L^-1. The products run on the loop threads
// (dense_kernels.h).
#include "dense_tail.h"
#include "dense_kernels.h"
#include "ldl_factor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qor/host/parallel.h"
#include "solver_progress.h"

namespace qor::matrix {
namespace {

constexpr int32_t kPanel = 64;
// Order per thread of the factor and of the inverse. The factor's products are one per panel
// and each hands its blocks to the threads once: below about a hundred columns a thread the
// hand-overs cost more than they save. The inverse's two products are as large as the block.
constexpr int32_t kFactorOrderPerThread = 128;
constexpr int32_t kInverseOrderPerThread = 64;
// Row tiles of a panel's rows below it scaled by one thread at a time.
constexpr int64_t kScaledTilesPerChunk = 8;
// Order per thread of the copies between the block's triangles and layouts: one pass over
// memory each, worth a thread for every few hundred columns.
constexpr int32_t kCopyOrderPerThread = 128;

}  // namespace

void mirror_triangle(double* a, int32_t m, bool upper_to_lower) {
  constexpr int32_t kTile = 64;
  const int64_t ld = m;
  // Each column block of the lower triangle with its mirror: the blocks write apart.
  auto blocks = [&](int64_t first, int64_t end, int) {
    for (int64_t block = first; block < end; ++block) {
      const int32_t jb = static_cast<int32_t>(block * kTile);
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
  };
  qor::host::parallel_for((m + kTile - 1) / kTile, 1, dense_threads(m, kCopyOrderPerThread), blocks);
}

int32_t factor_dense_tail(double* a, int32_t m, const double* scale, double tol,
                          const uint8_t* rules, double* pivots, uint8_t* dropped,
                          DenseTailResult& result, abi::UninitializedVector<double>& panel,
                          PivotJudge* judge) {
  const int64_t ld = m;
  auto at = [&](int64_t i, int64_t j) -> double& { return a[i + j * ld]; };
  // The widest panel is the first: its rows below it.
  panel.resize(static_cast<size_t>(packed_size(std::max(m - kPanel, 0), kPanel)));
  double* w = panel.data();
  const int threads = dense_threads(m, kFactorOrderPerThread);
  for (int32_t kb = 0; kb < m; kb += kPanel) {
    const int32_t b = std::min(kPanel, m - kb);
    const int32_t r0 = kb + b, m2 = m - r0;
    // The panel's diagonal block, column by column.
    for (int32_t k = kb; k < r0; ++k) {
      const double d = at(k, k);
      int32_t code = 0;
      const bool drop = judge != nullptr ? judge->drop_tail(k, d, a, code)
                                         : drop_pivot(static_cast<PivotRule>(rules[k]), d, scale[k], tol, code);
      if (drop) {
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
    solve_unit_lower_transposed_right(&at(r0, kb), m, m2, &at(kb, kb), m, b, threads);
    // Row tiles of the panel's rows below apart on the threads, each over the panel's columns.
    auto scale_rows = [&](int64_t first, int64_t end, int) {
      for (int32_t t = 0; t < b; ++t) {
        double* column = &at(r0, kb + t);
        const bool kept = !dropped[kb + t];
        const double d = kept ? pivots[kb + t] : 1.0, root = std::sqrt(d);
        for (int64_t tile = first; tile < end; ++tile) {
          const int32_t i0 = static_cast<int32_t>(tile * kTileRows);
          double* scaled = w + packed_index(i0, t, b);
          const int32_t rows = std::min(kTileRows, m2 - i0);
          if (!kept) std::fill(column + i0, column + i0 + rows, 0.0);
          for (int32_t i = 0; i < rows; ++i) {
            scaled[i] = column[i0 + i] / root;
            column[i0 + i] /= d;
          }
          for (int32_t i = rows; i < kTileRows; ++i) scaled[i] = 0.0;
        }
      }
    };
    qor::host::parallel_for((m2 + kTileRows - 1) / kTileRows, kScaledTilesPerChunk, threads, scale_rows);
    subtract_lower_product(&at(r0, r0), m, m2, w, w, b, threads);
    note_progress(abi::kMatrixProgressDenseFactoring, r0, m);
  }
  // Rows of dropped pivots: their multipliers fed only their own row and column.
  for (int32_t k = 0; k < m; ++k) {
    if (!dropped[k]) continue;
    for (int32_t j = 0; j < k; ++j) at(k, j) = 0.0;
  }
  return 0;
}

namespace {

// d_k^-1/2 of each kept pivot, 0 for a dropped one: W's diagonal.
std::vector<double> pivot_roots(int32_t m, const double* pivots, const uint8_t* dropped) {
  std::vector<double> root(static_cast<size_t>(m));
  for (int32_t k = 0; k < m; ++k) root[static_cast<size_t>(k)] = dropped[k] ? 0.0 : 1.0 / std::sqrt(pivots[k]);
  return root;
}

}  // namespace

void begin_dense_inverse(double* z, int32_t m, const double* pivots, const uint8_t* dropped) {
  if (m == 0) return;
  const int64_t ld = m;
  // L's rows into the upper triangle, then X = L^-1 below the diagonal in L's place, and
  // W = D^+1/2 X in place (row k of X times d_k^-1/2, 0 for a dropped pivot).
  mirror_triangle(z, m, false);
  invert_unit_lower_in_place(z, m, dense_threads(m, kInverseOrderPerThread));
  const std::vector<double> root = pivot_roots(m, pivots, dropped);
  auto columns = [&](int64_t first, int64_t end, int) {
    for (int64_t j = first; j < end; ++j) {
      for (int64_t k = j + 1; k < m; ++k) z[k + j * ld] *= root[static_cast<size_t>(k)];
    }
  };
  qor::host::parallel_for(m, kTileRows, dense_threads(m, kCopyOrderPerThread), columns);
}

void finish_dense_inverse(double* z, int32_t m, const double* pivots, const uint8_t* dropped) {
  if (m == 0) return;
  // Z = W'W into the upper triangle and the diagonal (W's diagonal the roots), then below.
  const std::vector<double> root = pivot_roots(m, pivots, dropped);
  lower_gram_in_place(z, m, root.data(), dense_threads(m, kInverseOrderPerThread));
  mirror_triangle(z, m, true);
}

void invert_dense_tail(double* z, int32_t m, const double* pivots, const uint8_t* dropped) {
  begin_dense_inverse(z, m, pivots, dropped);
  finish_dense_inverse(z, m, pivots, dropped);
}

void dense_inverse_diagonal(const double* z, int32_t m, const double* pivots, const uint8_t* dropped, double* out) {
  if (m == 0) return;
  const std::vector<double> root = pivot_roots(m, pivots, dropped);
  lower_gram_diagonal(z, m, root.data(), out, dense_threads(m, kCopyOrderPerThread));
}

}  // namespace qor::matrix

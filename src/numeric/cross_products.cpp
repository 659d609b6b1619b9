// The lower triangle of A'B by row blocks of 2 x 2 tiles; ddot_checked over the triangle when
// the products were not all finite and clean. Rows of the upper triangle by the same tiles.
#include "numeric/cross_products.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "numeric/cpu_dispatch.h"
#include "numeric/fp_guard.h"
#include "numeric/packed_index.h"
#include "numeric/vector_kernels.h"

namespace {
// Rows of A'B per block: the flags and the finiteness are judged a block at a time.
constexpr int kBlockRows = 128;
// Terms per pass over a block: a pass keeps the block's columns of A (128 x 4 KB) in the
// second-level cache and two columns of B in the first while the block's rows go by.
constexpr int kChunkTerms = 512;

// out[0..3] += a0'b0, a0'b1, a1'b0, a1'b1 over n terms, in four-wide partial sums. Each
// column is read once for the tile's four products.
QOR_ALWAYS_INLINE void tile_body(const double* a0, const double* a1, const double* b0, const double* b1, int n,
                                 double out[4]) {
  using Lanes = double __attribute__((vector_size(32)));
  Lanes s00{}, s01{}, s10{}, s11{};
  int t = 0;
  for (; t + 4 <= n; t += 4) {
    Lanes x0, x1, y0, y1;
    std::memcpy(&x0, a0 + t, sizeof x0);
    std::memcpy(&x1, a1 + t, sizeof x1);
    std::memcpy(&y0, b0 + t, sizeof y0);
    std::memcpy(&y1, b1 + t, sizeof y1);
    s00 += x0 * y0;
    s01 += x0 * y1;
    s10 += x1 * y0;
    s11 += x1 * y1;
  }
  double r[4] = {(s00[0] + s00[1]) + (s00[2] + s00[3]), (s01[0] + s01[1]) + (s01[2] + s01[3]),
                 (s10[0] + s10[1]) + (s10[2] + s10[3]), (s11[0] + s11[1]) + (s11[2] + s11[3])};
  for (; t < n; ++t) {
    r[0] += a0[t] * b0[t];
    r[1] += a0[t] * b1[t];
    r[2] += a1[t] * b0[t];
    r[3] += a1[t] * b1[t];
  }
  for (int k = 0; k < 4; ++k) out[k] += r[k];
}
QOR_DEFINE_BUILDS(void, tile, (const double* a0, const double* a1, const double* b0, const double* b1, int n, double out[4]),
                  (a0, a1, b0, b1, n, out))

// The block's products, block[r + j rows] for row first_row + r and column j at or below it,
// under the floating-point guard with its flags held back; false on a raised flag or a value
// that is not finite. Our own loops, not the BLAS: its level-3 routines take a work buffer of
// their own that, where memory is short, they wait for without end.
bool block_products(const double* a, const double* b, std::int64_t ld, int n, int first_row, int rows, double* block) {
  const int width = first_row + rows;
  std::fill(block, block + static_cast<std::int64_t>(rows) * width, 0.0);
  std::uint32_t code = 0;
  {
    DeferredFpException deferred;
    const std::uint32_t saved = enter_fp_guard();
    for (int t0 = 0; t0 < n; t0 += kChunkTerms) {
      const int terms = std::min(kChunkTerms, n - t0);
      for (int j = 0; j < width; j += 2) {
        const int j1 = j + 1 < width ? j + 1 : j;
        // Row pairs from the first whose second row reaches column j.
        int r = std::max(0, j - first_row - 1);
        r -= r % 2;
        for (; r < rows; r += 2) {
          const int i0 = first_row + r;
          const bool pair = r + 1 < rows;
          const int i1 = pair ? i0 + 1 : i0;
          if (j > i1) continue;
          double out[4] = {0, 0, 0, 0};
          const double* a0 = a + i0 * ld + t0;
          const double* a1 = a + i1 * ld + t0;
          const double* b0 = b + j * ld + t0;
          const double* b1 = b + j1 * ld + t0;
          QOR_DISPATCH(tile, (a0, a1, b0, b1, terms, out));
          if (j <= i0) block[r + static_cast<std::int64_t>(j) * rows] += out[0];
          if (j1 != j && j1 <= i0) block[r + static_cast<std::int64_t>(j1) * rows] += out[1];
          if (pair) {
            block[r + 1 + static_cast<std::int64_t>(j) * rows] += out[2];
            if (j1 != j && j1 <= i1) block[r + 1 + static_cast<std::int64_t>(j1) * rows] += out[3];
          }
        }
      }
    }
    leave_fp_guard(saved);
    code = deferred.code();
  }
  if (code != 0) return false;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j <= first_row + r; ++j) {
      if (!std::isfinite(block[r + static_cast<std::int64_t>(j) * rows])) return false;
    }
  }
  return true;
}
}  // namespace

void lower_cross_products(const double* a, const double* b, std::int64_t ld, int n, int columns, double* packed) {
  if (columns <= 0) return;
  if (n < 1) {
    std::fill(packed, packed + packed_lower_index(columns, 0), 0.0);
    return;
  }
  const int block_rows = std::min(kBlockRows, columns);
  std::vector<double> block(static_cast<std::size_t>(block_rows) * static_cast<std::size_t>(columns));
  bool clean = true;
  for (int first_row = 0; first_row < columns && clean; first_row += block_rows) {
    const int rows = std::min(block_rows, columns - first_row);
    clean = block_products(a, b, ld, n, first_row, rows, block.data());
    if (!clean) break;
    for (int r = 0; r < rows; ++r) {
      const int i = first_row + r;
      double* row = packed + packed_lower_index(i, 0);
      for (int j = 0; j <= i; ++j) row[j] = block[r + static_cast<std::int64_t>(j) * rows];
    }
  }
  if (clean) return;
  for (int i = 0; i < columns; ++i) {
    for (int j = 0; j <= i; ++j) packed[packed_lower_index(i, j)] = ddot_checked(a + i * ld, b + j * ld, n);
  }
}

void upper_cross_product_rows(const double* a, const double* b, std::int64_t ld, int n, int columns, int first_row,
                              int rows, double* block) {
  for (int r = 0; r < rows; ++r) {
    double* row = block + static_cast<std::int64_t>(r) * columns;
    std::fill(row + first_row + r, row + columns, 0.0);
  }
  // Passes of kChunkTerms terms, as lower_cross_products takes them: each entry adds its passes
  // in ascending order whatever rows the call covers.
  for (int t0 = 0; t0 < n; t0 += kChunkTerms) {
    const int terms = std::min(kChunkTerms, n - t0);
    for (int r = 0; r < rows; r += 2) {
      const int i0 = first_row + r;
      const bool pair = r + 1 < rows;
      const int i1 = pair ? i0 + 1 : i0;
      double* row0 = block + static_cast<std::int64_t>(r) * columns;
      double* row1 = pair ? row0 + columns : row0;
      const double* a0 = a + i0 * ld + t0;
      const double* a1 = a + i1 * ld + t0;
      for (int j = i0; j < columns; j += 2) {
        const int j1 = j + 1 < columns ? j + 1 : j;
        double out[4] = {0, 0, 0, 0};
        QOR_DISPATCH(tile, (a0, a1, b + j * ld + t0, b + j1 * ld + t0, terms, out));
        row0[j] += out[0];
        if (j1 != j) row0[j1] += out[1];
        if (!pair) continue;
        // Row i1 starts at column i1: (i1, i0) lies below the diagonal.
        if (j >= i1) row1[j] += out[2];
        if (j1 != j) row1[j1] += out[3];
      }
    }
  }
}

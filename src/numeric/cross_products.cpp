// The lower triangle of A'B by row blocks of DGEMM; ddot_checked over the triangle when the
// products were not all finite and clean.
#include "numeric/cross_products.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/fp_guard.h"
#include "numeric/packed_index.h"
#include "numeric/vector_kernels.h"

namespace {
// Rows of A'B per DGEMM call: the call computes the block's rows up to its last column, so the
// products above the diagonal it makes in vain are columns x kBlockRows / 2 at most.
constexpr int kBlockRows = 128;

// The block's products; false on a raised flag or a value that is not finite.
bool block_products(const double* a, const double* b, int ld, int n, int first_row, int rows, double* block) {
  const int width = first_row + rows;
  const double one = 1.0;
  const double zero = 0.0;
  std::uint32_t code = 0;
  {
    DeferredFpException deferred;
    const std::uint32_t saved = enter_fp_guard();
    dgemm_("T", "N", &rows, &width, &n, &one, a + static_cast<std::int64_t>(first_row) * ld, &ld, b, &ld, &zero,
           block, &rows);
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
    clean = block_products(a, b, static_cast<int>(ld), n, first_row, rows, block.data());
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

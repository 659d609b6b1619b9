// Blocked dense products for the factor's dense tail, on the host's loop threads. Every output
// element is summed in an order fixed by its position alone (tiles of kTileRows x kTileColumns,
// the depth in ascending order), so the results are the same, bit for bit, on any number of
// threads. Matrices are column-major.
#pragma once

#include <cstdint>

namespace qor::matrix {

inline constexpr int32_t kTileRows = 8;
inline constexpr int32_t kTileColumns = 4;

// An n x k matrix packed by row tiles, so that a tile's rows are read in sequence: element
// (i, t) at packed_index(i, t, k), the rows padded with zeros to a whole tile.
inline int64_t packed_index(int32_t i, int32_t t, int64_t k) {
  return (i / kTileRows) * kTileRows * k + t * kTileRows + i % kTileRows;
}
inline int64_t packed_size(int32_t n, int64_t k) { return (n + kTileRows - 1) / kTileRows * kTileRows * k; }

// The lower triangle of the n x n block c (leading dimension ldc) less a b', a and b n x k
// packed by row tiles.
void subtract_lower_product(double* c, int64_t ldc, int32_t n, const double* a, const double* b, int32_t k,
                            int threads);

// x (rows x k, leading dimension ldx) = x L^-T in place, L the unit lower triangle of the k x k
// block l (leading dimension ldl; its diagonal and upper triangle are not read).
void solve_unit_lower_transposed_right(double* x, int64_t ldx, int32_t rows, const double* l, int64_t ldl,
                                       int32_t k, int threads);

// In one m x m block z (leading dimension m) that holds a unit lower triangular L in its
// strictly upper triangle by rows (L(i, s), s < i, at z[s + i m]): the strictly lower triangle
// of z = that of X = L^-1 (X(i, j), i > j, at z[i + j m]). The upper triangle is read, the
// diagonal neither read nor written.
void invert_unit_lower_in_place(double* z, int32_t m, int threads);

// In one m x m block z (leading dimension m) that holds a lower triangular W in its strictly
// lower triangle (W(i, j), i > j, at z[i + j m]) with its diagonal in `diagonal`: the upper
// triangle and the diagonal of z = W'W (element (i, j), j <= i, at z[j + i m]). The strictly
// lower triangle is read only.
void lower_gram_in_place(double* z, int32_t m, const double* diagonal, int threads);

// out[i] = the diagonal of W'W for W as lower_gram_in_place reads it, by the very operations that
// give lower_gram_in_place its diagonal (the same bits), without the rest. z is read only.
void lower_gram_diagonal(const double* z, int32_t m, const double* diagonal, double* out, int threads);

// c (rows x columns, leading dimension ldc) = (add ? c : 0) + alpha a b', a rows x k (leading
// dimension lda) and b columns x k, its element (j, t) at b[j b_row_step + t b_depth_step]; on
// the calling thread, column tile by column tile.
void multiply_tiles(double* c, int64_t ldc, int32_t rows, int32_t columns, const double* a, int64_t lda,
                    const double* b, int64_t b_row_step, int64_t b_depth_step, int32_t k, double alpha, bool add);

// Threads for a dense block of order m: one per order_per_thread of it, within the loop threads.
int dense_threads(int32_t m, int32_t order_per_thread);

}  // namespace qor::matrix

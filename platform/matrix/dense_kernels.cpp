// Blocked dense products for the dense tail (see dense_kernels.h). One tile kernel does the
// arithmetic: an 8 x 4 block of sums of products over a common depth, on AVX2 with fused
// multiply-adds where the processor has them. The routines split their output into column
// blocks (or row blocks) that the loop threads take in ascending order; no output element is
// summed by two threads or in an order that depends on the split.
#include "dense_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "qor/abi/default_init_allocator.h"
#include "qor/host/parallel.h"

namespace qor::matrix {
namespace {

// A k-deep operand read as element (r, t) = p[r * row_step + t * depth_step].
struct DepthOperand {
  const double* p;
  int64_t row_step;
  int64_t depth_step;
};

constexpr int32_t kBlockColumns = 32;    // output columns per loop chunk
constexpr int32_t kBlockRows = 64;       // output rows per loop chunk (the right solve)
constexpr int64_t kEveryElement = std::numeric_limits<int64_t>::min();

// c[i + j ldc] = (add ? c[i + j ldc] : 0) + alpha sum_{t<k} a[i + t lda] B(j, t) where
// i - j >= shift (see update_tile).
using TileUpdate = void (*)(const double* a, int64_t lda, DepthOperand b, int32_t k, double alpha, bool add,
                            double* c, int64_t ldc, int32_t rows, int32_t columns, int64_t shift);

void write_tile(const double* acc, double alpha, bool add, double* c, int64_t ldc, int32_t rows, int32_t columns,
                int64_t shift) {
  for (int32_t j = 0; j < columns; ++j) {
    double* cj = c + j * ldc;
    for (int32_t i = 0; i < rows; ++i) {
      if (i - j < shift) continue;
      const double v = alpha * acc[i + j * kTileRows];
      cj[i] = add ? cj[i] + v : v;
    }
  }
}

void update_tile_portable(const double* a, int64_t lda, DepthOperand b, int32_t k, double alpha, bool add, double* c,
                          int64_t ldc, int32_t rows, int32_t columns, int64_t shift) {
  double acc[kTileRows * kTileColumns] = {};
  for (int32_t t = 0; t < k; ++t) {
    const double* at = a + t * lda;
    const double* bt = b.p + t * b.depth_step;
    for (int32_t j = 0; j < columns; ++j) {
      const double bj = bt[j * b.row_step];
      for (int32_t i = 0; i < rows; ++i) acc[i + j * kTileRows] += at[i] * bj;
    }
  }
  write_tile(acc, alpha, add, c, ldc, rows, columns, shift);
}

// The sums of one tile into eight registers (two per column). A tile short of rows reads its
// rows through a mask, one short of columns multiplies zeros in their place.
struct TileSums {
  __m256d s[8];
};

template <bool kFull>
__attribute__((target("avx2,fma"))) inline TileSums tile_sums_avx2(const double* a, int64_t lda, DepthOperand b,
                                                                   int32_t k, int32_t rows, int32_t columns) {
  const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i mask0 = _mm256_cmpgt_epi64(_mm256_set1_epi64x(rows), lanes);
  const __m256i mask1 = _mm256_cmpgt_epi64(_mm256_set1_epi64x(rows - 4), lanes);
  const int64_t step = b.row_step;
  const int64_t s1 = kFull || columns > 1 ? step : 0, s2 = kFull || columns > 2 ? 2 * step : 0;
  const int64_t s3 = kFull || columns > 3 ? 3 * step : 0;
  const __m256d keep1 = _mm256_set1_pd(columns > 1 ? 1.0 : 0.0);
  const __m256d keep2 = _mm256_set1_pd(columns > 2 ? 1.0 : 0.0);
  const __m256d keep3 = _mm256_set1_pd(columns > 3 ? 1.0 : 0.0);
  __m256d c00 = _mm256_setzero_pd(), c10 = _mm256_setzero_pd();
  __m256d c01 = _mm256_setzero_pd(), c11 = _mm256_setzero_pd();
  __m256d c02 = _mm256_setzero_pd(), c12 = _mm256_setzero_pd();
  __m256d c03 = _mm256_setzero_pd(), c13 = _mm256_setzero_pd();
  for (int32_t t = 0; t < k; ++t) {
    const double* at = a + t * lda;
    const double* bt = b.p + t * b.depth_step;
    const __m256d a0 = kFull ? _mm256_loadu_pd(at) : _mm256_maskload_pd(at, mask0);
    const __m256d a1 = kFull ? _mm256_loadu_pd(at + 4) : _mm256_maskload_pd(at + 4, mask1);
    __m256d b0 = _mm256_broadcast_sd(bt);
    __m256d b1 = _mm256_broadcast_sd(bt + s1);
    __m256d b2 = _mm256_broadcast_sd(bt + s2);
    __m256d b3 = _mm256_broadcast_sd(bt + s3);
    if (!kFull) {
      b1 = _mm256_mul_pd(b1, keep1);
      b2 = _mm256_mul_pd(b2, keep2);
      b3 = _mm256_mul_pd(b3, keep3);
    }
    c00 = _mm256_fmadd_pd(a0, b0, c00);
    c10 = _mm256_fmadd_pd(a1, b0, c10);
    c01 = _mm256_fmadd_pd(a0, b1, c01);
    c11 = _mm256_fmadd_pd(a1, b1, c11);
    c02 = _mm256_fmadd_pd(a0, b2, c02);
    c12 = _mm256_fmadd_pd(a1, b2, c12);
    c03 = _mm256_fmadd_pd(a0, b3, c03);
    c13 = _mm256_fmadd_pd(a1, b3, c13);
  }
  return TileSums{{c00, c10, c01, c11, c02, c12, c03, c13}};
}

__attribute__((target("avx2,fma"))) void update_tile_avx2(const double* a, int64_t lda, DepthOperand b, int32_t k,
                                                          double alpha, bool add, double* c, int64_t ldc, int32_t rows,
                                                          int32_t columns, int64_t shift) {
  const bool full = rows == kTileRows && columns == kTileColumns;
  const TileSums sums = full ? tile_sums_avx2<true>(a, lda, b, k, rows, columns)
                             : tile_sums_avx2<false>(a, lda, b, k, rows, columns);
  if (full && shift <= 1 - kTileColumns) {
    const __m256d f = _mm256_set1_pd(alpha);
    for (int32_t j = 0; j < kTileColumns; ++j) {
      double* cj = c + j * ldc;
      for (int32_t h = 0; h < 2; ++h) {
        const __m256d v = _mm256_mul_pd(f, sums.s[2 * j + h]);
        _mm256_storeu_pd(cj + 4 * h, add ? _mm256_add_pd(_mm256_loadu_pd(cj + 4 * h), v) : v);
      }
    }
    _mm256_zeroupper();
    return;
  }
  alignas(32) double acc[kTileRows * kTileColumns];
  for (int32_t h = 0; h < 8; ++h) _mm256_store_pd(acc + 4 * h, sums.s[h]);
  // The scalar code after this one must not run with the upper halves of the registers in use.
  _mm256_zeroupper();
  write_tile(acc, alpha, add, c, ldc, rows, columns, shift);
}

TileUpdate choose_tile_update() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &update_tile_avx2 : &update_tile_portable;
}

const TileUpdate kTileUpdate = choose_tile_update();

int64_t chunks_of(int64_t count, int64_t size) { return (count + size - 1) / size; }

// Operands copied into tile order, so that the kernel reads them in sequence: a row tile as
// dst[t kTileRows + i] = src[i + t ld] and a column tile as dst[t kTileColumns + j] =
// src[j row_step + t depth_step], short tiles padded with zeros.
void pack_row_tile(double* dst, const double* src, int64_t ld, int32_t rows, int32_t k) {
  for (int32_t t = 0; t < k; ++t) {
    const double* from = src + t * ld;
    double* to = dst + static_cast<int64_t>(t) * kTileRows;
    for (int32_t i = 0; i < rows; ++i) to[i] = from[i];
    for (int32_t i = rows; i < kTileRows; ++i) to[i] = 0.0;
  }
}

void pack_column_tile(double* dst, DepthOperand src, int32_t columns, int32_t k) {
  for (int32_t t = 0; t < k; ++t) {
    const double* from = src.p + t * src.depth_step;
    double* to = dst + static_cast<int64_t>(t) * kTileColumns;
    for (int32_t j = 0; j < columns; ++j) to[j] = from[j * src.row_step];
    for (int32_t j = columns; j < kTileColumns; ++j) to[j] = 0.0;
  }
}

// For i < rows (at most kTileRows), j < columns (at most kTileColumns) and i - j >= shift:
// c[i + j ldc] = (add ? c[i + j ldc] : 0) + alpha sum_{t<k} a[i + t lda] B(j, t). The other
// elements of c are neither read nor written.
void update_tile(const double* a, int64_t lda, DepthOperand b, int32_t k, double alpha, bool add, double* c,
                 int64_t ldc, int32_t rows, int32_t columns, int64_t shift) {
  kTileUpdate(a, lda, b, k, alpha, add, c, ldc, rows, columns, shift);
}

// Runs tile(i0, rows, jc, columns) over the tiles of the lower triangle of an n x n block: its
// column blocks on the loop threads, each block's tiles row tile by row tile.
template <typename Tile>
void for_each_lower_tile(int32_t n, int threads, Tile tile) {
  auto block = [&](int64_t first, int64_t end, int) {
    for (int64_t blk = first; blk < end; ++blk) {
      const int32_t j0 = static_cast<int32_t>(blk * kBlockColumns);
      const int32_t j_end = std::min(n, j0 + kBlockColumns);
      for (int32_t i0 = j0; i0 < n; i0 += kTileRows) {
        const int32_t rows = std::min(kTileRows, n - i0);
        for (int32_t jc = j0; jc < j_end && jc < i0 + rows; jc += kTileColumns) {
          tile(i0, rows, jc, std::min(kTileColumns, j_end - jc));
        }
      }
    }
  };
  qor::host::parallel_for(chunks_of(n, kBlockColumns), 1, threads, block);
}

}  // namespace

int dense_threads(int32_t m, int32_t order_per_thread) {
  return std::clamp(m / order_per_thread, 1, qor::host::loop_threads());
}

void subtract_lower_product(double* c, int64_t ldc, int32_t n, const double* a, const double* b, int32_t k,
                            int threads) {
  if (n <= 0 || k <= 0) return;
  for_each_lower_tile(n, threads, [&](int32_t i0, int32_t rows, int32_t jc, int32_t columns) {
    update_tile(a + packed_index(i0, 0, k), kTileRows, DepthOperand{b + packed_index(jc, 0, k), 1, kTileRows}, k, -1.0,
                true, c + i0 + jc * ldc, ldc, rows, columns, jc - i0);
  });
}

void multiply_tiles(double* c, int64_t ldc, int32_t rows, int32_t columns, const double* a, int64_t lda,
                    const double* b, int64_t b_row_step, int64_t b_depth_step, int32_t k, double alpha, bool add) {
  if (rows <= 0 || columns <= 0) return;
  if (k <= 0) {
    if (add) return;
    for (int32_t j = 0; j < columns; ++j) std::fill(c + j * ldc, c + j * ldc + rows, 0.0);
    return;
  }
  for (int32_t j0 = 0; j0 < columns; j0 += kTileColumns) {
    const int32_t tile_columns = std::min(kTileColumns, columns - j0);
    const DepthOperand bj{b + j0 * b_row_step, b_row_step, b_depth_step};
    for (int32_t i0 = 0; i0 < rows; i0 += kTileRows) {
      update_tile(a + i0, lda, bj, k, alpha, add, c + i0 + j0 * ldc, ldc, std::min(kTileRows, rows - i0), tile_columns,
                  kEveryElement);
    }
  }
}

void solve_unit_lower_transposed_right(double* x, int64_t ldx, int32_t rows, const double* l, int64_t ldl,
                                       int32_t k, int threads) {
  if (rows <= 0 || k <= 0) return;
  auto block = [&](int64_t first, int64_t end, int) {
    const int32_t r_begin = static_cast<int32_t>(first * kBlockRows);
    const int32_t r_end = static_cast<int32_t>(std::min<int64_t>(rows, end * kBlockRows));
    for (int32_t i0 = r_begin; i0 < r_end; i0 += kTileRows) {
      const int32_t tile_rows = std::min(kTileRows, r_end - i0);
      for (int32_t t0 = 0; t0 < k; t0 += kTileColumns) {
        const int32_t tile_columns = std::min(kTileColumns, k - t0);
        // The columns before this tile are solved: take their part, then solve inside it.
        update_tile(x + i0, ldx, DepthOperand{l + t0, 1, ldl}, t0, -1.0, true, x + i0 + t0 * ldx, ldx, tile_rows,
                    tile_columns, kEveryElement);
        for (int32_t t = t0 + 1; t < t0 + tile_columns; ++t) {
          double* xt = x + i0 + t * ldx;
          for (int32_t s = t0; s < t; ++s) {
            const double f = l[t + s * ldl];
            const double* xs = x + i0 + s * ldx;
            for (int32_t i = 0; i < tile_rows; ++i) xt[i] -= xs[i] * f;
          }
        }
      }
    }
  };
  qor::host::parallel_for(chunks_of(rows, kBlockRows), 1, threads, block);
}

void pack_lower_by_row_tiles(const double* l, double* lp, int32_t m, int threads) {
  if (m <= 0) return;
  const int64_t ld = m;
  auto tiles = [&](int64_t first, int64_t end, int) {
    for (int64_t tile = first; tile < end; ++tile) {
      const int32_t i0 = static_cast<int32_t>(tile * kTileRows);
      pack_row_tile(lp + packed_index(i0, 0, m), l + i0, ld, std::min(kTileRows, m - i0), std::min(m, i0 + kTileRows));
    }
  };
  qor::host::parallel_for(chunks_of(m, kTileRows), kBlockColumns / kTileRows, threads, tiles);
}

void invert_unit_lower(const double* lp, double* x, int32_t m, int threads) {
  if (m <= 0) return;
  const int64_t ld = m;
  // Each thread's packing space: a column block of depth m, in one block the calling thread
  // takes from the heap (on large pages where the runner set them up) for all of them.
  const int64_t per_thread = int64_t{m} * kBlockColumns;
  const int workers = std::max(1, std::min(threads, static_cast<int>(chunks_of(m, kBlockColumns))));
  abi::UninitializedVector<double> space(static_cast<size_t>(per_thread * workers));
  auto block = [&](int64_t first, int64_t end, int worker) {
    double* bp = space.data() + per_thread * worker;
    for (int64_t blk = first; blk < end; ++blk) {
      const int32_t j0 = static_cast<int32_t>(blk * kBlockColumns);
      const int32_t j1 = std::min(m, j0 + kBlockColumns);
      const int64_t depth = m - j0;  // of each packed column tile
      for (int32_t j = j0; j < j1; ++j) {
        std::fill(x + j * ld, x + (j + 1) * ld, 0.0);
        x[j + j * ld] = 1.0;
      }
      // Row tiles downward: L(I, I) X(I, J) = E(I, J) - L(I, j0:i0) X(j0:i0, J). The rows of
      // X(:, J) join the packed columns as they are made.
      for (int32_t i0 = j0; i0 < m; i0 += kTileRows) {
        const int32_t rows = std::min(kTileRows, m - i0);
        const double* tile = lp + packed_index(i0, 0, m);  // row i0 + r, depth s at tile[s kTileRows + r]
        for (int32_t jc = j0; jc < j1; jc += kTileColumns) {
          update_tile(tile + int64_t{j0} * kTileRows, kTileRows, DepthOperand{bp + (jc - j0) * depth, 1, kTileColumns},
                      i0 - j0, -1.0, true, x + i0 + jc * ld, ld, rows, std::min(kTileColumns, j1 - jc), kEveryElement);
        }
        for (int32_t s = i0; s < i0 + rows; ++s) {
          const double* ls = tile + int64_t{s} * kTileRows - i0;  // L(i, s) at ls[i]
          for (int32_t j = j0; j < j1; ++j) {
            const double xs = x[s + j * ld];
            if (xs == 0.0) continue;
            for (int32_t i = s + 1; i < i0 + rows; ++i) x[i + j * ld] -= ls[i] * xs;
          }
        }
        for (int32_t jc = j0; jc < j1; jc += kTileColumns) {
          pack_column_tile(bp + (jc - j0) * depth + static_cast<int64_t>(i0 - j0) * kTileColumns,
                           DepthOperand{x + i0 + jc * ld, ld, 1}, std::min(kTileColumns, j1 - jc), rows);
        }
      }
    }
  };
  qor::host::parallel_for(chunks_of(m, kBlockColumns), 1, threads, block);
}

void upper_gram(const double* v, double* z, int32_t m, int threads) {
  if (m <= 0) return;
  const int64_t ld = m;
  // Rows of a tile are zero in v before its first row's diagonal: the sums start there.
  for_each_lower_tile(m, threads, [&](int32_t i0, int32_t rows, int32_t jc, int32_t columns) {
    update_tile(v + packed_index(i0, i0, m), kTileRows, DepthOperand{v + packed_index(jc, i0, m), 1, kTileRows}, m - i0,
                1.0, false, z + i0 + jc * ld, ld, rows, columns, jc - i0);
  });
}

}  // namespace qor::matrix

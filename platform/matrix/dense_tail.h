// The dense trailing block of the factor (the last-eliminated random factor and the fixed
// columns): LDL' with pivot dropping and the inverse from it, in blocks.
// Matrices are full m x m, column-major: the factorization reads and writes the lower
// triangle, the inversion works in both triangles of its one block. Their products run on the
// host's loop threads, with the same results on any number of them.
#pragma once

#include <cstdint>

#include "qor/abi/default_init_allocator.h"

namespace qor::matrix {

struct DenseTailResult {
  double log_determinant = 0.0;
  int32_t rank = 0;
};

class PivotJudge;

// Factors the Schur complement `a` = L D L' in place (L unit lower, stored below the
// diagonal). Pivot k follows rules[k] (a PivotRule): by the tolerance, a pivot
// d_k <= tol x scale[k] is dropped (column and row k of L zero, d_k = 0), and a pivot below
// -margin x scale[k] or a non-finite one returns 103. With a `judge` (the factorization's, of
// which this is the tail), the judge decides each pivot instead. `panel` is scratch, kept by
// the caller for the next factorization.
int32_t factor_dense_tail(double* a, int32_t m, const double* scale, double tolerance,
                          const uint8_t* rules, double* pivots, uint8_t* dropped,
                          DenseTailResult& result, abi::UninitializedVector<double>& panel,
                          PivotJudge* judge = nullptr);

// Copies one triangle of the full column-major m x m matrix `a` onto the other (the upper
// onto the lower with `upper_to_lower`, else the lower onto the upper), in tiles so that both
// sides stay in cache, column blocks apart on the loop threads.
void mirror_triangle(double* a, int32_t m, bool upper_to_lower);

// z (full, both triangles) = L^-T D^+ L^-1 from a factor made by factor_dense_tail, in the one
// m x m block z that holds the strictly lower triangle of L on entry (its diagonal and upper
// triangle are not read): L's rows go to the upper triangle, W = D^+1/2 L^-1 replaces L below
// the diagonal (begin_dense_inverse), and Z = W'W is formed in the upper triangle and mirrored
// (finish_dense_inverse). No second block.
void invert_dense_tail(double* z, int32_t m, const double* pivots, const uint8_t* dropped);
void begin_dense_inverse(double* z, int32_t m, const double* pivots, const uint8_t* dropped);
void finish_dense_inverse(double* z, int32_t m, const double* pivots, const uint8_t* dropped);

// out = the diagonal of Z from a block begun by begin_dense_inverse, the same bits as
// finish_dense_inverse gives it, in O(m^2).
void dense_inverse_diagonal(const double* z, int32_t m, const double* pivots, const uint8_t* dropped, double* out);

}  // namespace qor::matrix

// The dense trailing block of the factor (the last-eliminated random factor and the fixed
// columns): LDL' with pivot dropping and the inverse from it, in blocks.
// Matrices are full m x m, column-major; only the lower triangle is read or written. Their
// products run on the host's loop threads, with the same results on any number of them.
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

// Sizes `block` to m x m with room for the packed operand the inversion writes over it
// (packed_size(m, m), a little larger), so that the factor's and the inverse's buffers, which
// trade places, are never moved to fresh memory once they exist.
void size_dense_block(abi::UninitializedVector<double>& block, int32_t m);

// Copies one triangle of the full column-major m x m matrix `a` onto the other (the upper
// onto the lower with `upper_to_lower`, else the lower onto the upper), in tiles so that both
// sides stay in cache, column blocks apart on the loop threads.
void mirror_triangle(double* a, int32_t m, bool upper_to_lower);

// z (full, both triangles) = L^-T D^+ L^-1 from a factor made by factor_dense_tail: z holds
// the strictly lower triangle of L on entry (its diagonal and upper triangle are not read),
// m x m. `scratch` is a second buffer of that size (a little larger: packed_size(m, m)), kept
// by the caller for the next inversion.
void invert_dense_tail(abi::UninitializedVector<double>& z, int32_t m, const double* pivots, const uint8_t* dropped,
                       abi::UninitializedVector<double>& scratch);

}  // namespace qor::matrix

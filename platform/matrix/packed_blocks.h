// Packed symmetric blocks (lower triangle by rows, (i, j) at i(i+1)/2 + j): Cholesky factor and
// generalized inverse by pivot dropping, the same rule as the module's packed routines.
#pragma once

#include <cstdint>

namespace qor::matrix {

inline constexpr double kDefaultPivotTolerance = 1.110223024625157e-12;

// Factors (mode 1) or inverts (any other mode) the packed block `a` of order n in place.
// A pivot v <= tol x |a_ii| (a_ii as on entry) is dropped; v < -1e-4 returns 103 at once.
// A tolerance whose exponent bits are all ones selects kDefaultPivotTolerance.
int32_t factor_packed_block(double* a, int32_t n, int32_t mode, double tolerance,
                            double* log_determinant, int32_t* rank);

}  // namespace qor::matrix

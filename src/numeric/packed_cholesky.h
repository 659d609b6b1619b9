// Packed symmetric Cholesky factorization and inversion that drop near-singular pivots
// instead of failing: A = L L' over the kept pivots, the inverse of a packed factor, and
// the full generalized inverse (L L')^- with zero rows and columns for dropped pivots.
#pragma once

#include <cstdint>

// Storage codes: 22 lower triangle by rows ((i, j), j <= i, at i(i+1)/2 + j); 23 lower
// triangle by columns (at j(2n - j + 1)/2 + i - j). Any other code is read as 22.
inline constexpr std::int16_t kPackedByRows = 22;
inline constexpr std::int16_t kPackedByColumns = 23;

// Default relative tolerance, used when the tolerance's exponent bits are all ones.
inline constexpr double kDefaultSingularTolerance = 1.110223024625157e-12;

// Factors A (order n) in place. A pivot v <= tol |A_ii| is dropped (its column of L from
// the diagonal down set to 0); a pivot below -1e-4 fails: definiteness 0, status 103,
// columns before it factored, later ones untouched. Mode 1 leaves L; any other mode
// continues to the full generalized inverse. Outputs (each optional): log-determinant
// and rank over the kept pivots, definiteness flag. Returns 0 or 103.
int packed_cholesky(double* a, int n, double* log_det, std::int32_t* rank, std::int16_t mode,
                    std::int16_t storage, double tol, std::int16_t* definite);

// Inverts a packed lower-triangular factor F in place. Mode 1: F^-1. Mode <= 0: the full
// inverse (F F')^-1. Mode >= 2: F already holds X = F^-1 and only X' X is formed (log-
// determinant and rank 0). Pivots F_ii <= tol s_i (s_i the i-th diagonal of F F') are
// dropped. Always
void packed_factor_inverse(double* f, int n, double* log_det, std::int32_t* rank,
                          std::int16_t mode, std::int16_t storage, double tol);

// In-place generalized inverses of one covariance block (a G block of a RANDOM term or an R
// block of the REPEATED structure) with its rank and log-determinant. A singular block is
// data, not a failure: the caller decides whether its parameter point is acceptable.
#pragma once

#include <cstdint>

enum class BlockStatus : std::uint8_t {
  full_rank,       // every pivot kept
  rank_deficient,  // some pivots dropped; their rows and columns of the inverse are 0
  indefinite,      // a clearly negative pivot: the block is no covariance matrix
};

struct BlockInverse {
  BlockStatus status = BlockStatus::full_rank;
  std::int32_t rank = 0;
  double log_det = 0.0;  // sum of the logs of the kept pivots of the block (not its inverse)
};

// Each routine reports a block holding a value that is not finite as indefinite and leaves it
// as it was.

// Resolves a tolerance that is missing (or any NaN or infinity) to the default relative one.
double resolve_block_tolerance(double tol);

// Dense block of order n, lower triangle by rows: replaced by its generalized inverse. A pivot
// at or below tol times its diagonal is dropped; below -1e-4 the block is indefinite and its
// values are left partly factored.
BlockInverse invert_dense_block(double* block, std::int32_t n, double tol);

// Diagonal block of n values, under the same rule as a dense block.
BlockInverse invert_diagonal_block(double* block, std::int32_t n, double tol);

// Block holding a lower-triangular factor L by rows (G = L L'): replaced by (L L')^-. A pivot
// L_kk at or below tol times the k-th diagonal of L L' is dropped; its log-determinant sums
// log(L_kk^2) over the kept pivots. Finite values are never indefinite.
BlockInverse invert_factor_block(double* block, std::int32_t n, double tol);

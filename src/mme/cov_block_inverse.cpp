// Generalized inverses of covariance blocks through the packed routines of the numerical
// library; the diagonal case applies the same pivot rule element by element. Runs for every
// block at every parameter point of a fit.
#include "mme/cov_block_inverse.h"

#include <cmath>

#include "numeric/compensated_sum.h"
#include "numeric/packed_cholesky.h"

namespace {

constexpr double kNegativePivot = -1e-4;

// A block with a value that is not finite is no covariance matrix (the matrix extension
// reports such a block as singular, code 103).
bool has_non_finite(const double* values, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return true;
  return false;
}

std::int64_t packed_count(std::int32_t n) { return static_cast<std::int64_t>(n) * (n + 1) / 2; }

BlockStatus status_of(std::int32_t rank, std::int32_t n) {
  return rank < n ? BlockStatus::rank_deficient : BlockStatus::full_rank;
}

}  // namespace

double resolve_block_tolerance(double tol) {
  return std::isfinite(tol) ? tol : kDefaultSingularTolerance;
}

BlockInverse invert_dense_block(double* block, std::int32_t n, double tol) {
  BlockInverse result;
  if (has_non_finite(block, packed_count(n))) {
    result.status = BlockStatus::indefinite;
    return result;
  }
  std::int16_t definite = 1;
  int code = packed_cholesky(block, n, &result.log_det, &result.rank, 0, kPackedByRows,
                             resolve_block_tolerance(tol), &definite);
  result.status = code != 0 ? BlockStatus::indefinite : status_of(result.rank, n);
  return result;
}

BlockInverse invert_diagonal_block(double* block, std::int32_t n, double tol) {
  BlockInverse result;
  if (has_non_finite(block, n)) {
    result.status = BlockStatus::indefinite;
    return result;
  }
  tol = resolve_block_tolerance(tol);
  // The logs are summed with their rounding carried: a variance component's block repeats one
  // value over every level of its effect, and a plain sum of thousands of equal logs takes a
  // rounding that changes from one parameter point to the next by far more than the last steps
  // of a fit change the objective.
  CompensatedSum log_det;
  for (std::int32_t i = 0; i < n; ++i) {
    const double v = block[i];
    if (v <= std::fabs(v) * tol) {
      if (v < kNegativePivot) {
        result.status = BlockStatus::indefinite;
        return result;
      }
      block[i] = 0.0;
      continue;
    }
    log_det.add(std::log(v));
    ++result.rank;
    block[i] = 1.0 / v;
  }
  result.log_det = log_det.value();
  result.status = status_of(result.rank, n);
  return result;
}

BlockInverse invert_factor_block(double* block, std::int32_t n, double tol) {
  BlockInverse result;
  if (has_non_finite(block, packed_count(n))) {
    result.status = BlockStatus::indefinite;
    return result;
  }
  packed_factor_inverse(block, n, &result.log_det, &result.rank, 0, kPackedByRows,
                        resolve_block_tolerance(tol));
  result.status = status_of(result.rank, n);
  return result;
}

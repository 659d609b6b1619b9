// The shift the builds take from the response: y* = y - X c, with c a least-squares fit of the
// response on the fixed columns. REML's criterion, the covariance parameters, the random-effect
// solutions and the residuals do not change when X c is taken from y; the fixed-effect
// solutions move by c, which the solves add back. Summed from y*, y'R^-1y and rhs are of the
// size of the residuals, not of the response: a fixed effect that carries most of the response
// (a large slope, a large difference between levels) no longer leaves y'Py as the difference of
// two huge sums.
#pragma once

#include <cstdint>

#include "state/group_work.h"

struct GroupResults;
struct StepOptions;

// Most fixed columns whose cross-products the least-squares fit holds (p (p + 1) / 2 of them);
// beyond it the shift is the response's mean on the columns that sum to 1 in every row.
inline constexpr std::int32_t kShiftFitLargestColumns = 1000;

// x'c of one record: its entries in fixed columns (below p) times their coefficients. 0 without
// a shift.
inline double record_shift(const GroupWork& work, const std::int32_t* columns, const double* values,
                           std::int32_t entries) {
  if (work.shift_columns <= 0 || work.shift_coefficients == nullptr) return 0.0;
  double s = 0.0;
  for (std::int32_t k = 0; k < entries; ++k) {
    if (columns[k] >= 0 && columns[k] < work.shift_columns) s += values[k] * work.shift_coefficients[columns[k]];
  }
  return s;
}

// Sets GroupWork::shift_coefficients and shift_columns after the data pass: the least-squares
// fit of the usable records' responses on the fixed columns (taken in order, a column that is
// a combination of those before it within SINGULAR= `singular` or the rounding gets 0; where
// the pivots of X'X keep few digits and its fit falls short of eight, the coefficients are those
// of a triangle of the records themselves), or,
// with more than kShiftFitLargestColumns columns or a fit that is not finite, the mean on the
// `mean_columns` leading columns whose sum is 1 in every usable row. No shift without either.
// With the least-squares fit, the response's sums about it go into ResponseSums (fitted_ss ..),
// and the columns it took as aliased into GroupWork::aliased_columns, which every later
// factorization then drops (follow_shift_aliasing), so that an aliased column's solution stays
// 0 and the fit takes all that the kept columns carry. Without `least_squares` the shift is the
// mean alone. `weighted`: a WEIGHT variable is given.
void fit_response_shift(GroupWork& work, GroupResults& results, std::int32_t mean_columns, bool least_squares,
                        bool weighted, double singular);

// Makes every factorization of `m` (X'X, X'WX or the equations, whose first p columns are the
// fixed ones) drop the fixed columns the shift's least-squares fit took as aliased and keep the
// others while their pivots are positive. Nothing without that fit.
void follow_shift_aliasing(const GroupWork& work, qor::abi::MatrixObject* m);

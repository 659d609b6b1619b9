// The tail integral of a noncentral distribution (chi-square or F): integrates the smaller
// tail by the log-grid quadrature and stores both log tails in the distribution's record.
// Runs once per evaluation that the series and the central shortcuts leave to quadrature.
#pragma once

#include "numeric/checked_math.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/log_grid_integral.h"

// `in` holds the grid of the tail (kind, limits, start, step, tolerance, levels); the
// integrand reads `dist`. The integral is the lower tail when dist->lower_tail_small, else
// the upper one; the other tail is log(1 - exp(tail)). 0, or 1 when the quadrature fails
// (the record's tails untouched).
template <typename Dist>
int integrate_noncentral_tail(Dist* dist, LogScaleIntegral* in, LogGridIntegrand integrand) {
  set_scaled_tail_integral(in, integrand, dist);
  double tail;
  if (integrate_log_tail(dist, in, &tail) != 0) return 1;
  const double other = log_one_plus(-exp_checked(tail));
  dist->log_cdf = dist->lower_tail_small ? tail : other;
  dist->log_sf = dist->lower_tail_small ? other : tail;
  return 0;
}

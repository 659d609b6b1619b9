// Trapezoidal integration of a positive function on a grid that is uniform in a
// variable t in which the integrand decays at both ends: x = t (whole line),
// x = a + e^t (half-line) or x = (a + b e^t)/(1 + e^t) (interval). Integrands whose
// values leave the double range report them against an integer exponent.
#pragma once

#include <cmath>

using LogGridIntegrand = int (*)(double x, void* user_data, double* value);

// One integration; zeroed and filled by the caller.
struct LogScaleIntegral {
  double tolerance = 0;        // relative tolerance τ (input)
  double lower = 0;            // a (kinds 2 and 3)
  double upper = 0;            // b (kind 3)
  double start = 0;            // starting abscissa x₀ (input)
  double step = 0;             // initial step h in t (input)
  int max_levels = 0;          // refinement levels allowed (input)
  unsigned kind = 0;           // 1 whole line, 2 half-line (a, ∞), 3 interval (a, b)
  unsigned rule = 0;           // convergence rule 0 (absolute floor τ) or 1 (relative only)
  double base = 0;             // base of the exponent scaling (e for every caller)
  int scale_exponent = 0;      // exponent the running sums carry
  int value_exponent = 0;      // exponent the integrand reports its values against
  unsigned scaling = 0;        // 1: exponent scaling on
  unsigned zero_at_limit_check = 0;  // 1: a grid point on a limit with a significant integrand fails
  unsigned stop_when_small = 0;      // rule 1 with scaling: also stop once |estimate| < τ
  unsigned strict_marker = 0;        // 1234567 selects the level tolerance τ^(3/4) instead of √τ
  int point_cap = 0;                 // per-side point cap; max(32767, this) is used
  void* user_data = nullptr;         // handed to the integrand
  LogGridIntegrand integrand = nullptr;
  int abort = 0;               // set by the integrand to stop; also set on overflow of the sum
  // Outputs and working values.
  double relative_change = 0;  // |E_old - E_new| / |E_new| of the last level
  int right_points = 0, left_points = 0;  // points summed to each side so far
  int level = 0;               // refinement levels done
  int limit_hit = 0;           // a grid point fell on a limit
  double limit_point = 0, limit_value = 0;  // that point and the integrand value before it
  double log_base = 0, inverse_log_base = 0;
};

// 0 with the integral stored (times base^value_exponent when scaling is on), 1 on failure.
int integrate_log_scale(LogScaleIntegral* in, double* result);

// Shared settings of the distributions' tail integrals: relative rule, exponent scaling in
// base e with the exponents not yet set, and the integrand with its record.
void set_scaled_tail_integral(LogScaleIntegral* in, LogGridIntegrand integrand, void* user_data);

// Integrates a distribution's tail with `dist->integral` pointing at the integral while it
// runs (its integrand reads the record). 0 with the log of the integral, exponent included;
// 1 on failure or a non-positive integral.
template <typename Dist>
int integrate_log_tail(Dist* dist, LogScaleIntegral* in, double* log_integral) {
  dist->integral = in;
  double result;
  int status = integrate_log_scale(in, &result);
  dist->integral = nullptr;
  if (status != 0 || !(result > 0.0)) return 1;
  *log_integral = std::log(result) + in->value_exponent;
  return 0;
}

// The (noncentral) F distribution with d1 and d2 degrees of freedom and noncentrality
// λ: log distribution function and log survival function at x, mean and standard
// deviation, and the log density. The central case is a beta distribution; noncentral
// cases sum a Poisson mixture of beta distributions (λ <= 500) or integrate.
#pragma once

#include "numeric/probability/dist_request.h"

struct LogScaleIntegral;

// One evaluation; zeroed and filled by the caller.
struct NoncentralFDist {
  double x = 0;              // point, >= 0 (input)
  double d1 = 0, d2 = 0;     // degrees of freedom (input)
  double noncentrality = 0;  // λ >= 0 (input)
  double log_cdf = 0;        // log P(F <= x) (output)
  double log_sf = 0;         // log P(F > x) (output)
  double log_density = 0;    // output of the x = 0 and central cases
  double tolerance = 0;      // relative accuracy (input)
  int lower_tail_small = 0;  // the lower tail was computed directly
  DistRequestMask request = 0;
  double gamma_scale = 0;    // (d2/2)/(x d1), working
  double bessel_order = 0;   // d1/2 - 1, working
  double half_bessel_order = 0;
  double half_d2 = 0;
  double sqrt_noncentrality = 0;
  double log_noncentrality = 0;
  LogScaleIntegral* integral = nullptr;  // the running quadrature
  int skip_moments = 0;      // non-zero: mean and sd are left as they are
  double mean = 0, sd = 0;   // outputs (the host missing value where undefined)
};

// 0 success, 1 invalid parameters or a failed evaluation.
int noncentral_f(NoncentralFDist* dist);

// log density at x. 0 success, 1 invalid arguments or failure.
int noncentral_f_log_density(double x, double d1, double d2, double noncentrality, double* result);

// Noncentral χ² density at s times the denominator tail, relative to the integration's exponent.
int noncentral_f_integrand(double s, void* user_data, double* value);

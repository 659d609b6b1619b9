// The regularized incomplete beta function I_x(a, b), its inverse, and the beta
// distribution record (log distribution functions, log density, quantiles). All rest
// on one continued fraction evaluated in the faster-converging orientation.
#pragma once

#include "numeric/probability/dist_request.h"

// One beta distribution evaluation; zeroed and filled by the caller.
struct BetaDist {
  DistRequestMask request = 0;  // 0 is served (and written back) as 1
  double x = 0;                 // point; output of the quantile requests
  double a = 0, b = 0;          // shapes, > 0
  double log_cdf = 0, log_sf = 0, log_density = 0;  // outputs
  double tolerance = 0;         // relative accuracy; raised to at least 5.55e-16
  double p = 0;                 // lower-tail probability (request 4; request 8 stores 1 - q)
  double q = 0;                 // upper-tail probability (request 8)
  bool halley = false;          // both working shapes exceed 1
  int moments_set = 0;          // mean and sd stored
  double mean = 0, sd = 0;      // a/(a + b), sqrt(ab/(a + b)²/(a + b + 1))
  double x_step_tolerance = 0;  // 1e-7 while bracketing
  double start = 0;             // start of the quantile iteration
  double log_target = 0;        // log of the lower-tail probability sought
  double lower_clamp = 0, upper_clamp = 0;  // trial points stay within these
  unsigned char clamp_state = 0;            // 0 inside, 1 at the lower clamp, 2 at the upper
};

// I_x(a, b) and the beta density at x. 0 success; -1 bad argument or a failed continued
// fraction (I = -1, density 0 stored); 1 a shape above 2147483647 or NaN (nothing stored).
int incomplete_beta(double x, double a, double b, double* value, double* density);

// The x with I_x(a, b) = p. 0 success (x stored), 1 failure.
int inverse_beta(double p, double a, double b, double* x);

// Serves the record's request. 0 or 1.
int beta_dist(BetaDist* dist);

// log distribution functions and log density at the record's x. 0 or 1.
int beta_log_cdf(BetaDist* dist);

// log of the beta density at x. 0, or 1 when x is outside [0, 1] or a shape is not positive.
int beta_log_density(double x, double a, double b, double* result);

// Bracketing quantile search in t = -log(-log x), the fallback of the quantile requests.
int beta_quantile_iterate(BetaDist* dist);

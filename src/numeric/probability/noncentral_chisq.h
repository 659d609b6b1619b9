// The noncentral chi-square distribution with df degrees of freedom and noncentrality
// λ: log distribution functions, log density and quantiles. λ = 0 is the gamma
// distribution at x/2 with shape df/2; λ <= 500 sums a Poisson mixture of gamma
// distributions, larger λ integrates the density.
#pragma once

#include "numeric/probability/dist_request.h"

struct LogScaleIntegral;
struct QuantileSearch;

// One evaluation; zeroed and filled by the caller.
struct NoncentralChisqDist {
  double p = 0;              // lower-tail probability (request 4)
  double x = 0;              // point; output of requests 4 and 8
  double df = 0;             // degrees of freedom
  double noncentrality = 0;  // λ >= 0
  double log_cdf = 0, log_sf = 0, log_density = 0;  // outputs (log_sf is also the search slot)
  double tolerance = 0;      // relative accuracy; raised to at least 8.88e-16
  double q = 0;              // upper-tail probability (request 8)
  int lower_tail_small = 0;  // the lower tail was computed directly
  DistRequestMask request = 0;  // restored before return
  double bessel_order = 0;   // (df - 2)/2
  double half_bessel_order = 0;
  double sqrt_noncentrality = 0;
  double factor_up = 0, factor_down = 0;  // expansion factors left by the start callbacks
  LogScaleIntegral* integral = nullptr;   // the running quadrature
  int moments_set = 0;       // mean and sd stored
  double mean = 0;           // df + λ
  double sd = 0;             // √2 sqrt(df + 2λ)
  double x_floor = 0;        // floor of |x| in the relative step tests of request 4
};

// Serves the record's request. 0 success, 1 invalid request or failure.
int noncentral_chisq(NoncentralChisqDist* dist);

// Request 1 at the record's x. 0 or 1.
int noncentral_chisq_cdf(NoncentralChisqDist* dist);

// The Poisson-mixture series: 0; 1 invalid or out of range; -1 not converged.
int noncentral_chisq_series(NoncentralChisqDist* dist);

// Callbacks of the quantile searches (the trial serves the central searches too).
int noncentral_chisq_trial(QuantileSearch* search);
int chisq_quantile_start(QuantileSearch* search);
int noncentral_chisq_quantile_start(QuantileSearch* search);

// The noncentral chi-square density relative to the integration's exponent.
int noncentral_chisq_integrand(double s, void* user_data, double* value);

// The regularized incomplete gamma functions P(a, x) and Q(a, x) and the gamma
// distribution record (log distribution functions, log density and quantiles).
// Chi-square probabilities are gamma probabilities at x/2 with shape df/2.
#pragma once

#include "numeric/probability/dist_request.h"

struct LogScaleIntegral;
struct QuantileSearch;

// Which method served the last evaluation of a GammaDist.
enum class GammaMethod : int {
  kSeries = 0,          // lower series
  kNormal = 2,          // Wilson-Hilferty normal approximation (shapes of 1e9 and more)
  kUpperFraction = 3,   // Legendre's continued fraction for Q
  kLowerFraction = 4,   // continued fraction for P
  kAsymptotic = 5,      // asymptotic series of the upper tail (x/a >= 100)
  kQuadrature = 6,      // trapezoidal quadrature of the upper tail
};

// One gamma distribution evaluation; zeroed and filled by the caller.
struct GammaDist {
  DistRequestMask request = 0;  // 1..15; 0 and larger values are rejected
  double p = 0;                 // lower-tail probability (request 4)
  double x = 0;                 // point; output of the quantile requests
  double shape = 0;             // a > 0
  double log_cdf = 0, log_sf = 0, log_density = 0;  // outputs
  double tolerance = 0;         // relative accuracy; at least 8.88e-16
  double q = 0;                 // upper-tail probability (request 8)
  GammaMethod method = GammaMethod::kSeries;
  double factor_up = 0, factor_down = 0;  // expansion factors of the quantile requests
  LogScaleIntegral* integral = nullptr;   // the running quadrature
  double x_floor = 0;           // floor of |x| in the relative step test of request 4
};

// P(a, x), Q(a, x) and the density x^(a-1) e^-x / Γ(a). 0, or 1 on failure
// (P = Q = -2 and density 0 stored).
int incomplete_gamma(double x, double a, double* lower, double* upper, double* density);

// Serves the record's request. 0 or 1.
int gamma_dist(GammaDist* dist);

// Distribution functions by series or continued fraction on the log scale. 0 or 1.
int gamma_log_cdf(GammaDist* dist);

// Distribution functions by quadrature of the upper tail. 0 or 1.
int gamma_cdf_quadrature(GammaDist* dist);

// x^(a'-1) e^-x relative to the integration's exponent (user data: the GammaDist).
int gamma_integrand(double s, void* user_data, double* value);

// log of the gamma density. 0, or 1 when x < 0 or a <= 0.
int gamma_log_density(double x, double a, double* result);

// Callbacks of the upper-tail quantile search.
int gamma_quantile_start(QuantileSearch* search);
int gamma_quantile_trial(QuantileSearch* search);

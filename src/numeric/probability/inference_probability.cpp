// Upper tails of F and chi-square, quantiles of t, normal and chi-square, and the log
// distribution functions of the F distribution with chi-square and normal fallbacks.
// The t quantile uses a series about the median and the inverse beta elsewhere; the
// normal quantile a rational approximation in sqrt(-2 log q) refined by Newton steps on
// the log scale far in the lower tail; the chi-square quantile Newton and Halley steps
// on the incomplete gamma ratio from a Wilson-Hilferty start.
#include "numeric/probability/inference_probability.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/beta.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/gamma.h"
#include "numeric/probability/noncentral_chisq.h"
#include "numeric/probability/noncentral_f.h"
#include "numeric/probability/normal.h"
#include "numeric/probability/probability_constants.h"

namespace {

constexpr int kMedianNewtonSteps = 50;
constexpr int kTailNewtonEvaluations = 30;
constexpr int kChisqEvaluations = 11;
constexpr double kChisqLimit = 1e7;  // beyond this a degrees of freedom is taken as infinite

// Polynomial with coefficients given highest power first.
template <std::size_t N>
double eval_poly(const double (&c)[N], double x) {
  double r = c[0];
  for (std::size_t i = 1; i < N; ++i) r = r * x + c[i];
  return r;
}

constexpr double kN1[] = {0.00023850990628812184, 0.007748014532123519, 0.09433047102597236,
                          0.5906175347671243,     2.0524292014826053,   3.926527220876258,
                          3.827787912267809,      1.4756646266356057};
constexpr double kD1[] = {0.00023846672191006805, 0.007472090148248392, 0.08675117268832777,
                          0.5155497927835685,     1.6853868285749263,   3.0193046324086072,
                          2.757985744718407};
constexpr double kN2[] = {2.2366406817573622e-07, 1.4756630668977935,  2.9349133839409465,
                          2.302486886454419,      0.9208235553699621,  0.1971184884114817,
                          0.021322238814693088,   0.0009933095513250212, 1.3896718225467155e-05};
constexpr double kD2[] = {1.0,                   2.152916059924272,    1.8195065884540687,
                          0.7785719242838022,    0.1775558927085442,   0.020255719894916695,
                          0.000977052221781334,  1.389640654034189e-05};

// Normal quantile far in the lower tail: Newton steps on log Φ from -sqrt(-2 log p).
double quantile_normal_far_tail(double p) {
  const double log_p = std::log(p);
  const double tau = 1e-12 * std::fabs(log_p);
  double z = -std::sqrt(-2.0 * log_p);
  for (int evaluation = 1; evaluation < kTailNewtonEvaluations; ++evaluation) {
    double log_cdf, log_sf, log_density;
    if (log_normal_tails(z, &log_cdf, &log_sf, &log_density) != 0) break;
    double d = log_cdf - log_p;
    z -= exp_checked(log_cdf - log_density) * d;
    if (std::fabs(d) < tau) return z;
  }
  return -37.51776241585513;
}

// t quantile within 0.001 of the median: inverts the first terms of the series of the
// distribution function about 0. 0 with *t, 1 when Newton's method does not settle.
int quantile_t_near_median(double p, double df, double* t) {
  const double u = (p - 0.5) * exp_checked(log_beta(0.5, df / 2.0) + 0.5 * std::log(df));
  if (std::fabs(u) < 1.053671212772351e-08) {
    *t = u;
    return 0;
  }
  const double r = 1.0 / df;
  const double c3 = (1.0 + r) / 6.0, c5 = (1.0 - r) * (1.0 + r) / 40.0;
  double x = u;
  for (int step = 0; step < kMedianNewtonSteps; ++step) {
    double x2 = x * x;
    double value = x - c3 * x * x2 - c5 * x * x2 * x2 - u;
    double slope = 1.0 - x2 * (0.5 * (1.0 + r) + 0.125 * (1.0 - r) * (1.0 + r) * x2);
    double change = value / slope;
    x -= change;
    if (std::fabs(change) <= 1e-7 * std::fabs(x)) {
      *t = x;
      return 0;
    }
  }
  return 1;
}

// Log distribution functions of the chi-square distribution (λ = 0) at x.
int central_chisq_tails(double x, double df, double* log_cdf, double* log_sf) {
  NoncentralChisqDist chisq;
  chisq.x = x;
  chisq.df = df;
  chisq.tolerance = kSearchTolerance;
  chisq.request = kRequestDistribution;
  if (noncentral_chisq(&chisq) != 0) return 1;
  *log_cdf = chisq.log_cdf;
  *log_sf = chisq.log_sf;
  return 0;
}

}  // namespace

double prob_f_upper(double f, double d1, double d2) {
  if (is_missing(f) || is_missing(d1) || is_missing(d2)) return -1.0;
  if (f < 0.0 || d2 <= 0.0 || d1 <= 0.0) return -1.0;
  if (f == 0.0) return 1.0;
  double y = d2 / (f * d1 + d2);
  if (y == 0.0) return 0.0;
  double value, density;
  if (incomplete_beta(y, d2 / 2.0, d1 / 2.0, &value, &density) != 0) return -2.0;
  return value;
}

double prob_chisq_upper(double x, int df) {
  if (is_missing(x)) return missing_value();
  double lower, upper, density;
  if (incomplete_gamma(x / 2.0, df / 2.0, &lower, &upper, &density) != 0) return missing_value();
  return upper;
}

int quantile_t(double p, double df, double* result) {
  if (is_missing(p) || is_missing(df) || p <= 0.0 || p >= 1.0 || df <= 0.0) return 1;
  *result = 0.0;
  double t;
  if (std::fabs(p - 0.5) < 0.001 && df >= 1.0) {
    if (quantile_t_near_median(p, df, &t) != 0) return 1;
    *result = t;
    return 0;
  }
  const double q = std::fmin(p, 1.0 - p);
  double x;
  if (inverse_beta(2.0 * q, df / 2.0, 0.5, &x) != 0) return 1;
  t = std::sqrt(df * (1.0 - x) / x);
  *result = p <= 0.5 ? -t : t;
  return 0;
}

double quantile_normal(double p) {
  if (is_missing(p) || p < 0.0 || p > 1.0) return missing_value();
  if (p == 0.0) return -37.64030867301702;
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) return quantile_normal_far_tail(p);
  const double q = std::fmin(p, 1.0 - p);
  const double s = std::sqrt(-2.0 * std::log(q));
  const double d = s - 1.1774100225154747;
  double z;
  if (q > 0.01) {
    z = d * eval_poly(kN1, d) / (1.0 + d * eval_poly(kD1, d));
  } else {
    const double e = 1.0 / d;
    z = d * eval_poly(kN2, e) / eval_poly(kD2, e);
  }
  return p > 0.5 ? z : -z;
}

int quantile_chisq(double p, double df, double* result) {
  if (is_missing(p) || is_missing(df)) return 1;
  if (p < 0.0 || p >= 0.9999999999999 || df <= 0.0 || df >= 1e14) return 1;
  if (p == 0.0) {
    *result = 0.0;
    return 0;
  }
  const double q = std::fmin(p, 1.0 - p);
  if (q <= 0.0 || -2.0 * std::log(q) <= 0.0) return 1;
  const double eps = 1e-7 * q;
  const double a = df / 2.0;
  // Wilson-Hilferty start on the gamma scale.
  const double s = std::sqrt(-2.0 * std::log(q));
  double z = s - (2.30753 + 0.27061 * s) / (1.0 + (0.99229 + 0.04481 * s) * s);
  if (p < 0.5) z = -z;
  const double w = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double x = w > 0.0 ? a * w * w * w : 0.0;
  if (x <= 0.0) x = exp_checked((log_gamma(a) + std::log(a * p)) / a);
  if (x <= kSmallestNormal) x = a;
  for (int evaluation = 0; evaluation < kChisqEvaluations; ++evaluation) {
    double lower, upper, f;
    if (x <= kSmallestNormal || incomplete_gamma(x, a, &lower, &upper, &f) != 0) return 1;
    if (upper == 0.0 || f == 0.0) {
      x /= 2.0;
      continue;
    }
    if (lower == 0.0) {
      x *= 2.0;
      continue;
    }
    if (lower == 1.0) return 1;
    // p - P, taken from the upper tails above the median: 1 - p is exact there and Q
    // carries digits that 1 - Q would have lost.
    const double gap = p > 0.5 ? upper - (1.0 - p) : p - lower;
    if (p < 0.2) {
      x *= pow_checked(p / lower, lower / (x * f));
    } else if (p > 0.8) {
      x -= log_one_plus(-gap / upper) * upper / f;  // Newton on log Q
    } else {
      x += gap / (f + 0.5 * gap * (std::fmax(a - 1.0, 0.0) / x - 1.0));
    }
    if (std::fabs(gap) <= eps) {
      *result = 2.0 * x;
      return 0;
    }
  }
  return 1;
}

int log_prob_f(double f, double d1, double d2, double noncentrality, double* log_cdf, double* log_sf) {
  if (is_missing(f) || is_missing(d1) || is_missing(d2) || is_missing(noncentrality)) return kLogProbInvalid;
  if (f < 0.0 || d1 <= 0.0 || d2 <= 0.0 || noncentrality < 0.0) return kLogProbInvalid;
  if (f == 0.0) {
    *log_cdf = kLogZero;
    *log_sf = 0.0;
    return 0;
  }
  NoncentralFDist dist;
  dist.x = f;
  dist.d1 = d1;
  dist.d2 = d2;
  dist.noncentrality = noncentrality;
  dist.tolerance = kSearchTolerance;
  dist.request = kRequestDistribution;
  if (noncentral_f(&dist) == 0) {
    *log_cdf = dist.log_cdf;
    *log_sf = dist.log_sf;
    return 0;
  }
  // Chi-square limits when one degrees of freedom is effectively infinite.
  if (d2 > kChisqLimit && d1 < kChisqLimit && central_chisq_tails(f * d1, d1, log_cdf, log_sf) == 0) return 0;
  if (d1 > kChisqLimit && d2 < kChisqLimit && central_chisq_tails(d2 / f, d2, log_sf, log_cdf) == 0) return 0;
  // Normal approximation with the mean and standard deviation of the central F; they
  // exist only for d2 > 4.
  if (d2 <= 4.0) {
    *log_cdf = *log_sf = missing_value();
    return 1;
  }
  const double mean = d2 / (d2 - 2.0);
  const double sd = mean * std::sqrt(2.0) * std::sqrt((d1 + d2 - 2.0) / (d1 * (d2 - 4.0)));
  double log_density;
  return log_normal_tails((f - mean) / sd, log_cdf, log_sf, &log_density);
}

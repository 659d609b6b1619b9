// Noncentral F: the central case through the beta distribution of d1 x/(d1 x + d2); a
// noncentral case as a Poisson(λ/2) mixture of incomplete beta ratios summed outward
// from about 1.16·λ/2 (λ <= 500), else by quadrature over the numerator chi-square
// variate of its density times the denominator's gamma tail.
#include "numeric/probability/noncentral_f.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/bessel_i.h"
#include "numeric/probability/beta.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/gamma.h"
#include "numeric/probability/log_grid_integral.h"
#include "numeric/probability/noncentral_tail.h"
#include "numeric/probability/poisson_mixture.h"
#include "numeric/probability/probability_constants.h"

namespace {

// There are two independent entry points. noncentral_f works on a record: it checks the
// parameters, settles x = 0 and λ = 0 directly, and otherwise flags the smaller tail, tries the
// beta series and falls back to the quadrature. integrate_tail fills the working fields of the
// record that noncentral_f_integrand then reads at each point. For λ > 0 and x > 0 that route
// gives the tails but no density; noncentral_f_log_density supplies it from plain arguments with a
// series of its own.
constexpr double kMinDf = 0.0009765625;  // 2^-10
constexpr double kSeriesLimit = 500.0;
constexpr double kRoundoff = 1.110223024625157e-16;

// Beta distribution functions of I_y(a, b), evaluated at the smaller of y and 1 - y.
int beta_tails(double y, double one_minus_y, double a, double b, double tolerance, double* log_cdf,
               double* log_sf, double* log_density) {
  BetaDist beta;
  beta.tolerance = tolerance;
  // Uses I_y(a, b) = 1 - I_(1-y)(b, a). For y = 0.9, a = 2, b = 5 it evaluates I_0.1(5, 2) and
  // swaps the two tails. The caller passes 1 - y separately so that no digits are lost in a
  // subtraction here.
  const bool exchange = y > one_minus_y;
  beta.x = exchange ? one_minus_y : y;
  beta.a = exchange ? b : a;
  beta.b = exchange ? a : b;
  if (beta_dist(&beta) != 0) return 1;
  *log_cdf = exchange ? beta.log_sf : beta.log_cdf;
  *log_sf = exchange ? beta.log_cdf : beta.log_sf;
  // The density is the same under the exchange, so it needs no swap.
  if (log_density != nullptr) *log_density = beta.log_density;
  return 0;
}

// The Poisson-weighted beta series; 0, or 1 when it gives up.
int sum_beta_series(NoncentralFDist* d) {
  d->tolerance = std::fmax(d->tolerance, kHalfEpsilon);
  const double x = d->x, d1 = d->d1, d2 = d->d2;
  double y, one_minus_y;
  // Both forms give y = d1 x/(d1 x + d2) and its complement without subtracting from one. With d1
  // = 8, d2 = 4, x = 2, r is 0.5, y is 0.8 and the complement 0.2.
  if (d2 > d1) {
    double e = x * d1 / d2;
    y = e / (1.0 + e);
    one_minus_y = 1.0 / (1.0 + e);
  } else {
    double r = d2 / d1;
    y = x / (x + r);
    one_minus_y = r / (x + r);
  }
  const double a = d1 / 2.0, b = d2 / 2.0, h = d->noncentrality / 2.0;
  if (1.16 * h > kInt32Max) return 1;
  const double index = std::fmax(0.0, std::trunc(1.16 * h));
  const long k = static_cast<long>(index);
  // Each logarithm is taken from the smaller of the pair, which keeps its accuracy when y is close
  // to 0 or 1.
  const double log_y = y <= one_minus_y ? std::log(y) : log_one_plus(-one_minus_y);
  const double log_1my = y <= one_minus_y ? log_one_plus(-y) : std::log(one_minus_y);
  // Log of I_y(a + k, b) - I_y(a + k + 1, b), the first difference. It is passed on as a plain
  // number with scale 0, so it must lie within the range checked next.
  double log_t = (a + index) * log_y + b * log_1my - std::log(a + index) - log_beta(a + index, b);
  if (!(log_t >= kLogUnderflow && log_t <= kLogOverflow)) return 1;
  double anchor_cdf, anchor_sf;
  if (beta_tails(y, one_minus_y, a + index, b, d->tolerance, &anchor_cdf, &anchor_sf, nullptr) != 0) return 1;
  double log_weight = index * std::log(h) - h - log_gamma(index + 1.0);
  if (log_weight < kLogUnderflow) return 1;
  // Ratios of neighbouring differences, reciprocal to each other: with a = 2, b = 4, y = 0.5,
  // up(2) = 0.875 and down(1) = 1/0.875.
  auto down = [a, b, y](long j) { return (a + j + 1.0) / ((a + b + j) * y); };
  auto up = [a, b, y](long i) { return (a + b + i - 1.0) * y / (a + i); };
  MixtureSum s;
  if (!sum_poisson_mixture(k, h, exp_checked(log_t), exp_checked(log_weight), d->tolerance, 0.0, down, up, &s))
    return 1;
  // A zero sum has no logarithm; here it counts as giving up.
  if (s.value == 0.0) return 1;
  const double sign = s.value > 0.0 ? 1.0 : -1.0;
  const double log_correction = s.log_scale + std::log(std::fabs(s.value));
  double log_cdf, log_sf;  // a tail cancelled away is left to the quadrature
  if (!combine_with_anchor(anchor_cdf, log_correction, sign, &log_cdf) ||
      !combine_with_anchor(anchor_sf, log_correction, -sign, &log_sf))
    return 1;
  d->log_cdf = log_cdf;
  d->log_sf = log_sf;
  return 0;
}

// Relies on x > 0 and λ > 0, which noncentral_f has ensured by returning earlier for zeros: x is a
// divisor and λ goes into a logarithm.
int integrate_tail(NoncentralFDist* d) {
  const double lambda = d->noncentrality;
  d->gamma_scale = (d->d2 / 2.0) / (d->x * d->d1);
  d->bessel_order = d->d1 / 2.0 - 1.0;
  d->half_bessel_order = d->bessel_order / 2.0;
  d->half_d2 = d->d2 / 2.0;
  d->sqrt_noncentrality = std::sqrt(lambda);
  d->log_noncentrality = std::log(lambda);
  LogScaleIntegral in;
  in.kind = 2;
  in.lower = 0.0;
  in.start = d->d2 / 2.0;
  in.step = 0.5 / std::sqrt(d->d2 / 2.0);
  // A fixed accuracy, so the record's tolerance does not change this setting.
  in.tolerance = 1.110223024625157e-15;
  in.max_levels = 10;
  in.zero_at_limit_check = 0;
  return integrate_noncentral_tail(d, &in, noncentral_f_integrand);
}

}  // namespace

int noncentral_f(NoncentralFDist* d) {
  const double x = d->x, d1 = d->d1, d2 = d->d2, lambda = d->noncentrality;
  if (is_missing(x) || is_missing(d1) || is_missing(d2) || is_missing(lambda)) return 1;
  if (d1 <= kMinDf || d2 <= kMinDf || d1 > kInt32Max || d2 > kInt32Max || lambda < 0.0 || x < 0.0) return 1;
  if (x == 0.0) {
    // Stands for log 0. The density at zero is unbounded for d1 < 2 and zero for d1 > 2, given as
    // plus or minus kLargest.
    d->log_cdf = -kLargest;
    d->log_sf = 0.0;
    d->log_density = d1 < 2.0 ? kLargest : (d1 == 2.0 ? 0.0 : -kLargest);
    return 0;
  }
  if (!d->skip_moments) {
    d->mean = d->sd = missing_value();
    // The mean exists for d2 > 2 and the variance for d2 > 4; the margins keep the divisors off
    // zero. For d1 = 4, λ = 4, d2 = 10 the mean is 2.5 · 8/8 = 2.5 and sd is 2.28.
    if (d2 > 2.000000010536712) {
      d->mean = (d2 / d1) * (d1 + lambda) / (d2 - 2.0);
      if (d2 > 4.000000010536712) {
        double spread = ((d1 + 2.0 * lambda) * (d2 - 2.0) / ((d1 + lambda) * (d1 + lambda)) + 1.0) / (d2 - 4.0);
        d->sd = std::sqrt(2.0) * d->mean * std::sqrt(spread);
      }
    }
  }
  if (lambda == 0.0) {
    const double r = d2 / d1;
    double log_beta_density;
    if (beta_tails(x / (x + r), r / (x + r), d1 / 2.0, d2 / 2.0, d->tolerance, &d->log_cdf, &d->log_sf,
                   &log_beta_density) != 0)
      return 1;
    // Adds the log of dy/dx = r/(x + r)² to turn the beta density into one in x.
    d->log_density = log_beta_density + std::log(r / ((x + r) * (x + r)));
    return 0;
  }
  // Severo and Zelen's normal approximation decides which tail is computed directly.
  double g = pow_checked(x * d1 / (d1 + lambda), 0.3333333333333);
  double beta = 0.2222222222222222 / d2;
  double alpha = (d1 + 2.0 * lambda) * 0.222222222222222 / ((d1 + lambda) * (d1 + lambda));
  double z = ((1.0 - beta) * g - 1.0 + alpha) / std::sqrt(alpha + g * g * beta);
  // Must be set before integrate_tail, since the integrand picks its gamma tail by it and the
  // result is stored by it.
  d->lower_tail_small = z <= -2.0;
  if (lambda <= kSeriesLimit && sum_beta_series(d) == 0) return 0;
  return integrate_tail(d);
}

int noncentral_f_integrand(double s, void* user_data, double* value) {
  NoncentralFDist* d = static_cast<NoncentralFDist*>(user_data);
  LogScaleIntegral* in = d->integral;
  if (is_missing(s) || in == nullptr) return 1;
  in->zero_at_limit_check = 0;
  double root_gap = d->sqrt_noncentrality - std::sqrt(s);
  double log_kappa = d->half_bessel_order * (std::log(s) - d->log_noncentrality) - root_gap * root_gap / 2.0;
  double z = std::sqrt(d->noncentrality * s);
  double log_i;
  if (log_bessel_i_extended(z, d->bessel_order, &log_i) != 0) return 1;
  GammaDist g;
  g.request = kRequestDistribution;
  g.x = s * d->gamma_scale;
  g.shape = d->half_d2;
  g.tolerance = 1e-13;
  if (gamma_dist(&g) != 0) return 1;
  // For the lower tail, F <= x means that the denominator is at least s·d2/(x·d1), so its upper
  // gamma tail is the factor; for the upper tail it is the lower one.
  double v = (log_i - z) + log_kappa + (d->lower_tail_small ? g.log_sf : g.log_cdf);
  if (v > in->value_exponent) {
    if (std::fabs(v) > kInt32Max) return 1;
    // Truncation leaves e below 1: v = 12.3 gives exponent 12 and e = 0.3.
    in->value_exponent = static_cast<int>(std::trunc(v));
  }
  double e = v - in->value_exponent;
  *value = (e < kLogUnderflow ? 0.0 : exp_checked(e)) * 0.5;
  return 0;
}

int noncentral_f_log_density(double x, double d1, double d2, double lambda, double* result) {
  if (is_missing(x) || is_missing(d1) || is_missing(d2) || is_missing(lambda)) return 1;
  if (x < 0.0 || d1 <= 0.0 || d2 <= 0.0 || lambda < 0.0) return 1;
  const double e = x * d1 / d2;
  double y, jacobian;
  if (d2 <= d1) {
    y = 1.0 / (1.0 + (d2 / d1) / x);
    jacobian = -log_one_plus(e) - std::log(x + d2 / d1);
  } else {
    y = e / (1.0 + e);
    jacobian = std::log(d1 / d2) - 2.0 * log_one_plus(e);
  }
  const double a = d1 / 2.0, b = d2 / 2.0;
  if (lambda == 0.0) {
    double log_b;
    if (beta_log_density(y, a, b, &log_b) != 0) return 1;
    *result = is_missing(log_b) ? missing_value() : log_b + jacobian;
    return 0;
  }
  const double h = lambda / 2.0, g = y * h;
  const double l = (a - 1.0 + g) / 2.0;
  const double m = (a + b) * g - a + l * l;
  const double index = m > 0.0 ? std::fmax(0.0, std::trunc(std::sqrt(m) - l)) : 0.0;
  double log_p, log_b;
  // The gamma density of shape index + 1 at h equals the Poisson weight h^k e^-h/k!. Together the
  // two logs give the central term, and the other terms are summed relative to it.
  if (gamma_log_density(h, index + 1.0, &log_p) != 0 || beta_log_density(y, a + index, b, &log_b) != 0) return 1;
  if (is_missing(log_b)) {
    *result = missing_value();
    return 0;
  }
  double sum = 0.0, term = 1.0;
  int terms = 0;
  for (double j = index; j > 0.0; j -= 1.0) {
    // Ratio of term j - 1 to term j, the reciprocal of the one in the upward loop. With a = 2, b =
    // 4, g = 1.5, j = 1 it is 2/9, against 4.5 going up.
    term *= (a - 1.0 + j) * j / ((a + b - 1.0 + j) * g);
    if (sum * kRoundoff > term) break;
    sum += term;
    if (++terms > 1001) return 1;
  }
  // Restarts from the central term while sum keeps the downward part. The central term's own 1 is
  // not in sum; log_one_plus adds it at the end. The limit on terms covers both loops together.
  term = 1.0;
  for (double j = index + 1.0;; j += 1.0) {
    term *= (g / j) * (a + b - 1.0 + j) / (a - 1.0 + j);
    if (!(term > kRoundoff * sum)) break;
    sum += term;
    if (++terms > 1001) return 1;
  }
  *result = log_p + log_b + jacobian + log_one_plus(sum);
  return 0;
}

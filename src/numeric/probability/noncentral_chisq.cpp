// Noncentral chi-square: a Poisson(λ/2) mixture of gamma distribution functions summed
// outward from a central index for λ <= 500 (or when the sum does not settle), otherwise
// the trapezoidal quadrature of the density over the smaller tail. Quantiles by the
// generic search (upper tail) or an expansion and logit secant from Patnaik's start.
#include "numeric/probability/noncentral_chisq.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/bessel_i.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/gamma.h"
#include "numeric/probability/inference_probability.h"
#include "numeric/probability/log_grid_integral.h"
#include "numeric/probability/noncentral_tail.h"
#include "numeric/probability/poisson_mixture.h"
#include "numeric/probability/probability_constants.h"
#include "numeric/probability/quantile_search.h"

namespace {

// Work passes through a NoncentralChisqDist record: noncentral_chisq checks the request, raises
// too small a tolerance, then goes to a quantile routine or to the distribution step and the
// density. The distribution step tries the central shortcut, the series and the quadrature in that
// order, and writes the log tails into the record. Both quantile routines repeat that step at
// trial points, so the searched record's x and log tails change as the search runs. The
// quadrature's integrand reads fields that integrate_density fills first, so it cannot run on a
// fresh record.
constexpr double kSeriesLimit = 500.0;
// Largest p that lower_quantile accepts. It keeps 1 - p well away from zero, so the logit stays
// below about 18.4.
constexpr double kMaxLogitProbability = 0.9999999894632878;
constexpr double kMaxDf = 2147483647.0;

// Central distribution functions through the gamma distribution at x/2, shape df/2.
int evaluate_central(NoncentralChisqDist* d, double x, double df) {
  GammaDist g;
  g.request = kRequestDistribution;
  g.x = x / 2.0;
  g.shape = df / 2.0;
  g.tolerance = d->tolerance;
  if (gamma_dist(&g) != 0) return 1;
  d->log_cdf = g.log_cdf;
  d->log_sf = g.log_sf;
  // The density in x is half the gamma density in x/2, hence the subtracted log 2.
  d->log_density = g.log_density - kLogTwo;
  return 0;
}

// Needs lower_tail_small already set by noncentral_chisq_cdf, and λ > 0 because the integrand
// divides by it.
int integrate_density(NoncentralChisqDist* d) {
  const double x = d->x, lambda = d->noncentrality;
  d->bessel_order = (d->df - 2.0) / 2.0;
  d->half_bessel_order = d->bessel_order / 2.0;
  d->sqrt_noncentrality = std::sqrt(lambda);
  LogScaleIntegral in;
  if (d->lower_tail_small) {
    in.kind = 3;
    in.lower = 0.0;
    in.upper = x;
    // The lower tail is flagged only when x is below the mean df + λ, so the start is placed just
    // inside the upper limit x.
    in.start = 0.999 * x;
  } else {
    in.kind = 2;
    in.lower = x;
    // Starts strictly above the lower limit, and at λ if that is further out: x = 10 with λ = 600
    // starts at 600, x = 700 at 701.
    in.start = std::fmax(1.0 + x, lambda);
  }
  in.step = 1.0;
  in.tolerance = d->tolerance;
  in.max_levels = 10;
  in.zero_at_limit_check = 1;
  return integrate_noncentral_tail(d, &in, noncentral_chisq_integrand);
}

// Central χ² quantile of df for lower-tail p by the gamma distribution (Patnaik's start).
bool central_quantile(double p, double df, double* x) {
  GammaDist g;
  g.request = kRequestLowerQuantile;
  g.p = p;
  g.shape = df / 2.0;
  // The negated test also rejects NaN. A zero must not pass, because lower_quantile takes the
  // logarithm of its start.
  if (gamma_dist(&g) != 0 || !(g.x > 0.0)) return false;
  *x = 2.0 * g.x;
  return true;
}

int upper_quantile(NoncentralChisqDist* d) {
  if (is_missing(d->q) || !(d->q > 0.0 && d->q < 1.0) || !(d->df > 0.0)) {
    d->x = missing_value();
    return 1;
  }
  NoncentralChisqDist central;
  NoncentralChisqDist* target = d;
  QuantileSearch search;
  search.probability_form = 2;
  search.interpolation = 2;
  search.tolerance = kSearchTolerance;
  search.scale_tolerance = 1e-13;
  search.minimum_start = 0.0;
  search.trial_callback = noncentral_chisq_trial;
  // The local record keeps noncentrality 0, so its trials go through evaluate_central. Only x is
  // copied back to d from this search.
  if (d->noncentrality == 0.0) {
    central.df = d->df;
    central.tolerance = d->tolerance;
    central.q = d->q;
    target = &central;
    search.start_callback = chisq_quantile_start;
  } else {
    search.start_callback = noncentral_chisq_quantile_start;
  }
  // The slot enters the search holding log(q), and each successful trial writes its own log_sf to
  // the same place.
  target->log_sf = std::log(d->q);
  search.probability_slot = &target->log_sf;
  search.distribution = target;
  int status = find_quantile(&search);
  d->x = status == 0 ? search.x_trial : missing_value();
  return status;
}

// Solves log_cdf - log_sf = log(p/(1 - p)) for x: steps by fixed factors until the root is
// bracketed, then secant steps. Each trial stores its x in the record, so on success d->x is
// already the last point evaluated.
int lower_quantile(NoncentralChisqDist* d) {
  const double p = d->p, df = d->df, lambda = d->noncentrality;
  if (is_missing(p) || !(df > 1e-8 && df <= kMaxDf) || lambda < 0.0 || p <= 0.0 || p > kMaxLogitProbability)
    return 1;
  const double log_p = std::log(p);
  const double kappa = std::log(p / (1.0 - p));
  // Scale of the central chi-square with the same mean and variance. For df = 4, λ = 4 it is 1.5
  // with 8/1.5 = 5.33 degrees of freedom: mean 1.5 · 5.33 = 8 and variance 2 · 2.25 · 5.33 = 24,
  // as for the noncentral one.
  const double gamma = lambda / (df + lambda) + 1.0;
  double start;
  double central;
  if (p < 1.0 && central_quantile(p, (df + lambda) / gamma, &central)) {
    start = gamma * central;
  } else {
    start = std::fabs(1.0 - 0.222222222222222 * gamma + std::sqrt(2.0 * gamma) * quantile_normal(p));
  }
  d->factor_up = 1.5;
  d->factor_down = 0.7;
  auto logit_at = [d](double x, double* logit) {
    d->x = x;
    if (noncentral_chisq_cdf(d) != 0) return false;
    *logit = d->log_cdf - d->log_sf;
    return true;
  };
  // Relative to the target logit. At p = 0.5 the target is 0 and this strict test cannot pass, so
  // the step test in the secant loop has to end the search.
  auto converged = [kappa](double logit) { return std::fabs(kappa - logit) < std::fabs(kappa) * kSearchTolerance; };
  double x = start, logit;
  if (!logit_at(x, &logit)) return 1;
  if (converged(logit)) return 0;
  double x_prev = x, logit_prev = logit;
  // Shrinks x while the probability is too high, such as 10, 7, 4.9. The point before stays in
  // x_prev, so the two points straddle the root once the loop ends below it.
  for (int step = 0; step < 50 && d->log_cdf > log_p; ++step) {
    x_prev = x;
    logit_prev = logit;
    x *= d->factor_down;
    if (!logit_at(x, &logit)) return 1;
    if (converged(logit)) return 0;
  }
  for (int step = 0; step < 50 && d->log_cdf < log_p; ++step) {
    x_prev = x;
    logit_prev = logit;
    x *= d->factor_up;
    if (!logit_at(x, &logit)) return 1;
    if (converged(logit)) return 0;
  }
  for (int step = 0; step < 70; ++step) {
    // Equal logits would divide by zero in the secant formula; the search then ends as a failure.
    if (logit == logit_prev) break;
    // Secant step on log x, so x cannot turn negative. With x_prev = 4, x = 8, logits -1 and 1 and
    // target 0, the new x is 8 · 2^(-1/2) = 5.66.
    double x_new = exp_checked(std::log(x) + (std::log(x) - std::log(x_prev)) * (kappa - logit) / (logit - logit_prev));
    // x_floor, set by noncentral_chisq, keeps this relative test meaningful when x is close to
    // zero.
    bool small_step = std::fabs(x - x_new) < std::fmax(std::fabs(x_new), d->x_floor) * kSearchTolerance;
    x_prev = x;
    logit_prev = logit;
    x = x_new;
    if (!logit_at(x, &logit)) return 1;
    if (converged(logit) || small_step) return 0;
  }
  d->x = x;
  return 1;
}

}  // namespace

// Takes the gamma distribution of shape b + k as an anchor and adds the Poisson-weighted
// differences of its neighbours. Any non-zero return sends noncentral_chisq_cdf to the quadrature.
int noncentral_chisq_series(NoncentralChisqDist* d) {
  const double x = d->x, df = d->df, lambda = d->noncentrality;
  if (!(x >= 0.0) || !(df > 0.0) || !(lambda >= 0.0)) return 1;
  const double a = x / 2.0, b = df / 2.0, h = lambda / 2.0;
  double index = 0.0;
  if (lambda > 0.0) {
    double e = b + h;
    double f = pow_checked(a / e, 0.333333);
    double g = (1.0 + h / e) * 0.11111111111 / e;
    double ep = (h / e) * (-1.2) * (f - 1.0 + g) / std::sqrt(g);
    // The cap at 1 limits how far a small x can pull the index below h: for h = 100 the
    // denominator is at most 1.05, so a capped index is 95. A non-positive denominator gives index
    // 0.
    double denominator = 1.0 + (0.5 / std::sqrt(h)) * std::fmin(1.0, ep);
    index = denominator > 0.0 ? std::trunc(h / denominator) : 0.0;
    if (!(index >= 0.0)) index = 0.0;
    if (index > kInt32Max) return 1;
  }
  const long k = static_cast<long>(index);
  GammaDist g;
  g.request = kRequestDistribution;
  g.x = a;
  g.shape = b + index;
  g.tolerance = d->tolerance;
  if (gamma_dist(&g) != 0) return 1;
  // With λ = 0 the index is 0 and the anchor is the whole answer. It must return here, before
  // log(h) is taken of zero.
  if (lambda == 0.0) {
    d->log_cdf = g.log_cdf;
    d->log_sf = g.log_sf;
    d->log_density = g.log_density - kLogTwo;
    return 0;
  }
  // Anchor T_k = a^(b+k) e^-a / Γ(b + k + 1) = f_{b+k}(a) a/(b + k), carried as e^(f - l) e^l.
  double f = std::log(a / (b + index)) + g.log_density;
  if (!(std::fabs(f) < kInt32Max)) return 1;
  // Splits off the whole part so that the exponential stays representable: f = -812.4 gives l =
  // -812 and exp(-0.4) = 0.67, where exp(f) itself would underflow.
  double l = std::trunc(f);
  double log_weight = index * std::log(h) - h - log_gamma(index + 1.0);
  if ((f - l) + log_weight <= kLogUnderflow) return 1;
  // Ratios of neighbouring terms, T_j/T_(j+1) going down and T_i/T_(i-1) going up; they must stay
  // reciprocal. With a = 3, b = 2, up(2) = 3/4 and down(1) = 4/3.
  auto down = [a, b](long j) { return (b + j + 1.0) / a; };
  auto up = [a, b](long i) { return a / (b + i); };
  MixtureSum s;
  if (!sum_poisson_mixture(k, h, exp_checked(f - l), exp_checked(log_weight), d->tolerance, l, down, up, &s))
    return -1;
  double sign = s.value > 0.0 ? 1.0 : -1.0;
  double log_correction = s.value == 0.0 ? kLogZero : s.log_scale + std::log(std::fabs(s.value));
  // Cancellation against the anchor can leave too few digits for a small tail: report the
  // sum as unsettled so that the quadrature computes that tail directly.
  double log_cdf, log_sf;
  // The sign flips for the upper tail because the tails add up to one: what the lower gains the
  // upper loses. The record is written only after both succeed.
  if (!combine_with_anchor(g.log_cdf, log_correction, sign, &log_cdf) ||
      !combine_with_anchor(g.log_sf, log_correction, -sign, &log_sf))
    return -1;
  d->log_cdf = log_cdf;
  d->log_sf = log_sf;
  return 0;
}

int noncentral_chisq_cdf(NoncentralChisqDist* d) {
  const double x = d->x, df = d->df, lambda = d->noncentrality;
  if (is_missing(x) || is_missing(df) || is_missing(lambda) || x <= 0.0 || df < 1e-8 || lambda < 0.0) return 1;
  d->tolerance = std::fmax(d->tolerance, kHalfEpsilon);
  // Stored once per record. A record reused with another df or λ keeps the old mean and sd unless
  // moments_set is cleared.
  if (!d->moments_set) {
    d->moments_set = 1;
    d->mean = df + lambda;
    d->sd = std::sqrt(2.0) * std::sqrt(df + 2.0 * lambda);
  }
  if (lambda == 0.0) return evaluate_central(d, x, df);
  double m = df + lambda;
  double phi = (lambda / m + 1.0) * 0.2222222222222222 / m;
  // A rough normal score. For df = 4, λ = 12, x = 4 it is (0.5 - 1 + 0.024)/0.156 = -3.05, so the
  // lower tail is integrated; at x = 16 it is positive and the upper tail is used.
  d->lower_tail_small = (std::sqrt(x / m) - 1.0 + phi) / std::sqrt(phi) <= -2.0;
  if (lambda <= kSeriesLimit && noncentral_chisq_series(d) == 0) return 0;
  return integrate_density(d);
}

int noncentral_chisq_integrand(double s, void* user_data, double* value) {
  NoncentralChisqDist* d = static_cast<NoncentralChisqDist*>(user_data);
  if (is_missing(s) || d->integral == nullptr) return 1;
  const double lambda = d->noncentrality;
  double z = std::sqrt(lambda * s);
  double log_i;
  if (log_bessel_i_extended(z, d->bessel_order, &log_i) != 0) return 1;
  double root_gap = d->sqrt_noncentrality - std::sqrt(s);
  // Uses -(s + λ)/2 = -z - (√λ - √s)²/2, which avoids subtracting two huge numbers at the end. For
  // λ = 900, s = 400 both sides are -650.
  double v = log_i - z + d->half_bessel_order * std::log(s / lambda) - root_gap * root_gap / 2.0;
  LogScaleIntegral* in = d->integral;
  // Raises the shared exponent above v, so the scaled value cannot overflow: v = 12.3 sets it to
  // 13 and e to -0.7. Values returned earlier belong to the older exponent.
  if (v > in->value_exponent) {
    if (std::fabs(v) > 2147483646.0) return 1;
    in->value_exponent = static_cast<int>(std::trunc(v)) + 1;
  }
  double e = v - in->value_exponent;
  *value = (e < kLogUnderflow ? 0.0 : exp_checked(e)) * 0.5;
  return 0;
}

int noncentral_chisq_trial(QuantileSearch* search) {
  NoncentralChisqDist* d = static_cast<NoncentralChisqDist*>(search->distribution);
  d->x = search->x_trial;
  return noncentral_chisq_cdf(d);
}

int chisq_quantile_start(QuantileSearch* search) {
  NoncentralChisqDist* d = static_cast<NoncentralChisqDist*>(search->distribution);
  const double df = d->df;
  double z = quantile_normal(d->q);
  double eps = 0.2222222222222222 / df;
  // Wilson and Hilferty's cube approximation; z is subtracted because q is an upper tail. For df =
  // 10, q = 0.05, z = -1.645 gives w = 1.223 and a start of 18.29.
  double w = 1.0 - eps - z * std::sqrt(eps);
  double start = w > 1e-8 ? df * w * w * w : 0.0;
  if (!(start > 0.0)) start = exp_checked(std::log(d->q) / (df / 2.0));
  if (!(start > 0.0)) start = df;
  search->start = start;
  d->factor_up = 1.5;
  d->factor_down = 0.7;
  // Below half a degree of freedom the quantiles spread over many orders of magnitude, so the
  // search takes wider steps.
  search->factor_up = df >= 0.5 ? 1.5 : 5.0;
  search->factor_down = df >= 0.5 ? 0.7 : 0.2;
  return 0;
}

int noncentral_chisq_quantile_start(QuantileSearch* search) {
  NoncentralChisqDist* d = static_cast<NoncentralChisqDist*>(search->distribution);
  const double df = d->df, lambda = d->noncentrality;
  const double gamma = lambda / (df + lambda) + 1.0;
  // This inner record has noncentrality 0, so the nested search uses the central path and does not
  // come back to this start. Its quantile is multiplied by gamma to return to the noncentral
  // scale.
  NoncentralChisqDist central;
  central.df = (df + lambda) / gamma;
  central.tolerance = d->tolerance;
  central.q = d->q;
  central.log_sf = std::log(d->q);
  QuantileSearch inner;
  inner.probability_form = 2;
  inner.interpolation = 2;
  inner.tolerance = kSearchTolerance;
  inner.scale_tolerance = 1e-13;
  inner.probability_slot = &central.log_sf;
  inner.distribution = &central;
  inner.start_callback = chisq_quantile_start;
  inner.trial_callback = noncentral_chisq_trial;
  if (find_quantile(&inner) == 0) {
    search->start = gamma * inner.x_trial;
  } else {
    search->start = std::fabs(1.0 - 0.222222222222222 * gamma + quantile_normal(d->q) * std::sqrt(2.0 * gamma));
  }
  d->factor_up = search->factor_up = 1.5;
  d->factor_down = search->factor_down = 0.7;
  return 0;
}

int noncentral_chisq(NoncentralChisqDist* d) {
  const DistRequestMask request = d->request;
  if (request == 0 || request > kRequestAll || is_missing(d->tolerance)) return 1;
  d->tolerance = std::fmax(d->tolerance, kFourEpsilon);
  // Must follow the line above, since it divides by the raised tolerance.
  d->x_floor = std::fmax(d->x_floor, kSmallestNormal / d->tolerance);
  int status;
  // An upper quantile request wins over a lower one, and either leaves out the distribution and
  // density requests. Those two can be served together in one call.
  if (request & kRequestUpperQuantile) {
    status = upper_quantile(d);
  } else if (request & kRequestLowerQuantile) {
    status = lower_quantile(d);
  } else {
    status = 0;
    if (request & kRequestDistribution) status = noncentral_chisq_cdf(d);
    if (status == 0 && (request & kRequestDensity)) {
      const double x = d->x, lambda = d->noncentrality;
      if (is_missing(x) || !(x > 0.0) || !(d->df > 0.0) || lambda < 0.0) {
        status = 1;
      } else if (lambda == 0.0) {
        double log_density;
        if (gamma_log_density(x / 2.0, d->df / 2.0, &log_density) != 0) status = 1;
        else d->log_density = log_density - kLogTwo;
      } else {
        // Same formula as the integrand, with its terms worked out locally because
        // integrate_density may not have run for this record.
        double z = std::sqrt(x * lambda), nu = d->df / 2.0 - 1.0, log_i;
        if (log_bessel_i_extended(z, nu, &log_i) != 0) {
          status = 1;
        } else {
          double gap = std::sqrt(lambda) - std::sqrt(x);
          d->log_density = log_i - kLogTwo - z + 0.5 * nu * std::log(x / lambda) - gap * gap / 2.0;
        }
      }
    }
  }
  d->request = request;
  return status;
}

// Incomplete gamma ratios: the lower series and Legendre's continued fraction for Q
// (forward recurrences, renormalized by powers of two), a continued fraction for P and a
// Wilson-Hilferty normal approximation for shapes of 1e9 and more, the asymptotic series
// far in the upper tail, and quadrature as the last resort. Shapes below 1 are computed
// at a + 1 and brought back with the closed-form difference x^a e^-x / Γ(a + 1).
#include "numeric/probability/gamma.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/inference_probability.h"
#include "numeric/probability/log_grid_integral.h"
#include "numeric/probability/normal.h"
#include "numeric/probability/probability_constants.h"
#include "numeric/probability/quantile_search.h"

namespace {

constexpr double kLargeShape = 1e9;
constexpr int kSeriesTerms = 2000;
constexpr int kFractionSteps = 1000;
constexpr double kMaxLogitProbability = 0.9999999894632878;

// The shifted shape and the tail that is computed directly at x.
struct GammaSetup {
  double shape;     // a' (a + 1 for a below 1)
  bool small;       // a < 1 was shifted
  bool lower;       // the lower tail is computed directly
  double log_f;     // log density of shape a' at x
};

double shared_log_density(double x, double a) {
  // Near a large shape the terms of this plain form are big and nearly cancel, so it is kept for
  // shapes below 10 or x more than 30% away from a.
  if (a < 10.0 || std::fabs(x / a - 1.0) > 0.3) return (a - 1.0) * std::log(x) - x - log_gamma(a);
  // The large terms first, each from the exact difference x - a: for large shapes
  // (a - 1)·log(x/a) would magnify the rounding of x/a by a, and a - 0.919 that of a.
  return ((a - x) + (a - 1.0) * log_one_plus((x - a) / a)) - kLogSqrtTwoPi - 0.5 * std::log(a) - stirling_term(a);
}

// Up to the shifted shape the lower tail is computed directly, beyond it the upper one; the other
// tail follows as the complement. For a = 0.5 the shape is 1.5, so x = 1.2 still goes to the lower
// tail.
GammaSetup set_up(double x, double a) {
  GammaSetup s;
  s.small = a < 1.0;
  s.shape = s.small ? a + 1.0 : a;
  s.lower = x <= s.shape || x <= 1.0;
  s.log_f = shared_log_density(x, s.shape);
  return s;
}

// For a = 1e9 the half-width is about 22136 + 2e7, over 600 standard deviations, so a point
// outside the window is far out in a tail.
bool in_normal_window(double x, double a) {
  return a >= kLargeShape && std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a;
}

// The cube root of x / a is nearly normal with mean 1 - 1/(9a) and variance 1/(9a); this is its
// standardized value.
double wilson_hilferty(double x, double a) {
  return (std::cbrt(x / a) - 1.0 + 1.0 / (9.0 * a)) * std::sqrt(9.0 * a);
}

// x Σ x^k / (a (a+1) ... (a+k)); false when max_terms are not enough.
bool sum_lower_series(double x, double a, double eps, int max_terms, double* value) {
  // The value times the density gives P. For x <= a the ratio x / (a + k) is below 1, so the terms
  // shrink from the start. With a = 1 and x = 1 the sum tends to e - 1 = 1.718, and times e^-1
  // that is 0.632.
  double term = 1.0 / a;
  double sum = term;
  for (int k = 1; k < max_terms; ++k) {
    term *= x / (a + k);
    sum += term;
    if (term / sum <= eps) {
      *value = x * sum;
      return true;
    }
  }
  *value = x * sum;
  return false;
}

// Forward evaluation of a continued fraction with coefficients from next_coefficient(i);
// renormalizes when the numerator leaves [1.49e-154, 1.34e154].
template <typename Coefficient>
bool run_fraction(double a_prev, double a_cur, double b_prev, double b_cur, int first, double eps,
                  Coefficient next_coefficient, double* value) {
  // The a values are numerators and the b values denominators of successive convergents; a new
  // pair is the current one plus c times the one before.
  double w = a_cur / b_cur;
  double w_prev = w + 1.0;
  for (int i = first; i < first + kFractionSteps; ++i) {
    double c = next_coefficient(i);
    double a_next = a_cur + c * a_prev;
    double b_next = b_cur + c * b_prev;
    a_prev = a_cur;
    a_cur = a_next;
    b_prev = b_cur;
    b_cur = b_next;
    double magnitude = std::fabs(a_cur);
    // All four values take the same power of two, so their ratios and the later steps are
    // unaffected. A zero numerator is left out because it has no binary exponent to scale by.
    if (magnitude != 0.0 && (magnitude < 1.491668147e-154 || magnitude > kHuge)) {
      int e;
      split_binary_exponent(a_cur, &e);
      a_cur = scale_binary_exponent(a_cur, -e);
      a_prev = scale_binary_exponent(a_prev, -e);
      b_cur = scale_binary_exponent(b_cur, -e);
      b_prev = scale_binary_exponent(b_prev, -e);
    }
    w_prev = w;
    w = a_cur / b_cur;
    if (eps * std::fabs(w) > std::fabs(w - w_prev)) {
      *value = w;
      return true;
    }
  }
  *value = w;
  return false;
}

// Q = f w with w = 1/(1 + c1/(1 + c2/(1 + ...))), c_{2k+1} = (k+1-a)/x, c_{2k+2} = (k+1)/x.
bool upper_fraction(double x, double a, double eps, double* value) {
  // For a whole a the coefficient at n = 2a - 1 is zero and the fraction ends there. With a = 2
  // and x = 4 the coefficients are -0.25, 0.25, 0, the convergents 1.333, 1.25, 1.25, and Q =
  // 4e^-4 * 1.25 = 0.0916.
  auto c = [x, a](int n) {
    int k = (n - 1) / 2;
    return n % 2 == 1 ? (k + 1 - a) / x : (k + 1) / x;
  };
  return run_fraction(0.0, 1.0, 1.0, 1.0, 1, eps, c, value);
}

// P = f w by the continued fraction for the lower tail (for very large shapes).
bool lower_fraction(double x, double a, double eps, double* value) {
  // The run starts from the convergents x / a and (x / a) / (1 - x / (a + 1)), which is why the
  // coefficients begin at i = 2.
  auto c = [x, a](int i) {
    double m = a + i;
    int k = i / 2;
    return i % 2 == 0 ? k * x / ((m - 1.0) * m) : -(a + k) * x / ((m - 1.0) * m);
  };
  return run_fraction(x / a, x / a, 1.0, 1.0 - x / (a + 1.0), 2, eps, c, value);
}

// Log of the directly computed tail from its series or fraction value (small shapes brought back).
bool direct_tail_log(const GammaSetup& s, double value, double* log_tail) {
  if (!s.small) {
    if (!(value > 0.0)) return false;
    *log_tail = s.log_f + std::log(value);
    return true;
  }
  // The density of shape a + 1 is also the gap between the two shapes: P(a) = P(a + 1) + f and
  // Q(a) = Q(a + 1) - f. Hence the factor becomes 1 + value for the lower tail and value - 1 for
  // the upper.
  if (s.lower) {
    *log_tail = s.log_f + log_one_plus(value);
    return true;
  }
  // At or below 1 the difference would not be positive and would have no logarithm.
  if (!(value > 1.0)) return false;
  *log_tail = s.log_f + std::log(value - 1.0);
  return true;
}

double complement_log(double log_tail) {
  // A tail that rounds to 1 leaves a complement of zero, for which kLogZero stands in.
  double e = -exp_checked(log_tail);
  return e == -1.0 ? kLogZero : log_one_plus(e);
}

int quadrature_integrand_exponent(LogScaleIntegral* in, double log_value, double* value) {
  // The shared exponent grows to follow the largest log seen, and values are returned relative to
  // it. A log of 5.7 above the current exponent sets it to 5 and returns e^0.7 = 2.01. The range
  // is checked before the cast to int.
  if (log_value > in->value_exponent) {
    if (std::fabs(log_value) > kInt32Max) return 1;
    in->value_exponent = static_cast<int>(std::trunc(log_value));
  }
  double e = log_value - in->value_exponent;
  *value = e < kLogUnderflow ? 0.0 : exp_checked(e);
  return 0;
}

// Request 1 at the record's x (shared by gamma_dist and the quantile trials).
int evaluate_distribution(GammaDist* d) {
  const double x = d->x, a = d->shape;
  if (is_missing(x) || x < 0.0 || a <= 1e-9) return 1;
  if (x == 0.0) {
    d->log_cdf = -kLargest;
    d->log_sf = 0.0;
    d->log_density = a > 1.0 ? -kLargest : (a < 1.0 ? kLargest : 0.0);
    return 0;
  }
  d->tolerance = std::fmax(d->tolerance, kHalfEpsilon);
  bool done = false;
  // Far above the shape, Q is the density times 1 + (a-1)/x + (a-1)(a-2)/x^2 + ... The leading 1
  // is left out of sum so that log_one_plus can add it without losing small digits.
  if (x / a >= 100.0 && a >= 0.5) {
    double sum = 0.0, term = 1.0;
    int k = 1;
    for (; k <= 100; ++k) {
      term *= -(k - a) / x;
      sum += term;
      if (std::fabs(term) <= 1e-12 * std::fabs(sum)) break;
    }
    // The series counts just when it stopped early; otherwise the general methods below take over.
    if (k < 99) {
      double log_front = (a - 1.0) * std::log(x) - log_gamma(a) - x;
      d->log_sf = sum == -1.0 ? kLogZero : log_front + log_one_plus(sum);
      d->log_cdf = complement_log(d->log_sf);
      d->log_density = log_front;
      d->method = GammaMethod::kAsymptotic;
      done = true;
    }
  }
  // The quadrature runs only if gamma_log_cdf fails, and the call fails only if both do.
  if (!done && gamma_log_cdf(d) != 0 && gamma_cdf_quadrature(d) != 0) return 1;
  if (d->log_cdf > 0.0 || d->log_sf > 0.0) return 1;
  return 0;
}

int lower_quantile(GammaDist* d) {
  const double a = d->shape, p = d->p;
  if (a <= 1e-9 || is_missing(p) || p <= 0.0 || p > kMaxLogitProbability) return 1;
  const double log_p = std::log(p);
  const double kappa = std::log(p / (1.0 - p));
  double z = quantile_normal(p);
  double x = std::fmax(1.0, a + z * std::sqrt(a));
  // The factors set how fast the bracketing walks move. For a = 0.5 and x = 1, 1 / 0.5 + 1 = 3
  // gives factors 3 and 1/3; for a = 100 and x = 100 the lower bound 1.5 applies and the walk down
  // uses 1/1.5.
  d->factor_up = std::fmin(3.0, std::fmax(1.5, 1.0 / (a * x) + 1.0));
  d->factor_down = std::fmin(0.9, 1.0 / d->factor_up);
  auto logit_at = [d](double point, double* logit) {
    d->x = point;
    if (evaluate_distribution(d) != 0) return false;
    *logit = d->log_cdf - d->log_sf;
    return true;
  };
  double x_prev = x, k_prev, k_cur;
  if (!logit_at(x, &k_cur)) return 1;
  k_prev = k_cur;
  // Moves down until the cdf is no longer above p. If that overshoots, the upward loop returns to
  // about the previous point, as the factors are reciprocal, so the last two points still lie
  // around the root.
  for (int step = 0; step < 50 && d->log_cdf > log_p; ++step) {
    x_prev = x;
    k_prev = k_cur;
    x *= d->factor_down;
    if (!logit_at(x, &k_cur)) return 1;
  }
  for (int step = 0; step < 50 && d->log_cdf < log_p; ++step) {
    x_prev = x;
    k_prev = k_cur;
    x *= d->factor_up;
    if (!logit_at(x, &k_cur)) return 1;
  }
  for (int step = 0; step < 70; ++step) {
    // Logits this close would leave the secant below with nothing to divide by.
    if (std::fabs(k_cur - k_prev) <= std::fmax(2.0, std::fabs(kappa - k_cur)) * kSmallestNormal) break;
    // Secant step for the logit as a function of log x, which also keeps the new x from going
    // negative.
    double log_new = std::log(x) + (std::log(x) - std::log(x_prev)) * (kappa - k_cur) / (k_cur - k_prev);
    double x_new = exp_checked(log_new);
    if (x_new < kSmallestNormal) return 1;
    // x_floor keeps the relative test from demanding ever smaller steps when x is close to 0.
    bool small_step = std::fabs(x_new - x) < std::fmax(std::fabs(x_new), d->x_floor) * kSearchTolerance;
    x_prev = x;
    k_prev = k_cur;
    x = x_new;
    if (small_step) break;
    if (!logit_at(x, &k_cur)) return 1;
  }
  d->x = x;
  return 0;
}

int upper_quantile(GammaDist* d) {
  if (is_missing(d->q) || d->q <= 0.0 || d->q >= 1.0) {
    d->x = missing_value();
    return 1;
  }
  QuantileSearch search;
  search.probability_form = 2;
  search.interpolation = 2;
  search.tolerance = kSearchTolerance;
  search.scale_tolerance = 1e-13;
  // The target goes into log_sf, the field the search is pointed at; evaluate_distribution later
  // overwrites the same field with the log sf of the trial.
  d->log_sf = std::log(d->q);
  search.probability_slot = &d->log_sf;
  search.minimum_start = 0.0;
  search.distribution = d;
  search.start_callback = gamma_quantile_start;
  search.trial_callback = gamma_quantile_trial;
  int status = find_quantile(&search);
  d->x = status == 0 ? search.x_trial : missing_value();
  return status;
}

}  // namespace

int gamma_log_density(double x, double a, double* result) {
  if (is_missing(x) || is_missing(a) || x < 0.0 || a <= 0.0) return 1;
  // At 0 the density is 1 for a = 1; any other shape stores the missing value, yet the call still
  // returns 0.
  if (x == 0.0) {
    *result = a == 1.0 ? 0.0 : missing_value();
    return 0;
  }
  *result = shared_log_density(x, a);
  return 0;
}

int incomplete_gamma(double x, double a, double* lower, double* upper, double* density) {
  auto fail = [&]() {
    *lower = *upper = -2.0;
    *density = 0.0;
    return 1;
  };
  if (is_missing(x) || is_missing(a) || a < 0.0 || x < 0.0) return fail();
  if (a == 0.0) {
    *lower = 1.0;
    *upper = 0.0;
    *density = 0.0;
    return 0;
  }
  if (x == 0.0) {
    *lower = 0.0;
    *upper = 1.0;
    *density = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  const double eps = kHalfEpsilon;
  GammaSetup s = set_up(x, a);
  // The density of shape a is the one of shape a + 1 times a / x.
  double log_density = s.log_f + (s.small ? std::log(a / x) : 0.0);
  *density = log_density < -kLogOverflow ? 0.0 : (log_density > kLogOverflow ? kLargest : exp_checked(log_density));
  if (in_normal_window(x, s.shape)) {
    double r = x / s.shape;
    if (r < 0.001 || r > 1000.0) {
      *lower = r < 0.001 ? 0.0 : 1.0;
      *upper = 1.0 - *lower;
      return 0;
    }
    double u = wilson_hilferty(x, s.shape);
    double v = u * u;
    double root = std::sqrt(9.0 * s.shape);
    // A correction to the normal cdf, added to the lower tail or taken from the upper one.
    double delta = 0.3989422804014327 * exp_checked(-v / 2.0) *
                   ((v / 3.0 - 1.0) * u / 4.0 - (7.0 - v * (4.0 + v)) / (15.0 * root)) / (9.0 * s.shape);
    // The tail on the far side of the centre is computed and clamped, and the other is its
    // complement, so the two sum to 1.
    if (u > 0.0) {
      *upper = std::fmin(1.0, std::fmax(0.0, normal_cdf(-u) - delta));
      *lower = 1.0 - *upper;
    } else {
      *lower = std::fmin(1.0, std::fmax(0.0, normal_cdf(u) + delta));
      *upper = 1.0 - *lower;
    }
    return 0;
  }
  double value;
  bool ok;
  if (s.lower) {
    ok = s.shape >= kLargeShape ? lower_fraction(x, s.shape, eps, &value)
                                : sum_lower_series(x, s.shape, eps, kSeriesTerms, &value);
  } else {
    ok = upper_fraction(x, s.shape, eps, &value);
  }
  if (!ok) return fail();
  // Brings a shape below 1 back from a + 1. For a = 0.5 and x = 0.25 the series gives 0.1846,
  // raised to 1.1846; times the density 0.4394 of shape 1.5 that is P = 0.5205.
  if (s.small) value += s.lower ? 1.0 : -1.0;
  double tail = value > 0.0 ? exp_checked(s.log_f + std::log(value)) : 0.0;
  tail = std::fmin(1.0, std::fmax(0.0, tail));
  *lower = s.lower ? tail : 1.0 - tail;
  *upper = s.lower ? 1.0 - tail : tail;
  return 0;
}

int gamma_log_cdf(GammaDist* d) {
  // Uses the tolerance as it stands, so callers must raise it to a usable level first, as
  // evaluate_distribution does.
  const double x = d->x, a = d->shape, eps = d->tolerance;
  if (is_missing(x) || is_missing(a) || !(x > 0.0) || !(a > 0.0)) return 1;
  GammaSetup s = set_up(x, a);
  d->log_density = s.log_f + (s.small ? std::log(a / x) : 0.0);
  if (in_normal_window(x, s.shape)) {
    double z = wilson_hilferty(x, s.shape), log_phi;
    d->method = GammaMethod::kNormal;
    return log_normal_tails(z, &d->log_cdf, &d->log_sf, &log_phi) == 0 ? 0 : 1;
  }
  double value;
  if (s.lower) {
    bool ok = false;
    if (s.shape < kLargeShape) {
      ok = sum_lower_series(x, s.shape, eps, kSeriesTerms, &value);
      d->method = GammaMethod::kSeries;
    }
    // Reached for shapes of kLargeShape and more, which skip the series, and when the series runs
    // out of terms.
    if (!ok) {
      if (!lower_fraction(x, s.shape, eps, &value)) return 1;
      d->method = GammaMethod::kLowerFraction;
    }
  } else {
    if (!upper_fraction(x, s.shape, eps, &value)) return 1;
    d->method = GammaMethod::kUpperFraction;
  }
  double log_tail;
  if (!direct_tail_log(s, value, &log_tail)) return 1;
  double other = complement_log(log_tail);
  d->log_cdf = s.lower ? log_tail : other;
  d->log_sf = s.lower ? other : log_tail;
  return 0;
}

int gamma_integrand(double s, void* user_data, double* value) {
  GammaDist* d = static_cast<GammaDist*>(user_data);
  if (is_missing(s) || d->integral == nullptr) return 1;
  double shape = d->shape < 1.0 ? d->shape + 1.0 : d->shape;
  // Log of s^(shape - 1) e^-s without the gamma function; gamma_cdf_quadrature subtracts
  // log_gamma(shape) afterwards, so both must use the same shifted shape.
  double log_value = (shape - 1.0) * std::log(s) - s;
  return quadrature_integrand_exponent(d->integral, log_value, value);
}

int gamma_cdf_quadrature(GammaDist* d) {
  const double x = d->x, a = d->shape;
  if (is_missing(x) || !(x > 0.0) || !(a > 0.0)) return 1;
  const double shape = a < 1.0 ? a + 1.0 : a;
  LogScaleIntegral in;
  in.kind = 2;
  in.lower = x;
  in.step = 1.0 / std::fmax(1.0, std::log(shape));
  double mode = std::fmax(shape - 1.0, 0.0);
  // The integrand peaks at shape - 1. If x is below the peak the integration starts from the peak,
  // else just above x: for shape 5, x = 2 gives 4 and x = 20 gives 24.
  in.start = x > mode ? x * (1.0 + 1.0 / shape) : mode;
  in.tolerance = d->tolerance;
  in.stop_when_small = 1;
  in.max_levels = 30;
  in.zero_at_limit_check = 1;
  set_scaled_tail_integral(&in, gamma_integrand, d);
  double log_integral;
  if (integrate_log_tail(d, &in, &log_integral) != 0) return 1;
  double log_q = log_integral - log_gamma(shape);
  d->method = GammaMethod::kQuadrature;
  if (a >= 1.0) {
    d->log_sf = std::fmin(log_q, 0.0);
    d->log_density = shared_log_density(x, a);
  } else {
    // Log of x^a e^-x / Γ(a + 1), the amount by which Q of shape a + 1 exceeds Q of shape a.
    double t = a * std::log(x) - log_gamma(a + 1.0) - x;
    if (log_q <= t) {
      d->log_sf = log_q;
      return 1;
    }
    // Subtracts that amount on the log scale, as log_q + log(1 - e^(t - log_q)), which needs log_q
    // > t.
    d->log_sf = std::fmin(log_q + log_one_plus(-exp_checked(t - log_q)), 0.0);
    d->log_density = std::log(a) - std::log(x) + t;
  }
  d->log_cdf = complement_log(d->log_sf);
  return 0;
}

int gamma_quantile_start(QuantileSearch* search) {
  GammaDist* d = static_cast<GammaDist*>(search->distribution);
  const double a = d->shape;
  double z = quantile_normal(d->q);
  // q is an upper tail, hence the minus sign: a small q has a negative z and starts above the
  // shape, about 112.8 for a = 100 and q = 0.1.
  search->start = std::fmax(1.0, a - z * std::sqrt(a));
  d->factor_up = search->factor_up = std::fmax(1.5, 1.0 / (a * search->start) + 1.0);
  d->factor_down = search->factor_down = std::fmin(0.9, 1.0 / search->factor_up);
  return 0;
}

int gamma_quantile_trial(QuantileSearch* search) {
  GammaDist* d = static_cast<GammaDist*>(search->distribution);
  d->x = search->x_trial;
  return evaluate_distribution(d);
}

int gamma_dist(GammaDist* d) {
  const DistRequestMask request = d->request;
  if (request == 0 || request > kRequestAll || is_missing(d->shape) || is_missing(d->tolerance)) return 1;
  d->tolerance = std::fmax(d->tolerance, kFourEpsilon);
  // Raised until x_floor times tolerance is at least about 2.2e-305.
  d->x_floor = std::fmax(d->x_floor, 2.225073858507202e-305 / d->tolerance);
  int status;
  // A quantile request takes precedence, the lower one first, and the distribution and density
  // bits are then not served separately.
  if (request & kRequestLowerQuantile) {
    status = lower_quantile(d);
  } else if (request & kRequestUpperQuantile) {
    status = upper_quantile(d);
  } else {
    status = 0;
    if (request & kRequestDistribution) status = evaluate_distribution(d);
    // The density is stored after the distribution, and only if that succeeded, so its value
    // replaces the log_density left by evaluate_distribution.
    if (status == 0 && (request & kRequestDensity)) {
      if (is_missing(d->x) || d->x < 0.0 || d->shape <= 0.0) return 1;
      gamma_log_density(d->x, d->shape, &d->log_density);
    }
  }
  d->request = request;
  return status;
}

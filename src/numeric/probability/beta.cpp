// Incomplete beta ratio by a continued fraction run forward with three-term recurrences
// (rescaled by powers of two to stay in range), in the orientation (x, a, b) or
// (1 - x, b, a) that converges faster; a first shape below 1 is raised by one and the
// difference added back in closed form. Quantiles by Newton/Halley steps from a
// normal-based start, with a bracketing secant in -log(-log x) as the fallback.
#include "numeric/probability/beta.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/normal.h"
#include "numeric/probability/probability_constants.h"

namespace {

// The convergence test in run_fraction comes before the limit test, so the convergent of the last
// step is still judged.
constexpr int kFractionSteps = 399;
constexpr int kNewtonSteps = 30;
constexpr double kDensityFloor = 5.562684646268004e-305;
constexpr double kLowerClamp = 2.225073858507202e-293;
constexpr double kUpperClamp = 0.999999999999889;
constexpr double kMaxLogitProbability = 0.9999999894632878;

// The working orientation of the continued fraction.
struct BetaFraction {
  double y = 0;            // point in the working orientation
  double alpha = 0;        // working first shape (raised by 1 when small)
  double beta = 0;         // working second shape
  bool exchanged = false;  // working on (1 - x, b, a)
  bool small = false;      // alpha was below 1 and has been raised
  double w = 0;            // last convergent
};

bool any_missing(double a, double b, double c) { return is_missing(a) || is_missing(b) || is_missing(c); }

// Prepares I_y(a, b) at y = x or, when exchanged, I_y(b, a) at y = 1 - x, which is the
// complementary tail; callers must read f->exchanged to know which one they hold. Smallness is
// tested after the swap, so it is the working first shape that gets raised.
void orient_fraction(double x, double a, double b, bool exchange, BetaFraction* f) {
  f->exchanged = exchange;
  f->y = exchange ? 1.0 - x : x;
  f->alpha = exchange ? b : a;
  f->beta = exchange ? a : b;
  f->small = f->alpha < 1.0;
  if (f->small) f->alpha += 1.0;
}

// Exchanges when x is more than two standard deviations above the mean, m / (a + b) being the
// standard deviation, or above (a + 3) / (a + b + 6). With a = 2 and b = 3, m is 1 and the bounds
// are 0.8 and 5/11, so x = 0.5 is exchanged.
bool prefers_exchange(double x, double a, double b) {
  double m = std::sqrt(a * b / (a + b + 1.0));
  return x * (a + b) > a + 2.0 * m || x * (6.0 + a + b) > 3.0 + a;
}

// Runs the fraction at f's orientation; true when it converged within 399 steps.
bool run_fraction(BetaFraction* f, double tolerance) {
  // g / fn is the convergent, s and h the half-step values. With q = (1 - y) / y, step k uses a =
  // q(alpha + 2k)(alpha + 2k + 1), b = -(beta - 1 - k)(alpha + k), l = q(alpha + 2k + 1)(alpha +
  // 2k + 2) and e = (k + 1)(alpha + beta + k), all built up by additions. y must lie strictly
  // between 0 and 1.
  const double y = f->y, alpha = f->alpha, beta = f->beta;
  const double u = 2.0 * (1.0 - y) / y;
  double a = alpha * (1.0 - y) / y * (alpha + 1.0);
  double b = -(beta - 1.0) * alpha;
  double omega = alpha * u;
  double d = alpha + beta, e = alpha + beta;
  double fn = 1.0, g = 1.0, h = 1.0, s = 0.0;
  double delta = alpha - beta;
  double w = 1.0, w_prev = 0.0;
  for (int step = 0;; ++step) {
    if (tolerance * w > std::fabs(w - w_prev)) {
      f->w = w;
      return true;
    }
    if (step == kFractionSteps) break;
    h = h * (b / a) + fn;
    double l = a + omega + u;
    double m = e / l;
    fn = fn * m + h;
    omega += 2.0 * u;
    // s must divide by the same coefficient that h used above, although a already moves on to the
    // next step.
    double a_old = a;
    a = l + omega;
    s = g + (b / a_old) * s;
    g = s + m * g;
    w_prev = w;
    w = fn == 0.0 ? kLargest : g / fn;
    delta += 2.0;
    d += 2.0;
    b += delta;
    e += d;
    int exponent;
    double mantissa = split_binary_exponent(fn, &exponent);
    // fn, s, g and h take the same power of two, which leaves g / fn unchanged; scaling just some
    // of them would alter the convergent.
    if (exponent > 354 || exponent < -354) {
      fn = mantissa;
      s = scale_binary_exponent(s, -exponent);
      g = scale_binary_exponent(g, -exponent);
      h = scale_binary_exponent(h, -exponent);
    }
  }
  f->w = w;
  return false;
}

// K of the working tail y·f·K.
double tail_factor(const BetaFraction& f) {
  if (!f.small) return f.w / f.alpha;
  // With c = alpha - 1 the original shape, I_y(c, beta) = I_y(c + 1, beta) + y^c (1 - y)^beta / (c
  // B(c, beta)), both parts expressed through the density of shape c. For c = 0.5, beta = 1, y =
  // 0.25, the density and w are 1 and the factor is (0.75 + 0.25) / 0.5 = 2, so the tail is 0.25 *
  // 1 * 2 = 0.5.
  return (1.0 - f.y + (f.alpha + f.beta - 1.0) * f.y * f.w / f.alpha) / (f.alpha - 1.0);
}

// Start of the quantile iteration for a lower tail p <= 0.5.
double quantile_start(double p, double a, double b, bool* halley) {
  // Rational approximation to the normal deviate whose upper tail is p; about 0 at p = 0.5.
  double y = std::sqrt(-2.0 * std::log(p));
  y -= (2.30753 + 0.27061 * y) / (1.0 + (0.99229 + 0.04481 * y) * y);
  *halley = a > 1.0 && b > 1.0;
  if (*halley) {
    // Shapes above 1 keep 2a - 1 and 2b - 1 positive. For a = b = 2 and p = 0.5, y and w are about
    // 0 and the start is 2 / (2 + 2) = 0.5, the median.
    double r = (y * y - 3.0) / 6.0;
    double s = 1.0 / (2.0 * a - 1.0);
    double t = 1.0 / (2.0 * b - 1.0);
    double h = 2.0 / (s + t);
    double w = y * std::sqrt(h + r) / h - (t - s) * (0.8333 + r - 0.6666 / h);
    return a / (a + b * exp_checked(2.0 * w));
  }
  double x = a / (a + b) - std::sqrt(a * b / ((a + b) * (a + b + 1.0))) * y;
  // Mean minus y standard deviations can fall below 0, and p^(1/a) then replaces it. For a = 0.5,
  // b = 1, p = 0.1 the first guess is about -0.05 and the replacement 0.01.
  if (x < 1e-9) x = exp_checked(std::log(p) / a);
  return x;
}

// Newton (or Halley) iteration on I_x(a, b) = p from x. 0 with the root, 1 when 30 steps
// or a failed evaluation end it.
int iterate_quantile(double p, double a, double b, bool halley, double x, double* root) {
  if (!(x >= 0.0 && x <= 1.0)) return 1;
  for (int step = 0; step < kNewtonSteps; ++step) {
    double value, f;
    if (incomplete_beta(x, a, b, &value, &f) != 0) return 1;
    double d = value - p;
    double next;
    // A vanishing density gives no usable slope, so the step aims at an end and the clamps below
    // turn that into going halfway there. x = 0 and x = 1 also land here, because their density
    // comes back as 0, which spares the Halley formula a division by zero.
    if (f < kDensityFloor) {
      next = p < value ? 0.0 : 1.0;
    } else if (halley) {
      next = x - d / (f + ((a - 1.0) / x - (b - 1.0) / (1.0 - x)) * (-d) / 2.0);
    } else {
      next = x - d / f;
    }
    if (next >= 1.0) next = (x + 1.0) / 2.0;
    if (next <= 0.0) next = x / 2.0;
    x = next;
    // d belongs to the point before this step, so the root returned is one step past the point
    // that met the test.
    if (std::fabs(d) < 1e-7 * p) {
      *root = x;
      return 0;
    }
  }
  return 1;
}

// log cdf, log sf of the record at x (a and b not swapped), from one fraction.
int evaluate_log_tails(BetaDist* dist, double x) {
  const double a = dist->a, b = dist->b;
  if (x == 0.0 || x == 1.0) {
    dist->log_cdf = x == 0.0 ? kLogZero : 0.0;
    dist->log_sf = x == 0.0 ? 0.0 : kLogZero;
    return 0;
  }
  double log_density;
  if (beta_log_density(x, a, b, &log_density) != 0) return 1;
  dist->log_density = log_density;
  BetaFraction f;
  orient_fraction(x, a, b, prefers_exchange(x, a, b), &f);
  double working_shape = f.small ? f.alpha - 1.0 : f.alpha;
  if (!run_fraction(&f, dist->tolerance) && working_shape < 0.1) {
    orient_fraction(x, a, b, !f.exchanged, &f);
    run_fraction(&f, dist->tolerance);
  }
  // Adding logs keeps tails that would underflow as plain numbers. The complement is log(1 -
  // e^tail), and exchanged decides which of the two is the cdf.
  double tail = std::log(f.y) + std::log(tail_factor(f)) + log_density;
  double other = log_one_plus(-exp_checked(tail));
  dist->log_cdf = f.exchanged ? other : tail;
  dist->log_sf = f.exchanged ? tail : other;
  return 0;
}

}  // namespace

int incomplete_beta(double x, double a, double b, double* value, double* density) {
  // NaN has to be caught here because it would pass the range comparisons below.
  if (any_missing(x, a, b) || a > kInt32Max || b > kInt32Max) return 1;
  if (x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) {
    *value = -1.0;
    *density = 0.0;
    return -1;
  }
  if (x == 0.0 || x == 1.0) {
    *value = x;
    *density = 0.0;
    return 0;
  }
  double log_f = (a - 1.0) * std::log(x) + (b - 1.0) * log_one_plus(-x) - log_beta(a, b);
  // Where the density underflows, the ratio is taken as 0 or 1 by the side of the mean on which x
  // lies.
  if (log_f < kLogUnderflow) {
    *value = x > a / (a + b) ? 1.0 : 0.0;
    *density = 0.0;
    return 0;
  }
  double f = exp_checked(log_f);
  BetaFraction frac;
  orient_fraction(x, a, b, prefers_exchange(x, a, b), &frac);
  double result;
  if (run_fraction(&frac, kFourEpsilon)) {
    // The density at x for (a, b) equals the one at 1 - x for (b, a), so one f serves both
    // orientations.
    double tail = frac.y * f * tail_factor(frac);
    result = frac.exchanged ? 1.0 - tail : tail;
  } else if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
    // Paulson's normal approximation through the cube root of the F variate.
    const double ninth = 0.1111111111111111;
    // The formula takes x, a and b as given, so its result is the lower tail and needs no
    // complement.
    double w = std::cbrt(b * x / (a * (1.0 - x)));
    result = normal_cdf(((1.0 - ninth / b) * w - 1.0 + ninth / a) /
                        std::sqrt(ninth / a + w * w * ninth / b));
  } else {
    *value = -1.0;
    *density = 0.0;
    return -1;
  }
  *value = std::fmin(1.0, std::fmax(0.0, result));
  *density = f;
  return 0;
}

int inverse_beta(double p, double a, double b, double* x) {
  if (any_missing(p, a, b) || p < 0.0 || p > 1.0 || a <= 0.0 || b <= 0.0) return 1;
  if (p == 0.0 || p == 1.0) {
    *x = p;
    return 0;
  }
  // Solving for the smaller tail meets the p <= 0.5 condition of quantile_start. For p = 0.9, a =
  // 1, b = 2 it solves I_y(2, 1) = y^2 = 0.1, finds y = 0.3162 and returns 1 - y = 0.6838.
  bool upper = p > 0.5;
  double tail = upper ? 1.0 - p : p;
  double wa = upper ? b : a, wb = upper ? a : b;
  bool halley;
  double start = quantile_start(tail, wa, wb, &halley);
  double root;
  if (iterate_quantile(tail, wa, wb, halley, start, &root) != 0) return 1;
  *x = upper ? 1.0 - root : root;
  return 0;
}

int beta_log_density(double x, double a, double b, double* result) {
  if (any_missing(x, a, b) || x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) return 1;
  if (x == 0.0) {
    *result = a == 1.0 ? std::log(b) : missing_value();
  } else if (x == 1.0) {
    *result = b == 1.0 ? std::log(a) : missing_value();
  } else {
    *result = (a - 1.0) * std::log(x) + (b - 1.0) * log_one_plus(-x) - log_beta(a, b);
  }
  return 0;
}

int beta_log_cdf(BetaDist* dist) {
  const double a = dist->a, b = dist->b, x = dist->x;
  if (any_missing(x, a, b)) return 1;
  // Once moments_set is non-zero, mean and sd stay as stored even if the shapes change.
  if (!dist->moments_set) {
    dist->moments_set = 1;
    dist->mean = a / (a + b);
    dist->sd = std::sqrt(a * b / ((a + b) * (a + b)) / (a + b + 1.0));
  }
  dist->tolerance = std::fmax(dist->tolerance, kHalfEpsilon);
  if (a > kInt32Max || b > kInt32Max || x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) return 1;
  if ((x == 0.0 && a != 1.0) || (x == 1.0 && b != 1.0)) return 1;
  // evaluate_log_tails leaves log_density alone at the ends, so it is filled here.
  if (x == 0.0 || x == 1.0) beta_log_density(x, a, b, &dist->log_density);
  return evaluate_log_tails(dist, x);
}

int beta_quantile_iterate(BetaDist* dist) {
  const bool upper = (dist->request & kRequestUpperQuantile) && !(dist->request & kRequestLowerQuantile);
  if (is_missing(dist->a) || is_missing(dist->b) || dist->a <= 1e-12 || dist->b <= 0.001) return 1;
  double target = upper ? dist->q : dist->p;
  if (is_missing(target) || is_missing(dist->start) || target <= 0.0 || target > kMaxLogitProbability) return 1;
  // Both forms are the logit of the lower tail, so one search serves either request. start,
  // log_target, tolerance and the clamps must be set beforehand, as beta_dist does.
  const double kappa = upper ? std::log((1.0 - dist->q) / dist->q) : std::log(dist->p / (1.0 - dist->p));
  const double log_target = dist->log_target;
  // Evaluates the trial at t; -1 failure, else 0 and the logit through *logit.
  auto evaluate = [&](double t, double* logit) -> int {
    // Inverts t = -log(-log x), which rises with x and maps (0, 1) onto the whole line; t = 0
    // gives x = 0.368.
    double x = exp_checked(-exp_checked(-t));
    dist->clamp_state = 0;
    if (x < dist->lower_clamp) {
      x = dist->lower_clamp;
      dist->clamp_state = 1;
    } else if (x > dist->upper_clamp) {
      x = dist->upper_clamp;
      dist->clamp_state = 2;
    }
    dist->x = x;
    if (evaluate_log_tails(dist, x) != 0) return -1;
    if ((dist->clamp_state == 1 && dist->log_cdf > log_target) ||
        (dist->clamp_state == 2 && dist->log_cdf < log_target))
      return -1;
    *logit = dist->log_cdf - dist->log_sf;
    return 0;
  };
  // A start of exactly 0 or 1 would make t infinite.
  double start = std::fmin(std::fmax(dist->start, dist->lower_clamp), dist->upper_clamp);
  double t1 = -std::log(-std::log(start));
  double s1;
  if (evaluate(t1, &s1) != 0) return 1;
  double t0 = t1, s0 = s1;
  const double direction = dist->log_cdf > log_target ? -1.0 : 1.0;
  // Walks in unit steps of t towards the target; once it is crossed, t0 and t1 enclose the root
  // for the secant.
  for (int step = 0; step < 30; ++step) {
    bool beyond = direction < 0 ? dist->log_cdf <= log_target : dist->log_cdf >= log_target;
    if (beyond) break;
    t0 = t1;
    s0 = s1;
    t1 += direction;
    if (evaluate(t1, &s1) != 0) return 1;
  }
  for (int step = 0; step < 30; ++step) {
    if (std::fabs(kappa - s1) < std::fabs(kappa) * dist->tolerance) return 0;
    if (s1 == s0) return 1;
    double t_new = t1 + (kappa - s1) * (t1 - t0) / (s1 - s0);
    // Measured before t1 moves. The new point is still evaluated before returning, so x and the
    // logs in the record belong to it.
    bool small_step = std::fabs(t_new - t1) < 1e-7 * std::fabs(t_new);
    t0 = t1;
    s0 = s1;
    t1 = t_new;
    if (evaluate(t1, &s1) != 0) return 1;
    if (small_step) return 0;
  }
  return 1;
}

int beta_dist(BetaDist* dist) {
  if (dist->request == 0) dist->request = kRequestDistribution;
  const DistRequestMask request = dist->request;
  if (is_missing(dist->a) || is_missing(dist->b) || dist->a <= 0.0 || dist->b <= 0.0) return 1;
  if ((request & kRequestDistribution) && (is_missing(dist->x) || dist->x < 0.0 || dist->x > 1.0))
    return 1;
  if ((request & kRequestLowerQuantile) && (is_missing(dist->p) || dist->p < 0.0 || dist->p > 1.0))
    return 1;
  // The distribution request wins over the others, and a lower quantile over an upper one.
  if (request & kRequestDistribution) return beta_log_cdf(dist);
  const bool lower = request & kRequestLowerQuantile;
  const bool upper = !lower && (request & kRequestUpperQuantile);
  if (!lower && !upper) {
    if (request & kRequestDensity) return beta_log_density(dist->x, dist->a, dist->b, &dist->log_density);
    return 0;
  }
  double log_p;
  if (upper) {
    if (is_missing(dist->q) || dist->q < 0.0 || dist->q > 1.0) return 1;
    dist->p = 1.0 - dist->q;
    // Taken from q itself: for q = 1e-20, 1 - q rounds to 1 and its log to 0, while this gives
    // -1e-20.
    log_p = log_one_plus(-dist->q);
  } else {
    log_p = std::log(dist->p);
  }
  double p = dist->p;
  if (upper ? (dist->q == 0.0 || dist->q == 1.0) : (p == 0.0 || p == 1.0)) {
    dist->x = upper ? 1.0 - dist->q : p;
    return 0;
  }
  dist->tolerance = std::fmax(dist->tolerance, kHalfEpsilon);
  dist->log_target = log_p;
  dist->lower_clamp = kLowerClamp;
  dist->upper_clamp = kUpperClamp;
  // The values at the two clamps tell whether the target can be reached between them; tolerance
  // must be set before these calls.
  if (evaluate_log_tails(dist, kLowerClamp) != 0 || log_p < dist->log_cdf) return 1;
  if (evaluate_log_tails(dist, kUpperClamp) != 0 || log_p > dist->log_cdf) return 1;
  // Work on the smaller tail, exchanging the shapes for the upper one.
  double tail_upper = upper ? dist->q : 1.0 - p;
  bool exchanged = tail_upper < p;
  double tail = exchanged ? tail_upper : p;
  double wa = exchanged ? dist->b : dist->a, wb = exchanged ? dist->a : dist->b;
  bool halley;
  double start = quantile_start(tail, wa, wb, &halley);
  dist->halley = halley;
  // Turned back to the original orientation, since beta_quantile_iterate searches in x itself.
  dist->start = exchanged ? 1.0 - start : start;
  dist->x = -1.0;
  double root;
  // incomplete_beta refuses shapes above kInt32Max, so those go straight to the bracketing search.
  if (wa <= kInt32Max && wb <= kInt32Max && iterate_quantile(tail, wa, wb, halley, start, &root) == 0) {
    dist->x = exchanged ? 1.0 - root : root;
    return 0;
  }
  dist->x_step_tolerance = 1e-7;
  return beta_quantile_iterate(dist);
}

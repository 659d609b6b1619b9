// Trapezoidal rule on a geometric (or uniform) grid: level 0 sums outward from the start
// until the terms are negligible, each further level halves the step and adds only the
// midpoints. With exponent scaling every running quantity is held relative to
// base^scale_exponent and rescaled whenever the integrand raises its exponent.
#include "numeric/probability/log_grid_integral.h"

#include <algorithm>
#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/probability_constants.h"

namespace {

constexpr int kLevelZeroPoints = 10000;
constexpr int kPointCapFloor = 32767;
constexpr int kExponentSentinel = -2147483647;

// Working state of one integration; every double here carries base^scale_exponent.
struct GridWork {
  LogScaleIntegral* in;
  double s0 = 0;         // start in the grid variable
  double center = 0;     // term at s0
  double sum = 0;        // running sum of the current sweep or level
  double trapezoid = 0;  // current trapezoid estimate
  double last_term = 0;  // last term taken
  double tracked[3] = {0, 0, 0};  // magnitudes of the last three terms of a sweep
  int tracked_count = 0;
  int scale_exponent = kExponentSentinel;
};

double level_tolerance(const LogScaleIntegral& in) {
  if (in.strict_marker == 1234567) return std::pow(in.tolerance, 0.75);
  return std::sqrt(in.tolerance);
}

// Brings every running quantity to the exponent the integrand now reports against.
int rescale(GridWork* w) {
  LogScaleIntegral* in = w->in;
  if (!in->scaling || in->value_exponent <= w->scale_exponent) return 0;
  double shift = -(static_cast<double>(in->value_exponent) - w->scale_exponent) * in->log_base;
  if (shift > kLogOverflow) return 1;
  double factor = shift < kLogUnderflow ? 0.0 : exp_checked(shift);
  w->center *= factor;
  w->sum *= factor;
  w->trapezoid *= factor;
  w->last_term *= factor;
  for (double& t : w->tracked) t *= factor;
  w->scale_exponent = in->value_exponent;
  return 0;
}

// The trapezoid term at grid variable s (t for kind 1): integrand times the Jacobian.
int evaluate_term(GridWork* w, double s, double* term) {
  LogScaleIntegral* in = w->in;
  double x = s, weight = 1.0;
  if (in->kind != 1) {
    if (!(s <= kHuge)) return 1;
    if (in->kind == 2) {
      x = in->lower + s;
      weight = s;
    } else {
      x = (in->lower + in->upper * s) / (1.0 + s);
      weight = s / ((1.0 + s) * (1.0 + s));
    }
    if (x == in->lower || (in->kind == 3 && x == in->upper)) {
      in->limit_hit = 1;
      in->limit_point = x;
      in->limit_value = w->last_term;
      // The point is dropped; that is harmless unless the last term still matters at the
      // level tolerance against what has been summed so far.
      double reference = std::fmax(std::fabs(w->sum + w->center), std::fabs(w->trapezoid));
      if (in->zero_at_limit_check && std::fabs(w->last_term) > reference * level_tolerance(*in)) return 1;
      *term = 0.0;
      return 0;
    }
  }
  double value;
  if (in->integrand(x, in->user_data, &value) != 0 || in->abort) return 1;
  if (is_missing(value)) return 1;
  if (rescale(w) != 0) return 1;
  *term = value * weight;
  w->last_term = *term;
  return 0;
}

// Grid variable of the k-th half step on one side (kind 1 additive, else geometric).
int grid_point(const GridWork& w, double offset, double* s) {
  if (w.in->kind == 1) {
    *s = w.s0 + offset;
    return 0;
  }
  double log_s = std::log(w.s0) + offset;
  if (log_s > std::log(kHuge)) return 1;
  *s = log_s < kLogUnderflow ? 0.0 : w.s0 * exp_checked(offset);
  return 0;
}

// One level-0 sweep to one side (direction ±1); returns points taken or -1 on failure.
int sweep_side(GridWork* w, double direction, double h) {
  w->tracked_count = 0;
  for (int k = 1; k <= kLevelZeroPoints; ++k) {
    double s, term;
    if (grid_point(*w, direction * k * h, &s) != 0) return -1;
    if (evaluate_term(w, s, &term) != 0) return -1;
    w->sum += term;
    if (std::fabs(w->sum) > kHuge) {
      w->in->abort = 1;
      return -1;
    }
    w->tracked[k % 3] = std::fabs(term);
    ++w->tracked_count;
    double recent = w->tracked_count >= 3 ? w->tracked[0] + w->tracked[1] + w->tracked[2] : kHuge;
    if (w->in->tolerance / 3.0 * std::fabs(w->sum) >= recent) return k;
  }
  return kLevelZeroPoints;
}

double convergence_estimate(const GridWork& w) {
  const LogScaleIntegral& in = *w.in;
  if (!in.scaling) return w.trapezoid;
  return std::log(std::fabs(w.trapezoid)) * in.inverse_log_base + w.scale_exponent;
}

}  // namespace

int integrate_log_scale(LogScaleIntegral* in, double* result) {
  if (in->integrand == nullptr || in->kind < 1 || in->kind > 3 || !(in->tolerance > 0.0) ||
      !(in->step > 0.0) || is_missing(in->start) || is_missing(in->lower) || is_missing(in->upper))
    return 1;
  const double tau = in->tolerance;
  const double sigma = level_tolerance(*in);
  const double width = in->kind == 3 ? in->upper - in->lower : 1.0;
  in->right_points = in->left_points = kLevelZeroPoints;
  in->limit_hit = 0;
  in->abort = 0;
  if (in->scaling) {
    if (!(in->base > 1.0)) return 1;
    in->log_base = std::log(in->base);
    in->inverse_log_base = 1.0 / in->log_base;
  }
  GridWork w;
  w.in = in;
  w.scale_exponent = in->scaling ? in->scale_exponent : 0;
  double h = in->step;
  double x0 = in->start;
  if (in->kind == 2) {
    w.s0 = x0 > in->lower ? x0 - in->lower : h;
  } else if (in->kind == 3) {
    w.s0 = (x0 - in->lower) / (in->upper - x0);
    if (std::fabs(in->upper) * kSearchTolerance > std::fabs(x0 - in->upper) || w.s0 < 0.0) w.s0 = 1.0;
  } else {
    w.s0 = x0;
  }
  if (in->kind != 1 && !(w.s0 > 0.0)) return 1;

  // Level 0: the start, then outward to each side.
  double term;
  if (evaluate_term(&w, w.s0, &term) != 0) return 1;
  w.center = term;
  if (std::fabs(term) < 1.0 / tau / kLargest) return 1;
  int right = sweep_side(&w, 1.0, h);
  if (right < 0) return 1;
  int left = sweep_side(&w, -1.0, h);
  if (left < 0) return 1;
  int totals[2] = {right, left};
  const int counts[2] = {right, left};
  in->right_points = right;
  in->left_points = left;
  w.trapezoid = (w.sum + w.center) * h * width;
  double estimate = convergence_estimate(w);

  const int cap = in->point_cap > kPointCapFloor ? in->point_cap : kPointCapFloor;
  for (in->level = 1; in->level <= in->max_levels; ++in->level) {
    w.sum = 0.0;
    for (int side = 0; side < 2; ++side) {
      if (totals[side] > cap) return 1;
      double direction = side == 0 ? 1.0 : -1.0;
      const long long doubled = static_cast<long long>(counts[side]) << std::min(in->level - 1, 30);
      if (doubled > 1000000000LL) return 1;  // beyond any cap a caller can set
      const int points = static_cast<int>(doubled) + 1;
      for (int j = 0; j < points; ++j) {
        double s;
        if (grid_point(w, direction * (2 * j + 1) * h / 2.0, &s) != 0) return 1;
        if (evaluate_term(&w, s, &term) != 0) return 1;
        w.sum += term;
      }
      totals[side] += points;
    }
    if (std::fabs(w.sum) > kHuge) {
      in->abort = 1;
      return 1;
    }
    in->right_points = totals[0];
    in->left_points = totals[1];
    w.trapezoid = (w.trapezoid + h * w.sum * width) / 2.0;
    h /= 2.0;
    double next = convergence_estimate(w);
    double change = std::fabs(estimate - next);
    in->relative_change = next == 0.0 ? kHuge : change / std::fabs(next);
    estimate = next;
    bool done = in->rule == 0 ? change < std::fmax(sigma * std::fabs(next), tau)
                              : change < sigma * std::fabs(next) ||
                                    (in->scaling && in->stop_when_small && std::fabs(next) < tau);
    if (done) {
      in->scale_exponent = w.scale_exponent;
      if (in->scaling) in->value_exponent = w.scale_exponent;
      *result = w.trapezoid;
      return 0;
    }
  }
  return 1;
}

void set_scaled_tail_integral(LogScaleIntegral* in, LogGridIntegrand integrand, void* user_data) {
  in->rule = 1;
  in->scaling = 1;
  in->base = 2.718281828459045;
  in->scale_exponent = in->value_exponent = -2147483647;
  in->integrand = integrand;
  in->user_data = user_data;
}

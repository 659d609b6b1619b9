// QUANEW: quasi-Newton with bounds. Each iteration solves B_FF d_F = -g_F on the parameters not
// held at a bound, searches along d (LINESEARCH=, default the Wolfe search) and updates B by
// UPDATE= (DBFGS and BFGS, DDFP and DFP give the same iterates here). B starts as the problem's
// Hessian at the start when the module supplies one (or with INHESSIAN alone), as r I with
// INHESSIAN=r; else, with an analytic gradient and at most kMostDifferenceStartParameters
// parameters, as forward differences of that gradient (one gradient per parameter: the first
// steps then have their length and direction, where the identity costs several line-search
// trials in each of the first iterations); else as the identity (scaled by y'y / y's after the
// first step). RESTART=n resets it every n iterations. With the problem's Hessian every trial
// point of the line search is evaluated with it, and each iteration starts again from the
// Hessian at its iterate when that is positive definite (the update only stands in where it
// is not; where it keeps missing the curvature of the full steps, corrected along the step
// just taken); GCONV is tested on it: after a few updates B is far too stiff along flat directions
// to measure the distance to the optimum.
#include <algorithm>
#include <cmath>

#include "difference_derivatives.h"
#include "hessian_update.h"
#include "line_search.h"

namespace {

Vector negated(const Vector& v) {
  Vector r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = -v[i];
  return r;
}

constexpr std::size_t kMostDifferenceStartParameters = 10;
constexpr double kDifferenceStartStep = 1e-3;  // relative to each parameter's size

// The step of each parameter for the differences at the start: a share of its magnitude, or of
// the largest parameter's for one near 0 (the off-diagonal element of a covariance factor
// starts there in the diagonal's units), so that steps follow the problem's units.
Vector difference_start_steps(const Vector& x) {
  double largest = 0;
  for (double v : x) largest = std::max(largest, std::fabs(v));
  Vector steps(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double size = std::max(std::fabs(x[i]), 1e-2 * largest);
    if (!(size > 0)) size = 1.0;
    steps[i] = kDifferenceStartStep * size;
  }
  return steps;
}

// B from forward differences of the analytic gradient at the start, when it is positive
// definite on the free set.
bool difference_start(RunContext& run, Matrix& b) {
  const std::size_t n = run.x.size();
  if (run.settings.inhessian || run.evaluator.has_hessian() || !run.evaluator.has_gradient() || n == 0 ||
      n > kMostDifferenceStartParameters) {
    return false;
  }
  Matrix h;
  if (!forward_difference_hessian(run.evaluator, run.box, run.x, run.g, difference_start_steps(run.x), h)) return false;
  // Far from the optimum the Hessian need not be positive definite: the smallest ridge that
  // makes it so keeps its scaling.
  const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
  double largest = 0;
  for (std::size_t i : free) largest = std::max(largest, std::fabs(h.at(i, i)));
  if (!(largest > 0)) return false;
  // Ridges of 1e-8, 1e-7, ..., 1 times the largest diagonal, each from its own power of ten:
  // whether the last one is tried does not hang on the rounding of repeated products.
  Vector d;
  double ridge = 0;
  bool solved = solve_on_subset(h, free, ridge, negated(run.g), d);
  for (int power = -8; !solved && power <= 0; ++power) {
    ridge = largest * std::pow(10.0, power);
    solved = solve_on_subset(h, free, ridge, negated(run.g), d);
  }
  if (!solved) return false;
  for (std::size_t i = 0; i < n; ++i) h.at(i, i) += ridge;
  b = std::move(h);
  return true;
}

Matrix initial_approximation(RunContext& run, bool& scale_after_first_step, bool& from_differences) {
  const std::size_t n = run.x.size();
  scale_after_first_step = false;
  from_differences = false;
  if (run.settings.inhessian && run.settings.inhessian_value > 0) return identity(n, run.settings.inhessian_value);
  if (run.settings.inhessian || run.evaluator.has_hessian()) {
    double f;
    Vector g;
    Matrix h;
    if (run.evaluator.hessian(run.x, f, g, h)) {
      Vector d;
      std::vector<std::size_t> all(n);
      for (std::size_t i = 0; i < n; ++i) all[i] = i;
      if (solve_on_subset(h, all, 0, g, d)) return h;
    }
  }
  Matrix b;
  if (difference_start(run, b)) {
    from_differences = true;
    return b;
  }
  scale_after_first_step = true;
  return identity(n, 1.0);
}

// The first trial step along a steepest-descent direction d (B the identity): at most a unit
// step, but at least a tenth of the largest parameter, so that in large units the step is not
// lost below the objective's rounding (a smaller step than needed is shortened by the search).
double identity_step(const Vector& x, const Vector& d) {
  double largest = 0;
  for (double v : x) largest = std::max(largest, std::fabs(v));
  const double norm = std::max(norm2(d), 1e-300);
  const double length = std::max(std::min(norm, 1.0), 0.1 * largest);
  return length / norm;
}

RunOutcome iterate(RunContext& run, Matrix& b, bool& from_differences) {
  const RunSettings& s = run.settings;
  const std::size_t n = run.x.size();
  bool scale_pending = false;
  b = initial_approximation(run, scale_pending, from_differences);
  double previous_alpha = std::numeric_limits<double>::quiet_NaN();
  for (long k = 1;; ++k) {
    const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
    Vector d;
    bool reset = false;
    if (!solve_on_subset(b, free, 0, negated(run.g), d) || !(dot(run.g, d) < 0)) {
      b = identity(n, 1.0);
      scale_pending = true;
      from_differences = false;
      reset = true;
      solve_on_subset(b, free, 0, negated(run.g), d);
    }
    double first_alpha = 1.0;
    if (k == 1 && std::isfinite(s.instep)) first_alpha = s.instep / std::max(norm2(d), 1e-300);
    else if (scale_pending) first_alpha = identity_step(run.x, d);
    if (s.dampstep && std::isfinite(previous_alpha)) first_alpha = std::min(first_alpha, s.dampstep_factor * previous_alpha);
    LineSearchResult step = search_line(run, d, first_alpha);
    if (!step.accepted) {
      // No decrease: done when the point is already stationary, else once more from the
      // identity (unless the approximation just was the identity).
      RunOutcome outcome{kRunLineSearchFailed};
      if (stationary_after_failed_search(run, b, outcome)) return outcome;
      if (reset || (k == 1 && scale_pending)) return outcome;
      b = identity(n, 1.0);
      scale_pending = true;
      from_differences = false;
      solve_on_subset(b, free, 0, negated(run.g), d);
      step = search_line(run, d, identity_step(run.x, d));
      if (!step.accepted) return outcome;
    }
    previous_alpha = step.alpha;
    const Vector sx = difference(step.x, run.x);
    const Vector y = difference(step.g, run.g);
    if (scale_pending && dot(y, sx) > 0) {
      b = scaled_identity_for(sx, y, n);
      scale_pending = false;
    }
    update_hessian_approximation(b, sx, y, s.update);
    const Vector x_prev = run.x;
    const double f_prev = run.f;
    run.x = std::move(step.x);
    run.f = step.f;
    run.g = std::move(step.g);
    RunOutcome outcome;
    const Matrix* measure = &b;
    Matrix h;
    if (run.evaluator.has_hessian()) {
      double f;
      Vector g;
      if (run.evaluator.hessian(run.x, f, g, h)) {
        measure = &h;
        // The problem's Hessian at the new iterate (the line search evaluated it there) is a
        // better model than any update of the previous one: the next direction starts from it,
        // as long as it is positive definite on the free set.
        Vector trial;
        std::vector<std::size_t> all(n);
        for (std::size_t i = 0; i < n; ++i) all[i] = i;
        if (solve_on_subset(h, all, 0, negated(run.g), trial)) {
          b = h;
          run.secant.apply(b, sx, y, step.alpha == 1.0);
          scale_pending = false;
        }
      }
    }
    if (finish_model_iteration(run, k, x_prev, f_prev, *measure, outcome)) return outcome;
    if (s.restart > 0 && k % s.restart == 0) b = initial_approximation(run, scale_pending, from_differences);
  }
}

}  // namespace

RunOutcome run_quasi_newton(RunContext& run) {
  Matrix b;
  bool from_differences = false;
  const RunOutcome outcome = iterate(run, b, from_differences);
  // An approximation that began as differences of the gradient is a model of the Hessian the
  // Newton steps at the end can start from; one that began as the identity is not.
  if (from_differences && !run.evaluator.has_hessian()) {
    run.h = std::move(b);
    run.h_from_differences = true;
  }
  return outcome;
}

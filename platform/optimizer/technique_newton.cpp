// NEWRAP and NRRIDG: Newton steps from the Hessian (the module's, or differences of its
// gradients) on the parameters not held at a bound. An accepted point must also yield its
// gradient and Hessian; when it does not, it counts as a failed trial. NEWRAP searches along the Newton direction
// (LINESEARCH=, default the interpolating search), adding a ridge only when H_FF is not
// positive definite. NRRIDG takes the full step (the first one no longer than INSTEP max(1,
// |x0|), INSTEP 1 when not given) and, when it does not lower the objective or its
// evaluation fails, adds a growing ridge (H_FF + lambda I) until it does; a successful step
// quarters the ridge. Where H_FF is not positive definite the step the ridge allows is no
// model's minimum: while twice the step lowers the objective further, the longer one is taken.
#include <algorithm>
#include <cmath>

#include "hessian_update.h"
#include "line_search.h"

namespace {

constexpr double kLargestRidge = 1e16;  // times the Hessian's largest diagonal element

Vector negated(const Vector& v) {
  Vector r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = -v[i];
  return r;
}

double first_ridge(const Matrix& h, const std::vector<std::size_t>& free) {
  double largest = 0;
  for (std::size_t i : free) largest = std::max(largest, std::fabs(h.at(i, i)));
  // Relative to the Hessian's own size: its units are those of the parameters.
  return largest > 0 ? 1e-8 * largest : 1e-10;
}

// The Newton direction on H_FF, or where H_FF is not positive definite on H_FF + 2 r I, with r
// the smallest ridge (growing by 10) that makes H_FF + r I positive definite. The ridge that
// first works may leave a pivot of rounding: a single negative curvature -c meets the ridge c
// itself, which would send the step to the end of the box. Twice that ridge leaves H_FF's
// smallest eigenvalue at least r. False when no ridge works.
bool ridged_direction(const Matrix& h, const std::vector<std::size_t>& free, const Vector& g, Vector& d,
                      bool& ridged) {
  double ridge = 0;
  while (!solve_on_subset(h, free, ridge, negated(g), d)) {
    ridge = ridge == 0 ? first_ridge(h, free) : ridge * 10;
    if (ridge > kLargestRidge * first_ridge(h, free) * 1e8) return false;
  }
  ridged = ridge > 0;
  return ridge == 0 || solve_on_subset(h, free, 2 * ridge, negated(g), d);
}

bool positive_definite_on(const Matrix& h, const std::vector<std::size_t>& free) {
  Vector d;
  return solve_on_subset(h, free, 0, Vector(h.n, 0.0), d);
}

// A step from `from` to `to` (f(to) = f_to < f(from)) along a direction of negative curvature:
// the ridge that made the Newton system solvable set its length, not the objective. Along a
// concave stretch (a covariance block near its singular edge) such steps would creep towards
// the optimum a hundredth of the way at a time. The step is doubled, as long as each doubling
// lowers the objective, up to where the box (or MAXSTEP=) stops it, or with `short_of_bound` half
// way there; `to` and `f_to` become the lowest point found. A failed evaluation ends the
// doubling.
constexpr int kMostDoublings = 40;

void extend_concave_step(RunContext& run, const Vector& from, Vector& to, double& f_to, bool short_of_bound) {
  Vector step(from.size());
  for (std::size_t i = 0; i < step.size(); ++i) step[i] = to[i] - from[i];
  double limit = run.box.max_step(from, step);
  const double length = norm2(step);
  if (std::isfinite(run.settings.maxstep) && length > 0) limit = std::min(limit, run.settings.maxstep / length);
  if (short_of_bound) limit = 1 + 0.5 * (limit - 1);
  double alpha = 1;
  for (int i = 0; i < kMostDoublings && alpha < limit; ++i) {
    alpha = std::min(2 * alpha, limit);
    Vector xt = run.box.step_point(from, step, alpha);
    double ft;
    if (!run.evaluator.objective(xt, ft) || !(ft < f_to)) return;
    to = std::move(xt);
    f_to = ft;
  }
}

bool finish(RunContext& run, long k, const Vector& x_prev, double f_prev, RunOutcome& outcome) {
  return finish_model_iteration(run, k, x_prev, f_prev, run.h, outcome);
}

// Moves the iterate to x with its objective, gradient and Hessian. False when they cannot be had.
bool move_to(RunContext& run, const Vector& x) {
  double f;
  Vector g;
  Matrix h;
  if (!run.evaluator.hessian(x, f, g, h)) return false;
  run.x = x;
  run.f = f;
  run.g = std::move(g);
  run.h = std::move(h);
  return true;
}

}  // namespace

RunOutcome run_newton_line_search(RunContext& run) {
  for (long k = 1;; ++k) {
    const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
    Vector d;
    bool ridged = false;
    if (!ridged_direction(run.h, free, run.g, d, ridged)) return RunOutcome{kRunSingularHessian};
    const double first_alpha = k == 1 && std::isfinite(run.settings.instep)
                                   ? std::min(1.0, run.settings.instep / std::max(norm2(d), 1e-300)) : 1.0;
    const Vector x_prev = run.x;
    const double f_prev = run.f;
    // A point whose Hessian cannot be had is a failed evaluation too: search again, shorter.
    double cap = first_alpha;
    bool moved = false;
    for (int attempt = 0; attempt < 30 && !moved; ++attempt) {
      LineSearchResult step = search_line(run, d, cap, false);
      if (!step.accepted) {
        RunOutcome outcome{kRunLineSearchFailed};
        stationary_after_failed_search(run, run.h, outcome);
        return outcome;
      }
      // Once only: where the longer step's point has no Hessian, the search shortens from there.
      // Short of the bound: the next search goes on from the new point where the objective
      // still falls, and a step onto a variance's floor can leave the path on a singular block,
      // whose noisy gradient holds it there though the optimum lies inside (sleepstudy's CS
      // block).
      if (ridged && attempt == 0) extend_concave_step(run, run.x, step.x, step.f, true);
      moved = move_to(run, step.x);
      cap = 0.5 * step.alpha;
    }
    if (!moved) return RunOutcome{kRunLineSearchFailed};
    RunOutcome outcome;
    if (finish(run, k, x_prev, f_prev, outcome)) return outcome;
  }
}

RunOutcome run_newton_ridge(RunContext& run) {
  double ridge = 0;
  // The first step is no longer than a trust region's first radius: far from the optimum the
  // full Newton step can land where the model is not defined (a covariance matrix that is not
  // positive definite).
  const double first_radius =
      (std::isfinite(run.settings.instep) ? run.settings.instep : 1.0) * std::max(1.0, norm2(run.x));
  for (long k = 1;; ++k) {
    const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
    Vector trial;
    for (;;) {
      Vector d;
      if (solve_on_subset(run.h, free, ridge, negated(run.g), d) &&
          dot(run.g, d = run.box.feasible_direction(run.x, d)) < 0) {
        const double length = norm2(d);
        double alpha = 1.0;
        if (std::isfinite(run.settings.maxstep) && length > 0) alpha = std::min(alpha, run.settings.maxstep / length);
        if (k == 1 && length > 0) alpha = std::min(alpha, first_radius / length);
        Vector start = run.x;
        run.box.settle(start, d, run.g, alpha);
        alpha = std::min(alpha, run.box.max_step(start, d));
        if (alpha > 0) {
          Vector xt = run.box.step_point(start, d, alpha);
          double ft;
          if (run.evaluator.objective(xt, ft) && ft < run.f) {
            // Up to the bound: the ridge shrinks only by a quarter after each step, and steps kept
            // short of a bound where the optimum lies would reach it by halves, each on the
            // objective's noise there (Orthodont's CS block).
            if (!positive_definite_on(run.h, free)) extend_concave_step(run, run.x, xt, ft, false);
            trial = std::move(xt);
            break;
          }
        }
      }
      ridge = ridge == 0 ? first_ridge(run.h, free) : ridge * 4;
      if (ridge > kLargestRidge * first_ridge(run.h, free) * 1e8) return RunOutcome{kRunNoProgress};
    }
    const Vector x_prev = run.x;
    const double f_prev = run.f;
    if (!move_to(run, trial)) {  // no Hessian there: a failed trial, so ridge more and retry
      ridge = ridge == 0 ? first_ridge(run.h, free) : ridge * 4;
      if (ridge > kLargestRidge * first_ridge(run.h, free) * 1e8) return RunOutcome{kRunNoProgress};
      --k;
      continue;
    }
    ridge = ridge / 4 < first_ridge(run.h, free) ? 0 : ridge / 4;
    RunOutcome outcome;
    if (finish(run, k, x_prev, f_prev, outcome)) return outcome;
  }
}

// LINESEARCH=1 halves the step until the Armijo condition f(x + a d) <= f + 1e-4 a g'd holds;
// LINESEARCH=2 shortens it by safeguarded quadratic interpolation; LINESEARCH=3..8 bracket
// and zoom (Nocedal & Wright, Algorithms 3.5 and 3.6) for the strong Wolfe conditions with
// the curvature constant sigma = LSPRECISION.
#include "line_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kArmijo = 1e-4;
constexpr int kMaxTrials = 40;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The line the trials lie on: from `start` (the iterate, with the parameters settled on a bound
// they lay a negligible share of the step from) along `direction`.
struct Path {
  Vector start, direction;
};

struct Trial {
  double alpha = 0;
  double f = kInfinity;  // infinity for a failed evaluation
  double slope = 0;      // g(alpha)'d
  Vector x, g;
  bool ok = false;
};

Trial evaluate(RunContext& run, const Path& d, double alpha, bool with_gradient) {
  Trial t;
  t.alpha = alpha;
  t.x = run.box.step_point(d.start, d.direction, alpha);
  double f;
  // With the problem's Hessian a trial point gets it in the same callback: the point accepted
  // then needs no second evaluation for it.
  Matrix h;
  const bool ok = !with_gradient                 ? run.evaluator.objective(t.x, f)
                  : run.evaluator.has_hessian() ? run.evaluator.hessian(t.x, f, t.g, h)
                                                : run.evaluator.gradient(t.x, f, t.g);
  if (!ok) return t;
  t.ok = true;
  t.f = f;
  if (with_gradient) t.slope = dot(t.g, d.direction);
  return t;
}

// Minimiser of the quadratic through (lo, f_lo) with slope s_lo and (hi, f_hi), kept inside
// the middle 80% of the interval; bisection when the quadratic is unusable.
double interpolate(double lo, double f_lo, double s_lo, double hi, double f_hi) {
  const double width = hi - lo;
  const double curvature = f_hi - f_lo - s_lo * width;
  double alpha = lo + width / 2;
  if (std::isfinite(f_hi) && curvature > 0) alpha = lo - s_lo * width * width / (2 * curvature);
  const double a = std::min(lo, hi), b = std::max(lo, hi), margin = 0.1 * (b - a);
  return std::clamp(alpha, a + margin, b - margin);
}

bool armijo(const Trial& t, double f0, double slope0) { return t.ok && t.f <= f0 + kArmijo * t.alpha * slope0; }

// A step whose predicted decrease lies below the rounding of f cannot show a decrease: the
// search is over.
bool below_rounding(double alpha, double slope0, double f0) {
  constexpr double kRoundingUlps = 16 * std::numeric_limits<double>::epsilon();
  return std::fabs(alpha * slope0) <= kRoundingUlps * std::max(1.0, std::fabs(f0));
}

LineSearchResult accept(RunContext& run, Trial t, bool need_gradient) {
  LineSearchResult r;
  if (t.g.empty() && need_gradient) {
    double f;
    if (!run.evaluator.gradient(t.x, f, t.g)) return r;
    t.f = f;
  }
  r.accepted = true;
  r.alpha = t.alpha;
  r.x = std::move(t.x);
  r.f = t.f;
  r.g = std::move(t.g);
  return r;
}

LineSearchResult backtrack(RunContext& run, const Path& d, double alpha, double slope0, bool halving,
                           bool need_gradient) {
  for (int i = 0; i < kMaxTrials && alpha > 0; ++i) {
    if (i > 0 && below_rounding(alpha, slope0, run.f)) break;
    Trial t = evaluate(run, d, alpha, false);
    if (armijo(t, run.f, slope0)) return accept(run, std::move(t), need_gradient);
    if (!t.ok) alpha *= 0.1;
    else if (halving) alpha *= 0.5;
    else alpha = interpolate(0, run.f, slope0, alpha, t.f);
  }
  return {};
}

LineSearchResult zoom(RunContext& run, const Path& d, Trial lo, Trial hi, double slope0, double sigma,
                      bool need_gradient) {
  for (int i = 0; i < kMaxTrials; ++i) {
    const double alpha = interpolate(lo.alpha, lo.f, lo.slope, hi.alpha, hi.f);
    if (alpha == lo.alpha || alpha == hi.alpha) break;
    if (below_rounding(alpha - lo.alpha, slope0, run.f)) break;
    Trial t = evaluate(run, d, alpha, true);
    if (!armijo(t, run.f, slope0) || t.f >= lo.f) {
      hi = std::move(t);
      continue;
    }
    if (std::fabs(t.slope) <= -sigma * slope0) return accept(run, std::move(t), need_gradient);
    if (t.slope * (hi.alpha - lo.alpha) >= 0) hi = lo;
    lo = std::move(t);
  }
  if (lo.alpha > 0 && lo.ok) return accept(run, std::move(lo), need_gradient);
  return {};
}

LineSearchResult search_wolfe(RunContext& run, const Path& d, double alpha, double alpha_max,
                              double slope0, double sigma, bool need_gradient) {
  Trial previous;
  previous.alpha = 0;
  previous.f = run.f;
  previous.slope = slope0;
  previous.ok = true;
  for (int i = 0; i < kMaxTrials; ++i) {
    Trial t = evaluate(run, d, alpha, true);
    if (!armijo(t, run.f, slope0) || (i > 0 && t.f >= previous.f))
      return zoom(run, d, std::move(previous), std::move(t), slope0, sigma, need_gradient);
    if (std::fabs(t.slope) <= -sigma * slope0) return accept(run, std::move(t), need_gradient);
    if (t.slope >= 0) return zoom(run, d, std::move(t), std::move(previous), slope0, sigma, need_gradient);
    if (alpha >= alpha_max) return accept(run, std::move(t), need_gradient);
    previous = std::move(t);
    alpha = std::min(4 * alpha, alpha_max);
  }
  return {};
}

}  // namespace

LineSearchResult search_line(RunContext& run, const Vector& direction, double first_alpha, bool need_gradient) {
  // A direction that leaves the box at a bound parameter is bent along the bound; when that
  // spoils descent, the projected steepest descent serves instead.
  Path path{run.x, run.box.feasible_direction(run.x, direction)};
  Vector& d = path.direction;
  double slope0 = dot(run.g, d);
  if (!(slope0 < 0)) {
    Vector steepest(run.g.size());
    for (std::size_t i = 0; i < steepest.size(); ++i) steepest[i] = -run.g[i];
    d = run.box.feasible_direction(run.x, steepest);
    slope0 = dot(run.g, d);
    if (!(slope0 < 0)) return {};
    first_alpha = std::min(first_alpha, 1.0 / std::max(norm2(d), 1e-300));
  }
  double cap = first_alpha;
  if (std::isfinite(run.settings.maxstep) && norm2(d) > 0) cap = std::min(cap, run.settings.maxstep / norm2(d));
  run.box.settle(path.start, d, run.g, cap);
  slope0 = dot(run.g, d);
  if (!(slope0 < 0)) {
    // Nothing left to search along: the settled start is the step when it is no higher.
    if (path.start == run.x) return {};
    Trial t = evaluate(run, Path{path.start, Vector(d.size(), 0.0)}, 1, need_gradient);
    if (!t.ok || t.f > run.f) return {};
    return accept(run, std::move(t), need_gradient);
  }
  double alpha_max = run.box.max_step(path.start, d);
  const double length = norm2(d);
  if (std::isfinite(run.settings.maxstep) && length > 0) alpha_max = std::min(alpha_max, run.settings.maxstep / length);
  if (!(alpha_max > 0)) return {};
  const double alpha = std::min(first_alpha, alpha_max);
  switch (run.settings.line_search) {
    case LineSearchKind::Halving: return backtrack(run, path, alpha, slope0, true, need_gradient);
    case LineSearchKind::Interpolating: return backtrack(run, path, alpha, slope0, false, need_gradient);
    case LineSearchKind::Wolfe:
      return search_wolfe(run, path, alpha, alpha_max, slope0, run.settings.line_search_precision, need_gradient);
  }
  return {};
}

// Newton steps at the end of a run (see techniques.h): on the problem's Hessian, or on
// central differences of its analytic gradients, from the point where a technique stopped,
// until the step is below kStepTolerance of every free parameter. The criteria that end a
// technique are relative to the objective, which on a flat surface leaves the parameters 1e-4
// or 1e-3 from the optimum; these steps take them to what the gradient's rounding allows.
// Where that rounding is itself the limit (near a singular covariance block the analytic
// gradient carries noise that the differences of the Hessian reveal), the last steps take
// the gradient and Hessian from central differences of objective values instead. A problem
// without an analytic gradient takes all its steps on those differences. Each accepted step
// is one more iteration of the run, within the run's MAXITER=.
#include <algorithm>
#include <cmath>
#include <limits>

#include "difference_derivatives.h"
#include "hessian_update.h"
#include "techniques.h"

namespace {

constexpr double kStepTolerance = 1e-8;      // largest step, relative to each parameter
constexpr double kNegligibleStep = 1e-10;    // a last step below this is not taken
constexpr double kStandardErrorShare = 1e-2; // a parameter near 0 is measured by this share of its standard error
constexpr double kObjectiveNoise = 1e-12;    // relative change of the objective within its rounding
constexpr double kObjectiveRounding = 1e-10; // the most rounding a value summed over many records carries
constexpr double kGradientStep = 1e-4;       // central differences of gradients, relative to each size
constexpr double kValueStep = 1e-3;          // of values (five-point gradient)
constexpr double kValueCurvatureShare = 1e-10; // a second difference below this share of the value is rounding
constexpr int kMostStepGrowths = 6;
constexpr int kMostSteps = 50;
constexpr int kMostValueSteps = 8;
constexpr int kMostValueStarts = 3;
constexpr std::size_t kMostValueParameters = 6;  // the value differences cost 2 n (n + 1) objectives
constexpr int kMostHalvings = 12;
constexpr int kMostValueHalvings = 4;
constexpr int kMostFlatSteps = 2;         // successive steps within rounding that end the steps
constexpr double kLargestRidge = 1e16;
constexpr double kBoundReach = 10;
constexpr double kBoundStandardErrors = 3;         // a bound within this many Newton steps is tried first
constexpr double kNearBoundShare = 1e-7;  // of the largest parameter: a distance to a bound the steps cannot tell
constexpr double kBoundNoiseMultiple = 4;  // a bound higher by no more than this many times that noise is as low
constexpr double kNoiseLead = 10;  // a step this many times longer than the gradient's noise makes it

Vector negated(const Vector& v) {
  Vector r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = -v[i];
  return r;
}

double flat_allowance(const RunContext& run, double f) { return singular_allowance(run.settings, f); }

// The Newton direction on the free set at x. Where H_FF is singular (parameters that only
// their sum identifies, such as copies of one variance: their columns of H are equal), the
// step solves the equations of the columns that are not dependent on earlier ones and leaves
// the others where they are, provided the gradient lies in H_FF's range: what it leaves
// unexplained, times each parameter's size, would move the objective by no more than
// `allowance`. Otherwise (and where H_FF is indefinite) the direction has twice the smallest
// ridge that makes H_FF positive definite. False when none does.
bool newton_direction(const Matrix& h, const std::vector<std::size_t>& free, const Vector& g, const Vector& x,
                      double allowance, const Box& box, Vector& d) {
  if (newton_step_on_range(h, free, g, x, allowance, d, &box)) return true;
  double largest = 0;
  for (std::size_t i : free) largest = std::max(largest, std::fabs(h.at(i, i)));
  // The ridge is relative to the Hessian's size: its units are those of the parameters.
  const double size = largest > 0 ? largest : 1e-2;
  double ridge = 0;
  while (!solve_on_subset(h, free, ridge, negated(g), d)) {
    ridge = ridge == 0 ? 1e-8 * size : ridge * 10;
    if (ridge > kLargestRidge * size) return false;
  }
  // Twice the ridge that first works: that one may leave a pivot of rounding (a single
  // negative curvature -c meets the ridge c itself), and a step to the end of the box.
  return ridge == 0 || solve_on_subset(h, free, 2 * ridge, negated(g), d);
}

std::vector<std::size_t> all_indexes(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// The size of each parameter: the larger of its magnitude and a share of its standard error
// (sqrt of 2 (H_FF^-1)_ii for -2 log L) where h gives one; a parameter at 0 with neither is
// measured by the largest parameter, so that every size is relative to the problem's units.
// H_FF is factored once. A parameter whose column of H_FF depends on earlier ones has no
// standard error of its own (a singular H_FF's inverse would give rounding there).
Vector parameter_sizes(const Matrix& h, const std::vector<std::size_t>& free, const Vector& x) {
  Vector size(x.size());
  double largest = 0;
  for (double v : x) largest = std::max(largest, std::fabs(v));
  SubsetFactor factor;
  const bool factored = h.n == x.size() && factor.factor(h, free, 0, kDependentPivot);
  std::vector<bool> is_free(x.size(), false);
  for (std::size_t position = 0; position < free.size(); ++position) {
    if (!factored || !factor.dependent[position]) is_free[free[position]] = true;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    size[i] = std::fabs(x[i]);
    Vector unit(x.size(), 0.0), column;
    unit[i] = 1.0;
    if (factored && is_free[i] && factor.solve(unit, column) && column[i] > 0) {
      size[i] = std::max(size[i], kStandardErrorShare * std::sqrt(2 * column[i]));
    }
    if (!(size[i] > 0)) size[i] = largest > 0 ? largest : 1.0;
  }
  return size;
}

// True when every element of d is below kStepTolerance of its parameter's size.
bool step_is_small(const Matrix& h, const std::vector<std::size_t>& free, const Vector& x, const Vector& d) {
  const Vector size = parameter_sizes(h, free, x);
  for (std::size_t i : free) {
    if (!(std::fabs(d[i]) <= kStepTolerance * size[i])) return false;
  }
  return true;
}

// True when a free parameter lies within kBoundStandardErrors standard errors (sqrt(2 (H^-1)_ii)
// for -2 log L, on the run's Hessian) of one of its bounds.
bool bound_within_standard_errors(const RunContext& run, const std::vector<std::size_t>& free) {
  SubsetFactor factor;
  if (!factor.factor(run.h, free, 0, 0.0)) return !free.empty();
  for (std::size_t i : free) {
    Vector unit(run.x.size(), 0.0), column;
    unit[i] = 1.0;
    if (!factor.solve(unit, column) || !(column[i] > 0)) return true;
    const double reach = kBoundStandardErrors * std::sqrt(2 * column[i]);
    if (run.x[i] - run.box.lower[i] <= reach || run.box.upper[i] - run.x[i] <= reach) return true;
  }
  return false;
}

double objective_noise(double f) { return kObjectiveNoise * std::max(1.0, std::fabs(f)); }

// Whether the run has reported as many iterations as MAXITER= allows: no further step is taken.
bool at_iteration_limit(const RunContext& run, long k) { return k >= run.settings.maxiter; }

// The Newton decrement g'H^-1 g at a point (on its free set, along the feasible direction),
// or NaN when no ridge makes H positive definite.
double decrement_at(const RunContext& run, const Vector& x, const Vector& g, const Matrix& h) {
  Vector d;
  if (!newton_direction(h, run.box.free_set(x, g), g, x, flat_allowance(run, run.f), run.box, d)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return -dot(g, run.box.feasible_direction(x, d));
}

// The change of the objective from the current point to xt as the analytic gradients account
// for it (the trapezoid rule along the step): exact for a quadratic, and blind to the rounding
// of the objective's value, which sums terms over every record.
double gradient_change(const RunContext& run, const Vector& xt, const Vector& gt) {
  double change = 0;
  for (std::size_t i = 0; i < xt.size(); ++i) change += 0.5 * (run.g[i] + gt[i]) * (xt[i] - run.x[i]);
  return change;
}

// Whether the objective's value at xt is no higher than the current one, or higher only by its
// rounding while the gradients show a decrease.
bool lower_or_within_rounding(const RunContext& run, const Vector& xt, double ft, const Vector& gt) {
  if (ft < run.f) return true;
  return ft <= run.f + kObjectiveRounding * std::max(1.0, std::fabs(run.f)) && gradient_change(run, xt, gt) < 0;
}

// A trial point is accepted when it lowers the objective, or when it stays within the
// objective's rounding, the gradients show a decrease and the Newton decrement falls: near the
// optimum the objective's value no longer shows progress, the gradient still does. A step
// that does neither (a bound or a region where the objective is not defined stops it) is not
// taken.
bool accepts(const RunContext& run, double decrement, const Vector& xt, double f, const Vector& gt,
             double trial_decrement) {
  if (f < run.f) return true;
  return lower_or_within_rounding(run, xt, f, gt) && trial_decrement < decrement;
}

// The Hessian at x, whose objective and gradient are f and g: the module's (evaluated with
// them when `evaluate` is set), or central differences of the analytic gradient with steps
// relative to the sizes under `previous`, and the gradient's noise estimated from them.
bool hessian_at(RunContext& run, const Vector& x, const Matrix& previous, bool evaluate, double& f, Vector& g,
                Matrix& h, Vector& noise) {
  noise.assign(x.size(), 0.0);
  if (run.evaluator.has_hessian()) return !evaluate || run.evaluator.hessian(x, f, g, h);
  if (evaluate && !run.evaluator.gradient(x, f, g)) return false;
  Vector steps = parameter_sizes(previous, all_indexes(x.size()), x);
  for (double& s : steps) s *= kGradientStep;
  return gradient_difference_hessian(run.evaluator, run.box, x, g, steps, h, noise);
}

// True when the gradient's noise could move the Newton step by more than the step tolerance.
bool gradient_noise_matters(const RunContext& run, const Vector& noise) {
  const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
  const Vector size = parameter_sizes(run.h, free, run.x);
  for (std::size_t i : free) {
    if (run.h.at(i, i) > 0 && noise[i] > kStepTolerance * size[i] * run.h.at(i, i)) return true;
  }
  return false;
}

// True when the step d goes further than the gradient's noise could take it: some free
// parameter's step exceeds kNoiseLead times its noise over its curvature. The gradient still
// leads there, whatever its noise (near a singular covariance block, a point off the optimum
// by a gradient many times its noise).
bool step_beyond_noise(const RunContext& run, const std::vector<std::size_t>& free, const Vector& d,
                       const Vector& noise) {
  for (std::size_t i : free) {
    const double curvature = run.h.at(i, i);
    if (curvature > 0 && std::fabs(d[i]) * curvature > kNoiseLead * noise[i]) return true;
  }
  return false;
}

void report_step(RunContext& run, long& k, const Vector& x_prev, double f_prev) {
  IterationFacts facts;
  facts.x = &run.x;
  facts.f = run.f;
  facts.g = &run.g;
  facts.x_prev = &x_prev;
  facts.f_prev = f_prev;
  run.monitor.report(++k, facts);
}

// The run takes the point xt, its value ft and gradient gt (moved from), as iteration k + 1.
void move_to(RunContext& run, long& k, Vector& xt, double ft, Vector& gt) {
  const Vector x_prev = run.x;
  const double f_prev = run.f;
  run.x = std::move(xt);
  run.f = ft;
  run.g = std::move(gt);
  report_step(run, k, x_prev, f_prev);
}

// The step below the tolerance that ends the Newton steps is still taken (and reported) when
// the objective does not rise: it leaves the point about its square from the optimum rather
// than the step itself, so fits that stop from different sides agree. Where the objective's
// value rises, even by its last place, the step is left out: the point is already as close as
// the value can tell, and the history the run reports never climbs at its end. A step below
// kNegligibleStep of every free parameter changes no estimate anyone reads: it is not
// evaluated.
void take_last_step(RunContext& run, long& k, const Vector& d) {
  if (at_iteration_limit(run, k)) return;
  const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
  const Vector size = parameter_sizes(run.h, free, run.x);
  bool negligible = true;
  for (std::size_t i : free) negligible = negligible && std::fabs(d[i]) <= kNegligibleStep * size[i];
  if (negligible) return;
  const Vector xt = run.box.step_point(run.x, d, std::min(1.0, run.box.max_step(run.x, d)));
  if (xt == run.x) return;
  double ft;
  Vector gt;
  Matrix ht;
  const bool evaluated = run.evaluator.has_hessian() ? run.evaluator.hessian(xt, ft, gt, ht)
                                                     : run.evaluator.gradient(xt, ft, gt);
  if (!evaluated || ft > run.f) return;
  const Vector x_prev = run.x;
  const double f_prev = run.f;
  run.x = xt;
  run.f = ft;
  run.g = std::move(gt);
  if (run.evaluator.has_hessian()) run.h = std::move(ht);
  report_step(run, k, x_prev, f_prev);
}

// Near a singular covariance block the objective is far from quadratic in the parameter that
// heads for its bound, and Newton steps only creep towards it. When the step's line meets a
// bound within kBoundReach steps, the point on the bound is tried first and taken when it is
// lower. `ht` is evaluated when the problem has a Hessian.
bool lower_on_bound(RunContext& run, const Vector& start, const Vector& d, Vector& xt, double& ft, Vector& gt,
                    Matrix& ht) {
  const double reach = run.box.max_step(start, d);
  if (!(reach > 1.0 && reach <= kBoundReach)) return false;
  xt = run.box.step_point(start, d, reach);
  const bool evaluated = run.evaluator.has_hessian() ? run.evaluator.hessian(xt, ft, gt, ht)
                                                     : run.evaluator.gradient(xt, ft, gt);
  return evaluated && ft < run.f;
}

// The free set of the value differences. A parameter on its bound that the analytic gradient
// frees (near a singular covariance block its noise can) stays on the bound where the
// objective one size of the parameter inward is no lower, beyond its rounding, than here.
// False where it is lower: the point is no stationary one.
bool value_free_set(RunContext& run, std::vector<std::size_t>& free) {
  const std::vector<std::size_t> analytic = run.box.free_set(run.x, run.g);
  const Vector size = parameter_sizes(run.h, analytic, run.x);
  free.clear();
  for (std::size_t i : analytic) {
    const bool at_lower = run.x[i] <= run.box.lower[i];
    if (!at_lower && run.x[i] < run.box.upper[i]) {
      free.push_back(i);
      continue;
    }
    Vector inward = run.x;
    inward[i] += at_lower ? size[i] : -size[i];
    double f = 0;
    if (run.evaluator.objective(inward, f) && f < run.f - kObjectiveRounding * std::max(1.0, std::fabs(run.f)))
      return false;
  }
  return true;
}

// Newton steps on the gradient (five-point differences) and Hessian (three-point, kept from
// the first point) of objective values, for a few free parameters. A step is taken when the
// objective stays within its rounding (kObjectiveRounding: near a singular block the value
// carries more than elsewhere); the steps end when one is below the tolerance or no longer
// half the one before (the objective's rounding then leads them). Returns `earlier`
// unless the values show the point stationary: they refine a point the analytic steps reached.
NewtonFinish refine_on_values(RunContext& run, long& k, NewtonFinish earlier) {
  // A point on a bound changes the free set: the differences start again from it.
  for (int start = 0; start < kMostValueStarts; ++start) {
    std::vector<std::size_t> free;
    if (!value_free_set(run, free)) return NewtonFinish::Stalled;
    if (free.empty()) return NewtonFinish::Converged;
    if (free.size() > kMostValueParameters) return earlier;
    const Vector size = parameter_sizes(run.h, free, run.x);
    Vector steps(run.x.size(), 0.0);
    for (std::size_t i : free) steps[i] = kValueStep * size[i];
    auto fits = [&](const Vector& x) {
      for (std::size_t i : free)
        if (x[i] - 2 * steps[i] < run.box.lower[i] || x[i] + 2 * steps[i] > run.box.upper[i]) return false;
      return true;
    };
    Vector gv;
    Matrix hv;
    if (!fits(run.x) || !value_difference_derivatives(run.evaluator, run.x, run.f, free, steps, gv, &hv))
      return earlier;
    double previous_step = std::numeric_limits<double>::infinity();
    bool fresh = true;  // hv is the Hessian of the current point
    bool restart = false;
    for (int step = 0; step < kMostValueSteps && !restart; ++step) {
      Vector d;
      if (!newton_direction(hv, free, gv, run.x, flat_allowance(run, run.f), run.box, d)) return earlier;
      d = run.box.feasible_direction(run.x, d);
      // The step relative to each parameter's size; once it no longer halves, on a Hessian of
      // this point, the values' rounding leads it.
      double relative_step = 0;
      for (std::size_t i : free) relative_step = std::max(relative_step, std::fabs(d[i]) / size[i]);
      if (!(relative_step < 0.5 * previous_step)) {
        if (fresh) return NewtonFinish::Converged;
        if (!value_difference_derivatives(run.evaluator, run.x, run.f, free, steps, gv, &hv)) return earlier;
        fresh = true;
        previous_step = std::numeric_limits<double>::infinity();
        --step;
        continue;
      }
      previous_step = relative_step;
      if (step_is_small(hv, free, run.x, d)) return NewtonFinish::Converged;
      if (at_iteration_limit(run, k)) return earlier;
      Vector xt, gt;
      Matrix ht;
      double ft = 0;
      Vector start = run.x;
      run.box.settle(start, d, gv, 1.0);
      bool accepted = lower_on_bound(run, start, d, xt, ft, gt, ht);
      double alpha = std::min(1.0, run.box.max_step(start, d));
      for (int halving = 0; halving < kMostValueHalvings && alpha > 0 && !accepted; ++halving, alpha *= 0.5) {
        xt = run.box.step_point(start, d, alpha);
        if (!run.evaluator.gradient(xt, ft, gt)) continue;
        accepted = ft <= run.f + kObjectiveRounding * std::max(1.0, std::fabs(run.f));
      }
      if (!accepted) return earlier;
      move_to(run, k, xt, ft, gt);
      restart = !fits(run.x);
      fresh = false;
      if (!restart && !value_difference_derivatives(run.evaluator, run.x, run.f, free, steps, gv, nullptr))
        return earlier;
    }
    if (!restart) return earlier;
  }
  return earlier;
}

// Steps of the value differences for the free parameters at the current point: kValueStep of
// each parameter's size, its magnitude or a share of its standard error, sqrt(2 / H_ii). The
// curvature H_ii is measured here by second differences along the parameter, from kValueStep
// of the size the caller gives (from an approximate Hessian, or a magnitude near 0, no guide)
// and ten times longer while the difference is lost in the value's rounding (below
// kValueCurvatureShare of the value), at most kMostStepGrowths times. No step is longer than
// half the room a bound leaves (the five-point gradient reaches two steps to each side). False
// when a free parameter has no room on a side, or its first differences cannot be evaluated.
bool value_steps(RunContext& run, const std::vector<std::size_t>& free, const Vector& size, Vector& steps) {
  steps.assign(run.x.size(), 0.0);
  const double lost = kValueCurvatureShare * std::max(1.0, std::fabs(run.f));
  for (std::size_t i : free) {
    const double limit = 0.5 * std::min(run.x[i] - run.box.lower[i], run.box.upper[i] - run.x[i]);
    double h = std::min(kValueStep * size[i], limit);
    if (!(h > 0)) return false;
    double probe = h, curvature = 0;  // the longest step evaluated, and the curvature along it
    for (int growth = 0;; ++growth) {
      Vector up = run.x, down = run.x;
      up[i] += h;
      down[i] -= h;
      double fp = 0, fm = 0;
      if (!run.evaluator.objective(up, fp) || !run.evaluator.objective(down, fm)) {
        if (growth == 0) return false;
        break;
      }
      probe = h;
      const double second = std::fabs(fp - 2 * run.f + fm);
      curvature = second / (h * h);
      if (second >= lost || growth == kMostStepGrowths || h >= limit) break;
      h = std::min(10 * h, limit);
    }
    // Never longer than the probe: where the curvature stays in the rounding, the parameter is
    // flat at every scale measured, and its standard error means nothing.
    double fitted = std::fabs(run.x[i]);
    if (curvature > 0) fitted = std::max(fitted, kStandardErrorShare * std::sqrt(2 / curvature));
    steps[i] = std::min(kValueStep * fitted, probe);
    if (!(steps[i] > 0)) steps[i] = probe;
  }
  return true;
}

// The value differences at the current point, over its free set: the gradient (active
// elements as `g` had them, so that the free set stays) and, when `h` is given, the Hessian.
bool value_derivatives_here(RunContext& run, const std::vector<std::size_t>& free, const Vector& steps, Matrix* h) {
  Vector gv;
  if (!value_difference_derivatives(run.evaluator, run.x, run.f, free, steps, gv, h)) return false;
  for (std::size_t i : free) run.g[i] = gv[i];
  return true;
}

// The gradient at xt (value ft) from the value differences over the free set, with the active
// elements of the current point's gradient.
bool value_gradient_at(RunContext& run, const Vector& xt, double ft, const std::vector<std::size_t>& free,
                       const Vector& steps, Vector& gt) {
  Vector gv;
  if (!value_difference_derivatives(run.evaluator, xt, ft, free, steps, gv, nullptr)) return false;
  gt = run.g;
  for (std::size_t i : free) gt[i] = gv[i];
  return true;
}

}  // namespace

NewtonFinish finish_on_value_differences(RunContext& run, bool& judged) {
  judged = false;
  long k = run.monitor.last_iteration();
  // The technique's gradient (forward differences; none for the simplex) tells the free set.
  if (run.g.size() != run.x.size() && !run.evaluator.gradient(run.x, run.f, run.g)) return NewtonFinish::Stalled;
  // A point on a bound changes the free set, and the steps: the differences start again.
  for (int start = 0; start < kMostValueStarts; ++start) {
    const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
    if (free.empty()) return NewtonFinish::Converged;
    Vector steps;
    if (!value_steps(run, free, parameter_sizes(run.h, free, run.x), steps)) return NewtonFinish::Stalled;
    auto fits = [&](const Vector& x) {
      for (std::size_t i : free)
        if (x[i] - 2 * steps[i] < run.box.lower[i] || x[i] + 2 * steps[i] > run.box.upper[i]) return false;
      return true;
    };
    Matrix hv;
    if (!value_derivatives_here(run, free, steps, &hv)) return NewtonFinish::Stalled;
    run.h = std::move(hv);
    judged = true;
    double previous_step = std::numeric_limits<double>::infinity();
    bool retaken = false;  // the Hessian was taken again since a step last halved its predecessor
    bool restart = false;
    for (int step = 0; step < kMostSteps && !restart; ++step) {
      Vector d;
      if (!newton_direction(run.h, free, run.g, run.x, flat_allowance(run, run.f), run.box, d)) {
        return NewtonFinish::Stalled;
      }
      d = run.box.feasible_direction(run.x, d);
      if (step_is_small(run.h, free, run.x, d)) return NewtonFinish::Converged;
      // A step that no longer halves the one before is led by the rounding of the values, or
      // by the Hessian of an earlier point: the Hessian is taken again here and its step is
      // taken. Where the steps still do not halve, the point is as close as the values tell.
      double relative_step = 0;
      for (std::size_t i : free) relative_step = std::max(relative_step, std::fabs(d[i]) / steps[i]);
      if (!std::isfinite(relative_step)) return NewtonFinish::Stalled;
      if (!(relative_step < 0.5 * previous_step)) {
        if (retaken) return NewtonFinish::AtRounding;
        Matrix here;
        if (!value_steps(run, free, parameter_sizes(run.h, free, run.x), steps) ||
            !value_derivatives_here(run, free, steps, &here)) {
          return NewtonFinish::Stalled;
        }
        run.h = std::move(here);
        retaken = true;
        previous_step = std::numeric_limits<double>::infinity();
        continue;
      }
      if (std::isfinite(previous_step)) retaken = false;
      previous_step = relative_step;
      if (at_iteration_limit(run, k)) return NewtonFinish::IterationLimit;
      Vector start_point = run.x;
      run.box.settle(start_point, d, run.g, 1.0);
      const double predicted = -dot(run.g, d);
      // A trial point is taken when it lowers the objective, or when it stays within the
      // value's rounding and the gradients at its ends account for a decrease along the step.
      Vector xt, gt;
      double ft = 0;
      bool accepted = false;
      double alpha = std::min(1.0, run.box.max_step(start_point, d));
      for (int halving = 0; halving < kMostValueHalvings && alpha > 0 && !accepted; ++halving, alpha *= 0.5) {
        xt = run.box.step_point(start_point, d, alpha);
        gt.clear();
        if (!run.evaluator.objective(xt, ft)) continue;
        accepted = ft < run.f;
        if (!accepted && ft <= run.f + kObjectiveRounding * std::max(1.0, std::fabs(run.f)) && fits(xt)) {
          if (!value_gradient_at(run, xt, ft, free, steps, gt)) return NewtonFinish::Stalled;
          accepted = gradient_change(run, xt, gt) < 0;
        }
      }
      if (!accepted) return predicted <= objective_noise(run.f) ? NewtonFinish::AtRounding : NewtonFinish::Stalled;
      restart = !fits(xt);
      // The gradient of the new point: its differences, whose change over the step corrects
      // the Hessian along it (the curvature changes on the way to the minimiser); or where the
      // steps no longer fit, the technique's differences, which choose the free set of the
      // next start.
      if (gt.empty() && (restart ? !run.evaluator.gradient(xt, ft, gt) : !value_gradient_at(run, xt, ft, free, steps, gt))) {
        return NewtonFinish::Stalled;
      }
      const Vector x_prev = run.x, g_prev = run.g;
      const double f_prev = run.f;
      run.x = std::move(xt);
      run.f = ft;
      run.g = std::move(gt);
      judged = !restart;
      if (!restart) {
        update_hessian_approximation(run.h, difference(run.x, x_prev), difference(run.g, g_prev), UpdateFormula::Bfgs);
      }
      report_step(run, k, x_prev, f_prev);
    }
    if (!restart) return NewtonFinish::Stalled;
  }
  return NewtonFinish::Stalled;
}

namespace {

// A free parameter that the steps left within kNearBoundShare of the largest parameter from
// a finite bound is moved onto it, together with every other such parameter, where the
// objective there is no higher beyond its rounding: the point differs from the one reached
// by less than the steps can tell, and the parameter is on its bound as a run that reached it
// exactly would have it. The move is reported as one more iteration, within MAXITER=.
//
// Near a singular covariance block the objective carries noise of its own, well above the
// rounding of a sum: values a thousandth of the way to the bound apart differ by 4e-7 where
// the whole move changes nothing else. A bound higher by no more than kBoundNoiseMultiple
// times that spread (each moved parameter's values kObjectiveNoiseShare of its distance to
// either side) is as low as the point: on a smooth objective the spread is a thousandth of the move's
// own change, and hides no rise.
double noise_towards(RunContext& run, const Vector& target) {
  double noise = 0;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != run.x[i]) noise = std::max(noise, objective_noise(run, i, target[i] - run.x[i]));
  }
  return noise;
}

// A point the noise lets onto a bound is no optimum where one of the parameters moved there is
// lower a step inward, kInwardProbeShare of its size (its magnitude, at least a hundredth of the
// largest parameter), by more than GCONV's share of the objective's scale (1e-8 when it is
// off): on the bound its gradient, noisy there, could hold it, and the check of the run's end
// would no longer move it. Near a singular block the objective can be as flat as its noise
// towards a bound that is not the optimum, and fall again further in.
constexpr double kInwardProbeShare = 1e-3;

bool lower_inward(RunContext& run, const Vector& xt, double ft, double largest) {
  const double threshold = run.settings.gconv.threshold > 0 ? run.settings.gconv.threshold : 1e-8;
  const double allowed = threshold * std::max(objective_scale_at(run.settings, ft), 1e-300);
  for (std::size_t i = 0; i < xt.size(); ++i) {
    if (xt[i] == run.x[i]) continue;
    const double step = kInwardProbeShare * std::max(std::fabs(run.x[i]), 1e-2 * largest);
    Vector probe = xt;
    probe[i] = std::clamp(xt[i] + (xt[i] == run.box.lower[i] ? step : -step), run.box.lower[i], run.box.upper[i]);
    double f = 0;
    if (probe[i] != xt[i] && run.evaluator.objective(probe, f) && f < ft - allowed) return true;
  }
  return false;
}

void onto_near_bounds(RunContext& run) {
  long k = run.monitor.last_iteration();
  if (at_iteration_limit(run, k)) return;
  double largest = 0;
  for (double v : run.x) largest = std::max(largest, std::fabs(v));
  const double reach = kNearBoundShare * largest;
  Vector xt = run.x;
  bool moved = false;
  for (std::size_t i = 0; i < xt.size(); ++i) {
    if (run.box.lower[i] == run.box.upper[i]) continue;
    if (xt[i] > run.box.lower[i] && xt[i] - run.box.lower[i] <= reach) {
      xt[i] = run.box.lower[i];
      moved = true;
    } else if (xt[i] < run.box.upper[i] && run.box.upper[i] - xt[i] <= reach) {
      xt[i] = run.box.upper[i];
      moved = true;
    }
  }
  if (!moved) return;
  double ft = 0;
  Vector gt;
  try {
    if (!run.evaluator.gradient(xt, ft, gt)) return;
    if (!(ft <= run.f + kObjectiveRounding * std::max(1.0, std::fabs(run.f)))) {
      if (!(ft <= run.f + kBoundNoiseMultiple * noise_towards(run, xt)) || lower_inward(run, xt, ft, largest)) return;
    }
  } catch (const RunStop&) {
    return;
  }
  move_to(run, k, xt, ft, gt);
}

NewtonFinish newton_steps(RunContext& run);

}  // namespace

NewtonFinish finish_with_newton_steps(RunContext& run) {
  const NewtonFinish end = newton_steps(run);
  if (end == NewtonFinish::Converged || end == NewtonFinish::AtRounding) onto_near_bounds(run);
  return end;
}

namespace {

NewtonFinish newton_steps(RunContext& run) {
  long k = run.monitor.last_iteration();
  try {
    double f;
    Vector g, noise(run.x.size(), 0.0);
    Matrix h;
    // Without the problem's Hessian, a quasi-Newton approximation that began as differences of
    // the gradient serves as it stands and is updated by each step; differences at the current
    // point (2 n gradients) replace it where a step on it fails or stays within rounding, and
    // from the start where a bound lies within a parameter's standard error (there the
    // objective is far from quadratic and the gradient may carry noise only they reveal).
    bool approximate = !run.evaluator.has_hessian() && run.h_from_differences && run.h.n == run.x.size() &&
                       !bound_within_standard_errors(run, run.box.free_set(run.x, run.g));
    run.h_from_differences = false;
    if (approximate) {
      if (!run.evaluator.gradient(run.x, f, g)) return NewtonFinish::Stalled;
    } else if (!hessian_at(run, run.x, run.h, true, f, g, h, noise)) {
      return NewtonFinish::Stalled;
    }
    run.f = f;
    run.g = std::move(g);
    if (!approximate) run.h = std::move(h);
    int flat_steps = 0;
    // Differences of the gradient at the current point in place of the approximation.
    auto differences_here = [&]() {
      double fh = run.f;
      Vector gh = run.g;
      Matrix hh;
      if (!hessian_at(run, run.x, run.h, false, fh, gh, hh, noise)) return false;
      run.h = std::move(hh);
      approximate = false;
      flat_steps = 0;
      return true;
    };
    NewtonFinish end = NewtonFinish::Stalled;
    for (int step = 0; step < kMostSteps; ++step) {
      const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
      if (free.empty()) return NewtonFinish::Converged;
      Vector d;
      const bool directed = newton_direction(run.h, free, run.g, run.x, flat_allowance(run, run.f), run.box, d);
      if (directed) d = run.box.feasible_direction(run.x, d);
      if (!run.evaluator.has_hessian() && free.size() <= kMostValueParameters && gradient_noise_matters(run, noise) &&
          !(directed && step_beyond_noise(run, free, d, noise))) {
        // The analytic gradient no longer leads: its noise would move the step by more than
        // the tolerance, and the step is no longer than the noise could make it. The
        // differences of values take over.
        end = NewtonFinish::AtRounding;
        break;
      }
      if (!directed) return NewtonFinish::Stalled;
      if (step_is_small(run.h, free, run.x, d)) {
        // A bound within the parameter's standard error: the objective is far from quadratic
        // there, and the gradient may carry noise that only differences reveal.
        if (approximate && bound_within_standard_errors(run, free)) {
          if (!differences_here()) return NewtonFinish::Stalled;
          continue;
        }
        take_last_step(run, k, d);
        end = NewtonFinish::Converged;
        break;
      }
      if (at_iteration_limit(run, k)) return NewtonFinish::IterationLimit;
      Vector start = run.x;
      run.box.settle(start, d, run.g, 1.0);
      const double predicted = -dot(run.g, d);
      double alpha = std::min(1.0, run.box.max_step(start, d));
      Vector xt, gt;
      Matrix ht;
      double ft = 0, trial_decrement = 0;
      bool accepted = lower_on_bound(run, start, d, xt, ft, gt, ht);
      bool full_step = false;  // the Newton step itself, not a part of it or a point on a bound
      bool cut_by_bound = false;  // a bound lay short of the Newton step
      for (int halving = 0; halving < kMostHalvings && alpha > 0 && !accepted; ++halving, alpha *= 0.5) {
        xt = run.box.step_point(start, d, alpha);
        if (run.evaluator.has_hessian()) {
          if (!run.evaluator.hessian(xt, ft, gt, ht)) continue;
          trial_decrement = decrement_at(run, xt, gt, ht);
        } else {
          // Differences of gradients cost a gradient per parameter: the trial is judged on
          // the current Hessian, and the accepted point gets its own.
          if (!run.evaluator.gradient(xt, ft, gt)) continue;
          trial_decrement = decrement_at(run, xt, gt, run.h);
        }
        accepted = accepts(run, predicted, xt, ft, gt, trial_decrement);
        full_step = accepted && alpha == 1.0;
        cut_by_bound = accepted && run.box.max_step(start, d) < 1.0;
      }
      if (!accepted && approximate) {
        if (!differences_here()) return NewtonFinish::Stalled;
        continue;
      }
      if (!accepted) {
        end = predicted <= objective_noise(run.f) ? NewtonFinish::AtRounding : NewtonFinish::Stalled;
        break;
      }
      if (approximate) {
        ht = run.h;
        if (!update_hessian_approximation(ht, difference(xt, run.x), difference(gt, run.g), UpdateFormula::Bfgs))
          approximate = false;
      }
      if (!run.evaluator.has_hessian() && !approximate && !hessian_at(run, xt, run.h, false, ft, gt, ht, noise)) {
        return NewtonFinish::Stalled;
      }
      // With one free parameter the gradient's change over a step is its whole curvature:
      // where the problem's Hessian keeps missing it, the secant takes over. With more, one
      // step corrects one direction of many; the fits whose gradient carries rounding (a
      // response far from 0) then end on paths that depend on it.
      if (run.evaluator.has_hessian() && free.size() == 1) {
        run.secant.apply(ht, difference(xt, run.x), difference(gt, run.g), full_step);
      }
      // Steps that the objective cannot tell apart and that do not halve the decrement are
      // rounding: the gradient no longer leads anywhere. A step that a bound cut short is no
      // such sign: it is short because a parameter meets its bound on the way.
      const bool flat = !cut_by_bound && std::fabs(ft - run.f) <= objective_noise(run.f) &&
                        !(trial_decrement <= 0.5 * predicted);
      flat_steps = flat ? flat_steps + 1 : 0;
      const Vector x_prev = run.x;
      const double f_prev = run.f;
      run.x = std::move(xt);
      run.f = ft;
      run.g = std::move(gt);
      run.h = std::move(ht);
      report_step(run, k, x_prev, f_prev);
      if (flat && approximate) {
        if (!differences_here()) return NewtonFinish::Stalled;
        continue;
      }
      if (flat_steps >= kMostFlatSteps) {
        end = NewtonFinish::AtRounding;
        break;
      }
    }
    if (end == NewtonFinish::Stalled) return end;
    if (!run.evaluator.has_hessian() && gradient_noise_matters(run, noise)) {
      run.judged_on_values = true;
      return refine_on_values(run, k, end);
    }
    return end;
  } catch (const RunStop&) {
    // A function-call or time limit during the last steps: the point reached stands.
  }
  return NewtonFinish::Stalled;
}

}  // namespace

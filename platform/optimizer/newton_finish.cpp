// Newton steps at the end of a run (see techniques.h): on the problem's Hessian, or on
// differences of its analytic gradients, from the point where a technique stopped, until the
// step is below kStepTolerance of every free parameter. The criteria that end a technique are
// relative to the objective, which on a flat surface leaves the parameters 1e-4 or 1e-3 from
// the optimum; these steps take them to what the gradient's rounding allows. Each accepted
// step is one more iteration of the run.
#include <algorithm>
#include <cmath>
#include <limits>

#include "techniques.h"

namespace {

constexpr double kStepTolerance = 1e-8;      // largest step, relative to each parameter
constexpr double kStandardErrorShare = 1e-2; // a parameter near 0 is measured by this share of its standard error
constexpr double kObjectiveNoise = 1e-12;    // relative change of the objective within its rounding
constexpr int kMostSteps = 50;
constexpr int kMostHalvings = 12;
constexpr int kMostFlatSteps = 2;         // successive steps within rounding that end the steps
constexpr double kLargestRidge = 1e16;

Vector negated(const Vector& v) {
  Vector r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = -v[i];
  return r;
}

// The Newton direction on the free set, with the smallest ridge that makes H_FF positive
// definite. False when none does.
bool newton_direction(const Matrix& h, const std::vector<std::size_t>& free, const Vector& g, Vector& d) {
  double largest = 0;
  for (std::size_t i : free) largest = std::max(largest, std::fabs(h.at(i, i)));
  double ridge = 0;
  while (!solve_on_subset(h, free, ridge, negated(g), d)) {
    ridge = ridge == 0 ? std::max(1e-8 * largest, 1e-10) : ridge * 10;
    if (ridge > kLargestRidge) return false;
  }
  return true;
}

// True when every element of d is below kStepTolerance of its parameter's size: the larger of
// its magnitude and a share of its standard error (sqrt of 2 (H_FF^-1)_ii for -2 log L).
bool step_is_small(const Matrix& h, const std::vector<std::size_t>& free, const Vector& x, const Vector& d) {
  for (std::size_t i : free) {
    double size = std::fabs(x[i]);
    Vector unit(x.size(), 0.0), column;
    unit[i] = 1.0;
    if (solve_on_subset(h, free, 0, unit, column) && column[i] > 0) {
      size = std::max(size, kStandardErrorShare * std::sqrt(2 * column[i]));
    }
    if (!(std::fabs(d[i]) <= kStepTolerance * size)) return false;
  }
  return true;
}

double objective_noise(double f) { return kObjectiveNoise * std::max(1.0, std::fabs(f)); }

// The Newton decrement g'H^-1 g at a point (on its free set, along the feasible direction),
// or NaN when no ridge makes H positive definite.
double decrement_at(const RunContext& run, const Vector& x, const Vector& g, const Matrix& h) {
  Vector d;
  if (!newton_direction(h, run.box.free_set(x, g), g, d)) return std::numeric_limits<double>::quiet_NaN();
  return -dot(g, run.box.feasible_direction(x, d));
}

// A trial point is accepted when it lowers the objective, or when it stays within the
// objective's rounding and lowers the Newton decrement: near the optimum the objective no
// longer shows progress, the gradient still does. A step that does neither (a bound or a
// region where the objective is not defined stops it) is not taken.
bool accepts(const RunContext& run, double decrement, double f, double trial_decrement) {
  if (f < run.f) return true;
  return f <= run.f + objective_noise(run.f) && trial_decrement < decrement;
}

}  // namespace

NewtonFinish finish_with_newton_steps(RunContext& run) {
  long k = run.monitor.last_iteration();
  try {
    double f;
    Vector g;
    Matrix h;
    if (!run.evaluator.hessian(run.x, f, g, h)) return NewtonFinish::Stalled;
    run.f = f;
    run.g = std::move(g);
    run.h = std::move(h);
    int flat_steps = 0;
    for (int step = 0; step < kMostSteps; ++step) {
      const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
      if (free.empty()) return NewtonFinish::Converged;
      Vector d;
      if (!newton_direction(run.h, free, run.g, d)) return NewtonFinish::Stalled;
      d = run.box.feasible_direction(run.x, d);
      if (step_is_small(run.h, free, run.x, d)) return NewtonFinish::Converged;
      const double predicted = -dot(run.g, d);
      double alpha = std::min(1.0, run.box.max_step(run.x, d));
      bool accepted = false;
      Vector xt, gt;
      Matrix ht;
      double ft = 0, trial_decrement = 0;
      for (int halving = 0; halving < kMostHalvings && alpha > 0 && !accepted; ++halving, alpha *= 0.5) {
        xt = run.box.step_point(run.x, d, alpha);
        if (!run.evaluator.hessian(xt, ft, gt, ht)) continue;
        trial_decrement = decrement_at(run, xt, gt, ht);
        accepted = accepts(run, predicted, ft, trial_decrement);
      }
      if (!accepted) {
        return predicted <= objective_noise(run.f) ? NewtonFinish::AtRounding : NewtonFinish::Stalled;
      }
      // Steps that the objective cannot tell apart and that do not halve the decrement are
      // rounding: the gradient no longer leads anywhere.
      const bool flat = std::fabs(ft - run.f) <= objective_noise(run.f) && !(trial_decrement <= 0.5 * predicted);
      flat_steps = flat ? flat_steps + 1 : 0;
      const Vector x_prev = run.x;
      const double f_prev = run.f;
      run.x = std::move(xt);
      run.f = ft;
      run.g = std::move(gt);
      run.h = std::move(ht);
      IterationFacts facts;
      facts.x = &run.x;
      facts.f = run.f;
      facts.g = &run.g;
      facts.x_prev = &x_prev;
      facts.f_prev = f_prev;
      run.monitor.report(++k, facts);
      if (flat_steps >= kMostFlatSteps) return NewtonFinish::AtRounding;
    }
  } catch (const RunStop&) {
    // A function-call or time limit during the last steps: the point reached stands.
  }
  return NewtonFinish::Stalled;
}

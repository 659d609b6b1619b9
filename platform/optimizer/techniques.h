// The techniques of the library and what they share: the current iterate and the services of
// one run. Each technique starts from an evaluated, reported iterate 0 and returns how it ended;
// it keeps `x`, `f` and `g` at its latest accepted iterate, which is what the run returns.
#pragma once

#include "box_constraints.h"
#include "evaluator.h"
#include "hessian_update.h"
#include "optimizer_settings.h"
#include "run_monitor.h"

struct RunContext {
  const RunSettings& settings;
  const Box& box;
  Evaluator& evaluator;
  RunMonitor& monitor;
  Vector x;  // latest accepted iterate
  double f = 0;
  Vector g;  // its gradient (empty for the simplex technique)
  Matrix h;  // its Hessian, for the techniques that start from one
  // Set when `h` is a quasi-Newton approximation that began as differences of the analytic
  // gradient (not the identity): the Newton steps at the end may start from it.
  bool h_from_differences = false;
  // Set by the Newton steps at the end where the gradient's noise handed the point to the
  // differences of values: the point's stationarity then rests on them.
  bool judged_on_values = false;
  // Corrects the problem's Hessian along the steps where it keeps missing their curvature.
  SecantCorrection secant{};
};

// Reports the accepted iterate k of a technique that keeps a model Hessian, moved from
// (x_prev, f_prev), with the Newton decrement under that Hessian. True when a criterion or a
// limit ends the run, with `outcome` set.
bool finish_model_iteration(RunContext& run, long k, const Vector& x_prev, double f_prev,
                            const Matrix& hessian, RunOutcome& outcome);

// After a line search that finds no decrease: true (with the outcome of a GCONV convergence)
// when the point already satisfies GCONV by the Newton decrement on the Hessian (when the
// problem has one) or on the technique's approximation. A start at the optimum of a large
// objective leaves no decrease above rounding to find.
bool stationary_after_failed_search(RunContext& run, const Matrix& approximation, RunOutcome& outcome);

// The spread of the objective about the run's point along parameter i: the largest distance of
// the values kObjectiveNoiseShare of `step` to either side (within the bounds) from the point's
// own value; 0 where neither side can be evaluated. An objective can carry noise of its own (the
// rounding of equations whose columns are nearly dependent, a covariance block near singular).
inline constexpr double kObjectiveNoiseShare = 1e-3;
double objective_noise(RunContext& run, std::size_t i, double step);

// How the Newton steps at the end of a run ended.
enum class NewtonFinish {
  Converged,   // the Newton step is below the step tolerance of every free parameter
  AtRounding,  // no step lowers the objective, and the decrease it predicts lies within rounding
  Stalled,     // no further progress (no step accepted, no Hessian, or the step limit)
  IterationLimit,  // a step was still to be taken when the run's iterations reached MAXITER=
};

// Newton steps on the problem's Hessian (the module's, or differences of its analytic
// gradients) from the current iterate until the step is below 1e-8 of every free parameter;
// each accepted step is reported as the next iteration, and none is taken past MAXITER=. Leaves x, f, g and h at the last
// accepted point. Only for problems with an analytic gradient.
NewtonFinish finish_with_newton_steps(RunContext& run);

// The same steps for a problem without an analytic gradient: the gradient from five-point
// central differences of objective values and the Hessian from central second differences
// (corrected along each step by the gradient's change), with steps of 1e-3 of each free
// parameter's size (its magnitude, or a share of its standard error from its measured
// curvature), so that the point's stationarity is judged on a gradient accurate enough for
// GCONV, not on the forward differences the techniques step by. `judged` is set when g is that
// gradient at the point left behind (2 n (n + 1) objectives a Hessian, 4 n a gradient).
NewtonFinish finish_on_value_differences(RunContext& run, bool& judged);

RunOutcome run_quasi_newton(RunContext& run);      // QUANEW
RunOutcome run_newton_line_search(RunContext& run); // NEWRAP
RunOutcome run_newton_ridge(RunContext& run);       // NRRIDG
RunOutcome run_trust_region(RunContext& run);       // TRUREG
RunOutcome run_double_dogleg(RunContext& run);      // DBLDOG
RunOutcome run_conjugate_gradient(RunContext& run); // CONGRA
RunOutcome run_nelder_mead(RunContext& run);        // NMSIMP

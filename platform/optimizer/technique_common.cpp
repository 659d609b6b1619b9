// What the model-Hessian techniques share at the end of an accepted iteration.
#include <algorithm>
#include <cmath>

#include "hessian_update.h"
#include "techniques.h"

// Gathers the facts of an accepted step for the convergence tests, and gives techniques two checks
// for a stalled search: whether the point is already stationary, and how noisy the objective is
// around it.
bool finish_model_iteration(RunContext& run, long k, const Vector& x_prev, double f_prev,
                            const Matrix& hessian, RunOutcome& outcome) {
  IterationFacts facts;
  facts.x = &run.x;
  facts.f = run.f;
  facts.g = &run.g;
  facts.x_prev = &x_prev;
  facts.f_prev = f_prev;
  facts.newton_decrement = newton_decrement(hessian, run.box.free_set(run.x, run.g), run.g, run.x,
                                            singular_allowance(run.settings, run.f), &run.box);
  facts.hessian = &hessian;
  return run.monitor.finish_iteration(k, facts, outcome);
}

bool stationary_after_failed_search(RunContext& run, const Matrix& approximation, RunOutcome& outcome) {
  const ConvergenceTest& gconv = run.settings.gconv;
  // A threshold of zero or less, or NaN, disables this test.
  if (!(gconv.threshold > 0)) return false;
  Matrix h = approximation;
  // An evaluated Hessian replaces the approximation when the module supplies one.
  if (run.evaluator.has_hessian()) {
    double f;
    Vector g;
    if (!run.evaluator.hessian(run.x, f, g, h)) return false;
  }
  const double decrement =
      newton_decrement(h, run.box.free_set(run.x, run.g), run.g, run.x, singular_allowance(run.settings, run.f), &run.box);
  const double scale = objective_scale_at(run.settings, run.f);
  // With a decrement of 1e-9 and a scale of 10, the tested value is 1e-10.
  if (!std::isfinite(decrement) || !(scale > 0) || std::fabs(decrement) / scale > gconv.threshold) return false;
  outcome = RunOutcome{};
  outcome.criterion = "GCONV";
  outcome.criterion_value = gconv.threshold;
  return true;
}

double objective_noise(RunContext& run, std::size_t i, double step) {
  double noise = 0;
  for (double side : {-1.0, 1.0}) {
    Vector near = run.x;
    near[i] = std::clamp(run.x[i] + side * kObjectiveNoiseShare * step, run.box.lower[i], run.box.upper[i]);
    double f = 0;
    // On a bound, clamping returns the point itself, so that side is skipped, as is a failed
    // evaluation.
    if (near[i] == run.x[i] || !run.evaluator.objective(near, f)) continue;
    noise = std::max(noise, std::fabs(f - run.f));
  }
  return noise;
}

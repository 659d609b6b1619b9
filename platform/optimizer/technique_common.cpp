// What the model-Hessian techniques share at the end of an accepted iteration.
#include <algorithm>
#include <cmath>

#include "hessian_update.h"
#include "techniques.h"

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
  if (!(gconv.threshold > 0)) return false;
  Matrix h = approximation;
  if (run.evaluator.has_hessian()) {
    double f;
    Vector g;
    if (!run.evaluator.hessian(run.x, f, g, h)) return false;
  }
  const double decrement =
      newton_decrement(h, run.box.free_set(run.x, run.g), run.g, run.x, singular_allowance(run.settings, run.f), &run.box);
  const double scale = objective_scale_at(run.settings, run.f);
  if (!std::isfinite(decrement) || !(scale > 0) || std::fabs(decrement) / scale > gconv.threshold) return false;
  outcome = RunOutcome{};
  outcome.criterion = "GCONV";
  outcome.criterion_value = gconv.threshold;
  return true;
}

// What the model-Hessian techniques share at the end of an accepted iteration.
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
  facts.newton_decrement = newton_decrement(hessian, run.box.free_set(run.x, run.g), run.g);
  facts.hessian = &hessian;
  return run.monitor.finish_iteration(k, facts, outcome);
}

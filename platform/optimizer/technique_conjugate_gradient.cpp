// CONGRA: nonlinear conjugate gradients on the parameters not held at a bound, with the Wolfe
// search (LSPRECISION 0.1 by default). UPDATE= picks beta: PB Polak-Ribiere with Powell's
// restart test |g'g_prev| >= 0.2 g'g (the default), FR Fletcher-Reeves g'g / g_prev'g_prev,
// PR Polak-Ribiere max(0, g'(g - g_prev)) / g_prev'g_prev, CD conjugate descent
// g'g / -d_prev'g_prev. The direction restarts as the steepest descent every RESTART=
// iterations (default: the number of parameters), when the active set changes, and when it
// is not a descent direction.
#include <algorithm>
#include <cmath>

#include "line_search.h"

namespace {

double beta_of(UpdateFormula formula, const Vector& pg, const Vector& pg_prev, const Vector& d_prev,
               bool& restart) {
  const double gg = dot(pg, pg), gg_prev = dot(pg_prev, pg_prev);
  if (!(gg_prev > 0)) {
    restart = true;
    return 0;
  }
  switch (formula) {
    case UpdateFormula::FletcherReeves: return gg / gg_prev;
    case UpdateFormula::ConjugateDescent: {
      const double denominator = -dot(d_prev, pg_prev);
      return denominator > 0 ? gg / denominator : 0;
    }
    case UpdateFormula::PowellBeale:
      if (std::fabs(dot(pg, pg_prev)) >= 0.2 * gg) restart = true;
      [[fallthrough]];
    default: return std::max(0.0, (gg - dot(pg, pg_prev)) / gg_prev);
  }
}

}  // namespace

RunOutcome run_conjugate_gradient(RunContext& run) {
  const RunSettings& s = run.settings;
  const std::size_t n = run.x.size();
  Vector pg = run.box.projected_gradient(run.x, run.g);
  Vector d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = -pg[i];
  long since_restart = 0;
  double previous_alpha_slope = std::numeric_limits<double>::quiet_NaN();
  for (long k = 1;; ++k) {
    const double slope = dot(run.g, d);
    double first_alpha;
    if (k == 1) first_alpha = std::isfinite(s.instep) ? s.instep / std::max(norm2(d), 1e-300)
                                                      : std::min(1.0, 1.0 / std::max(norm2(d), 1e-300));
    else first_alpha = std::isfinite(previous_alpha_slope) && slope < 0 ? std::min(1.0, previous_alpha_slope / slope) : 1.0;
    if (!(first_alpha > 0)) first_alpha = 1.0;
    LineSearchResult step = search_line(run, d, first_alpha);
    if (!step.accepted && since_restart > 0) {
      for (std::size_t i = 0; i < n; ++i) d[i] = -pg[i];
      since_restart = 0;
      step = search_line(run, d, std::min(1.0, 1.0 / std::max(norm2(d), 1e-300)));
    }
    if (!step.accepted) return RunOutcome{kRunLineSearchFailed};
    previous_alpha_slope = step.alpha * dot(run.g, d);  // the next first step repeats this first-order decrease
    const Vector x_prev = run.x;
    const double f_prev = run.f;
    const Vector pg_prev = pg;
    const std::vector<std::size_t> free_before = run.box.free_set(run.x, run.g);
    run.x = std::move(step.x);
    run.f = step.f;
    run.g = std::move(step.g);
    pg = run.box.projected_gradient(run.x, run.g);
    IterationFacts facts;
    facts.x = &run.x;
    facts.f = run.f;
    facts.g = &run.g;
    facts.x_prev = &x_prev;
    facts.f_prev = f_prev;
    facts.g_prev = &pg_prev;
    RunOutcome outcome;
    if (run.monitor.finish_iteration(k, facts, outcome)) return outcome;
    bool restart = ++since_restart >= std::max<long>(s.restart, 1) ||
                   run.box.free_set(run.x, run.g) != free_before;
    const double beta = beta_of(s.update, pg, pg_prev, d, restart);
    for (std::size_t i = 0; i < n; ++i) d[i] = restart ? -pg[i] : (pg[i] == 0 ? 0 : -pg[i] + beta * d[i]);
    if (!(dot(run.g, d) < 0)) {
      for (std::size_t i = 0; i < n; ++i) d[i] = -pg[i];
      restart = true;
    }
    if (restart) since_restart = 0;
  }
}

// The run method: problem checks, start, technique, closing call and output (see run_driver.h).
// Limits that end a run inside an evaluation arrive as RunStop; host exceptions thrown by a
// module callback pass through untouched.
#include "run_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "bridge_log.h"
#include "hessian_update.h"
#include "run_tables.h"
#include "techniques.h"

namespace {

// The problem's links into the map: each names another free parameter that is not linked
// itself, with a finite weight. On a fault writes the failure text and returns false.
bool read_links(const OptimizerProblem& problem, ParameterMap& map, BridgeOutput& output) {
  if (problem.parameter_links == nullptr) return true;
  const std::size_t n = map.size();
  char text[160];
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t j = problem.parameter_links[i];
    if (j == -1) continue;
    const double weight = problem.parameter_link_weights != nullptr ? problem.parameter_link_weights[i]
                                                                      : std::numeric_limits<double>::quiet_NaN();
    const bool partner_ok = j >= 0 && static_cast<std::size_t>(j) < n && static_cast<std::size_t>(j) != i &&
                            problem.parameter_links[j] == -1;
    if (!partner_ok || !std::isfinite(weight)) {
      std::snprintf(text, sizeof text,
                    "ERROR: The link of parameter %zu does not name another parameter that is not linked, with a "
                    "finite weight.",
                    i + 1);
      set_failure_text(output, text);
      return false;
    }
    map.link(i, static_cast<std::size_t>(j), weight);
  }
  return true;
}

// Checks what the module filled in; on a fault writes the failure text and returns false.
bool check_problem(BridgeSession* session, LibraryContext& context, Box& box) {
  const OptimizerProblem& problem = *session->problem;
  BridgeOutput& output = context.output;
  char text[160];
  if (session->callbacks == nullptr || session->callbacks->objective == nullptr) {
    set_failure_text(output, "ERROR: No objective callback is installed.");
    return false;
  }
  if (problem.free_count <= 0 || problem.free_values == nullptr) {
    set_failure_text(output, "ERROR: The problem has no free parameter.");
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(problem.free_count);
  ParameterMap& map = context.map;
  map.reset(n);
  for (std::size_t i = 0; problem.parameter_scales != nullptr && i < n; ++i) {
    const double s = problem.parameter_scales[i];
    if (!(s > 0.0) || !std::isfinite(s)) {
      std::snprintf(text, sizeof text, "ERROR: The scale of parameter %zu is not a positive number.", i + 1);
      set_failure_text(output, text);
      return false;
    }
    map.set_scale(i, s);
  }
  if (!read_links(problem, map, output)) return false;
  box.lower.assign(n, -std::numeric_limits<double>::infinity());
  box.upper.assign(n, std::numeric_limits<double>::infinity());
  const bool bounded = problem.bounds_present != 0 && problem.lower_bounds != nullptr && problem.upper_bounds != nullptr;
  for (std::size_t i = 0; bounded && i < n; ++i) {
    box.lower[i] = bound_or_infinity(problem.lower_bounds[i], true) * map.scale(i);
    box.upper[i] = bound_or_infinity(problem.upper_bounds[i], false) * map.scale(i);
    if (box.lower[i] > box.upper[i]) {
      std::snprintf(text, sizeof text, "ERROR: The lower bound of parameter %zu is above its upper bound.", i + 1);
      set_failure_text(output, text);
      return false;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(problem.free_values[i])) {
      std::snprintf(text, sizeof text, "ERROR: The starting value of parameter %zu is not a number.", i + 1);
      set_failure_text(output, text);
      return false;
    }
  }
  return true;
}

// The start in the techniques' variables. A parameter outside its bounds is moved onto the
// nearest one, the parameters that are not linked first: a linked parameter's bounds hold for
// its value with its partner's value as used.
Vector starting_point(const OptimizerProblem& problem, const Box& box, const ParameterMap& map) {
  const std::size_t n = static_cast<std::size_t>(problem.free_count);
  const double* x = problem.free_values;
  Vector used(x, x + n);  // the module's values as the run starts from them
  Vector z(n);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool linked = map.linked(i);
      if (linked != (pass == 1)) continue;
      const double partner = linked ? map.weight(i) * used[map.partner(i)] : 0.0;
      const double scaled = (linked ? x[i] + partner : x[i]) * map.scale(i);
      z[i] = std::clamp(scaled, box.lower[i], box.upper[i]);
      if (z[i] == scaled) continue;
      used[i] = z[i] / map.scale(i) - partner;
      write_note(NoteSeverity::Note, "The starting value %g of parameter %zu lies outside its bounds; %g is used.",
                 x[i], i + 1, used[i]);
    }
  }
  return z;
}

// The evaluation a technique starts from.
EvaluationKind start_kind(int technique, const Evaluator& evaluator) {
  switch (technique) {
    case kTechniqueNone: return evaluator.richest();
    case kTechniqueNelderMead: return EvaluationKind::Objective;
    case kTechniqueNewtonRaphson: case kTechniqueNewtonRidge: case kTechniqueTrustRegion:
      return EvaluationKind::Hessian;
    default: return EvaluationKind::Gradient;
  }
}

bool evaluate_start(RunContext& run, EvaluationKind kind) {
  switch (kind) {
    case EvaluationKind::Objective: return run.evaluator.objective(run.x, run.f);
    case EvaluationKind::Gradient: return run.evaluator.gradient(run.x, run.f, run.g);
    case EvaluationKind::Hessian: return run.evaluator.hessian(run.x, run.f, run.g, run.h);
  }
  return false;
}

RunOutcome run_technique(RunContext& run, int technique) {
  switch (technique) {
    case kTechniqueTrustRegion: return run_trust_region(run);
    case kTechniqueNewtonRaphson: return run_newton_line_search(run);
    case kTechniqueNewtonRidge: return run_newton_ridge(run);
    case kTechniqueDoubleDogleg: return run_double_dogleg(run);
    case kTechniqueConjugateGradient: return run_conjugate_gradient(run);
    case kTechniqueNelderMead: return run_nelder_mead(run);
    default: return run_quasi_newton(run);
  }
}

// True when NLOPTIONS gave a convergence criterion: the run then stops where that criterion
// says, without the Newton steps.
bool criterion_given(const OptionChoices& o) {
  const ConvergenceTest* tests[] = {&o.absfconv, &o.absgconv, &o.absxconv, &o.fconv, &o.fconv2,
                                    &o.gconv,    &o.gconv2,   &o.xconv};
  if (!std::isnan(o.absconv)) return true;
  for (const ConvergenceTest* t : tests) {
    if (!std::isnan(t->threshold)) return true;
  }
  return false;
}

// Whether the run ends with Newton steps (on the analytic gradient, or on differences of values
// without one): after a technique converged by a default criterion, and after one found no
// better point (a line search, trust region or ridge that failed), to tell a stationary point
// from a failure.
bool ends_with_newton_steps(const RunOutcome& outcome, int technique, const OptionChoices& options) {
  if (technique == kTechniqueNone || outcome.no_iterations || outcome.all_on_bounds) return false;
  if (outcome.code == kRunConverged) return outcome.criterion != nullptr && !criterion_given(options);
  return outcome.code == kRunLineSearchFailed || outcome.code == kRunTrustRegionFailed ||
         outcome.code == kRunNoProgress;
}

// Whether the gradient at the run's point is small: its Newton decrement g'H^-1 g on the free
// set, under the Hessian the Newton steps left, within GCONV's threshold (1e-8 when it is off)
// of the objective's scale. The decrement is the decrease of the objective a Newton step
// would bring, in the objective's own units whatever the parameters' units are.
bool gradient_is_small(const RunContext& run) {
  const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
  if (free.empty()) return true;
  if (run.h.n != run.x.size()) return false;
  const double decrement = newton_decrement(run.h, free, run.g, run.x, singular_allowance(run.settings, run.f), &run.box);
  const double threshold = run.settings.gconv.threshold > 0 ? run.settings.gconv.threshold : 1e-8;
  const double scale = objective_scale_at(run.settings, run.f);
  return std::isfinite(decrement) && std::fabs(decrement) <= threshold * std::max(scale, 1e-300);
}

// A point the analytic gradient calls stationary, checked on objective values: each parameter
// whose bounds differ (of at most kMostProbedParameters) is moved kProbeShare of its size (its
// magnitude, at least a hundredth of the largest) to either side, within its bounds. Where one of these points is
// lower by more than GCONV's share of the objective's scale (1e-8 when it is off), the point
// is no optimum: near a singular covariance block the analytic gradient and its differences
// can carry noise that makes a point far from the optimum look stationary. At an optimum a
// probe can only be lower where the point is half a probe or more from it. Returns the index
// of such a parameter and how much lower its probe is, or -1; a limit reached during the
// probes leaves the point as it was judged.
//
// An objective can carry noise of its own (the rounding of equations whose columns are nearly
// dependent): a probe lower by no more than kNoiseMultiple times the spread of the values a
// thousandth of the probe's step to either side is that noise, not a better point.
constexpr double kProbeShare = 1e-3;
constexpr std::size_t kMostProbedParameters = 10;
constexpr double kNoiseMultiple = 4.0;

std::int64_t lower_beside(RunContext& run, double& lower_by) {
  // A parameter its gradient holds on a bound is probed inward: near a singular block that
  // gradient is noise as well, and can hold a variance on its floor where the objective falls
  // further in (sleepstudy's CS block under NRRIDG).
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < run.x.size(); ++i)
    if (run.box.lower[i] < run.box.upper[i]) free.push_back(i);
  if (free.empty() || free.size() > kMostProbedParameters) return -1;
  const double threshold = run.settings.gconv.threshold > 0 ? run.settings.gconv.threshold : 1e-8;
  const double allowed = threshold * std::max(objective_scale_at(run.settings, run.f), 1e-300);
  double largest = 0;
  for (double v : run.x) largest = std::max(largest, std::fabs(v));
  try {
    for (std::size_t i : free) {
      const double step = kProbeShare * std::max(std::fabs(run.x[i]), 1e-2 * largest);
      for (double side : {-1.0, 1.0}) {
        Vector probe = run.x;
        probe[i] = std::clamp(run.x[i] + side * step, run.box.lower[i], run.box.upper[i]);
        double f = 0;
        if (probe[i] == run.x[i] || !run.evaluator.objective(probe, f)) continue;
        if (f < run.f - allowed && run.f - f > kNoiseMultiple * objective_noise(run, i, step)) {
          lower_by = run.f - f;
          return static_cast<std::int64_t>(i);
        }
      }
    }
  } catch (const RunStop&) {
  }
  return -1;
}

// The Newton steps; a technique that found no better point has converged when they confirm
// that the point is stationary (reported as GCONV with its threshold, 0 when it is off). A run
// the defaults stopped has converged only where the gradient is small: a criterion that held
// far from the optimum (a step that changed nothing, say) is no convergence when the Newton
// steps cannot go on from there either. The steps count as iterations: where MAXITER= stops
// them before the point is stationary, the run has reached its iteration limit.
//
// Without an analytic gradient the techniques step by forward differences, too coarse to judge
// a criterion on the gradient (a run stopped on them 1e-4 or 1e-3 from the optimum): the steps
// at the end take central differences of values instead, and only their gradient tells a
// stationary point. Where they cannot show one, a run its technique called converged ends
// saying that convergence could not be confirmed.
RunOutcome finish_run(RunContext& run, int technique, const OptionChoices& options, BridgeOutput& output,
                      RunOutcome outcome) {
  if (!ends_with_newton_steps(outcome, technique, options)) return outcome;
  const bool analytic = run.evaluator.has_gradient();
  bool judged = analytic;
  const NewtonFinish end = analytic ? finish_with_newton_steps(run) : finish_on_value_differences(run, judged);
  const bool stationary = end == NewtonFinish::Converged || (analytic && end == NewtonFinish::AtRounding) ||
                          (judged && gradient_is_small(run));
  const double threshold = run.settings.gconv.threshold > 0 ? run.settings.gconv.threshold : 0.0;
  if (end == NewtonFinish::IterationLimit && !stationary) {
    outcome = RunOutcome{};
    outcome.code = kRunIterationLimit;
  } else if (outcome.code != kRunConverged && stationary) {
    outcome = RunOutcome{};
    outcome.criterion = "GCONV";
    outcome.criterion_value = threshold;
  } else if (outcome.code == kRunConverged && !stationary) {
    outcome = RunOutcome{};
    outcome.code = kRunNoProgress;
    if (!analytic) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "Convergence could not be confirmed: central differences of the objective do not show the "
                    "last point stationary (GCONV=%g).",
                    threshold > 0 ? threshold : 1e-8);
      set_failure_text(output, text);
    }
  }
  // A point the analytic steps reached with a step below their tolerance stands; one they
  // left at the gradient's rounding, or to the differences of values, is checked on values.
  double lower_by = 0;
  const bool checked = analytic && (end == NewtonFinish::AtRounding || run.judged_on_values);
  if (checked && outcome.code == kRunConverged && !outcome.all_on_bounds) {
    if (const std::int64_t i = lower_beside(run, lower_by); i >= 0) {
      outcome = RunOutcome{};
      outcome.code = kRunNoProgress;
      char text[200];
      std::snprintf(text, sizeof text,
                    "Convergence could not be confirmed: moving parameter %lld by %g of its size from the last point "
                    "lowers the objective by %.3g.",
                    static_cast<long long>(i) + 1, kProbeShare, lower_by);
      set_failure_text(output, text);
    }
  }
  return outcome;
}

void write_outcome(LibraryContext& context, const RunOutcome& outcome, const Vector& x, const Box& box,
                   const Vector& g) {
  BridgeOutput& output = context.output;
  if (outcome.criterion != nullptr) {
    output.criterion_name = outcome.criterion;
    context.criterion.value = outcome.criterion_value;
  }
  if (outcome.all_on_bounds) {
    std::int32_t count = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (box.is_active(i, x, g) && count < 64) output.bound_list_storage[count++] = static_cast<std::int32_t>(i);
    output.bound_list = output.bound_list_storage;
    output.bound_list_count = count;
  }
  context.no_iterations_word = outcome.no_iterations ? 1 : 0;
}

}  // namespace

int run_problem(BridgeSession* session, LibraryContext& context) {
  const auto start = RunClock::now();
  OptimizerProblem& problem = *session->problem;
  clear_run_output(context.output);
  context.no_iterations_word = 0;
  context.criterion.value = 0;
  context.counters.iteration = 0;
  context.counters.max_abs_gradient = std::numeric_limits<double>::quiet_NaN();
  if (problem.technique == kTechniqueNotRun) {
    context.no_iterations_word = 1;
    return kRunConverged;
  }
  Box box;
  if (!check_problem(session, context, box)) return kRunInvalidProblem;
  if (context.options.print_given && context.output.table_manager == nullptr)
    write_note(NoteSeverity::Note, "The NLOPTIONS printing options take effect only with the NLPRINT option.");
  try {
    if (context.gradient_storage.size() < box.size() || context.hessian_storage.size() < box.size() * (box.size() + 1) / 2)
      size_derivative_arrays(context, problem.free_count);
    const RunSettings settings = resolve_settings(context.options, problem.technique, problem.free_count,
                                                  problem.line_search_precision, problem.finite_difference_step,
                                                  problem.objective_scale);
    Evaluator evaluator(session, context, settings, box, start);
    RunMonitor monitor(session, context, settings, box, evaluator);
    RunContext run{settings, box, evaluator, monitor, starting_point(problem, box, context.map), 0.0, Vector{}, Matrix{}};
    RunTables tables(context.output, context.options, problem.technique, box, evaluator, context.map);
    RunOutcome outcome;
    try {
      if (!evaluate_start(run, start_kind(problem.technique, evaluator))) {
        outcome.code = kRunStartFailed;
        // The start has no objective to show: the failed evaluation's value is not one.
        tables.write_end(outcome, 0, run.x, std::numeric_limits<double>::quiet_NaN(), Vector{}, nullptr);
        return outcome.code;
      }
      evaluator.enforce_limits();
      tables.write_start(run.x, run.g);
      tables.open_history();
      monitor.attach(&tables);
      IterationFacts facts;
      facts.x = &run.x;
      facts.f = run.f;
      facts.g = run.g.empty() ? nullptr : &run.g;
      if (problem.technique == kTechniqueNone) {
        monitor.start(facts, outcome);
        outcome = RunOutcome{};
        outcome.no_iterations = true;
      } else {
        if (!monitor.start(facts, outcome)) outcome = run_technique(run, problem.technique);
        outcome = finish_run(run, problem.technique, context.options, context.output, outcome);
      }
    } catch (const RunStop& stop) {
      outcome = RunOutcome{};
      outcome.code = stop.code;
    }
    monitor.attach(nullptr);
    tables.close_history();
    if (!evaluator.final_call(run.x) && outcome.code >= 0) outcome.code = kRunFinalEvaluationFailed;
    write_outcome(context, outcome, run.x, box, run.g.empty() ? Vector(box.size(), 0.0) : run.g);
    tables.write_end(outcome, monitor.last_iteration(), run.x, run.f, run.g,
                     context.output.failure_text_length > 0 ? context.output.failure_text : nullptr);
    return outcome.code;
  } catch (const std::bad_alloc&) {
    // Exhausted memory is no result of the run: the module ends the step with the host's
    // out-of-memory status and message.
    return kRunOutOfMemory;
  }
}

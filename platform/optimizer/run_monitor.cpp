// Convergence criteria, in the order they are tested (the first satisfied one is reported):
//   ABSCONV  f <= ABSCONV
// S, the objective's scale, is max(|f|, FSIZE) when FSIZE is given, else the problem's objective
// scale when it has one, else |f| (objective_scale_at).
//   GCONV    g'H^-1 g / S (conjugate gradients: |g|^2 |s| / (|g - g_prev| S))
//   ABSGCONV max |projected g_i|
//   FCONV    |f - f_prev| / S(f_prev);  ABSFCONV |f - f_prev|
//   XCONV    max |x_i - xp_i| / max(|x_i|, |xp_i|, XSIZE) (simplex: its relative size);  ABSXCONV max |x_i - xp_i|
//   FCONV2   g'H^-1 g / (2 S) (simplex: standard deviation of its values)
//   GCONV2   max g_i^2 / (S H_ii)
// A threshold of 0 switches a test off (ABSCONV excepted). A test with a repeat count r must
// hold in r successive iterations.
#include "run_monitor.h"

#include <algorithm>
#include <cmath>

#include "run_tables.h"

namespace {

enum CriterionIndex { kAbsconv, kGconv, kAbsgconv, kFconv, kAbsfconv, kXconv, kAbsxconv, kFconv2, kGconv2 };

constexpr std::array<const char*, 9> kCriterionNames{"ABSCONV", "GCONV", "ABSGCONV", "FCONV", "ABSFCONV",
                                                     "XCONV", "ABSXCONV", "FCONV2", "GCONV2"};

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// value / scale, with a vanishing scale leaving the value itself.
double relative(double value, double scale) { return scale > 0 ? value / scale : value; }

}  // namespace

RunMonitor::RunMonitor(BridgeSession* session, LibraryContext& context, const RunSettings& settings,
                       const Box& box, const Evaluator& evaluator)
    : session_(session), context_(context), settings_(settings), box_(box), evaluator_(evaluator) {}

void RunMonitor::publish(long k, const IterationFacts& facts) {
  OptimizerProblem& problem = *session_->problem;
  const ParameterMap& map = context_.map;
  map.module_point(*facts.x, problem.free_values);
  last_iteration_ = k;
  context_.counters.iteration = static_cast<double>(k);
  context_.point.objective = facts.f;
  context_.point.user = problem.user;
  if (facts.g != nullptr) {
    // The module sees the gradient of its own parameters; the largest projected element is the
    // techniques' own, in the module's units.
    const Vector own = map.module_gradient(*facts.g);
    std::copy(own.begin(), own.end(), context_.gradient_storage.begin());
    Vector projected = box_.projected_gradient(*facts.x, *facts.g);
    for (std::size_t i = 0; i < projected.size(); ++i) projected[i] *= map.scale(i);
    context_.counters.max_abs_gradient = max_abs(projected);
  } else {
    context_.counters.max_abs_gradient = nan();
  }
  if (session_->iteration_report != nullptr) session_->iteration_report(session_);
  if (tables_ != nullptr) tables_->add_iteration(k, *facts.x, facts.f, facts.g);
}

bool RunMonitor::on_bounds(const IterationFacts& facts) const {
  if (facts.g == nullptr || box_.size() == 0) return false;
  return box_.free_set(*facts.x, *facts.g).empty();
}

bool RunMonitor::start(const IterationFacts& facts, RunOutcome& outcome) {
  publish(0, facts);
  if (on_bounds(facts)) {
    outcome.all_on_bounds = true;
    return true;
  }
  if (settings_.miniter == 0) {
    if (facts.f <= settings_.absconv) {
      outcome.criterion = kCriterionNames[kAbsconv];
      outcome.criterion_value = settings_.absconv;
      return true;
    }
    const ConvergenceTest& absg = settings_.absgconv;
    if (facts.g != nullptr && absg.threshold > 0 && absg.repeats <= 1 &&
        max_abs(box_.projected_gradient(*facts.x, *facts.g)) <= absg.threshold) {
      outcome.criterion = kCriterionNames[kAbsgconv];
      outcome.criterion_value = absg.threshold;
      return true;
    }
  }
  if (settings_.maxiter <= 0) {
    outcome.no_iterations = true;
    return true;
  }
  return false;
}

bool RunMonitor::test_criteria(long k, const IterationFacts& f, RunOutcome& outcome) {
  const double scale = objective_scale_at(settings_, f.f);
  std::array<double, 9> value;
  value.fill(nan());
  value[kAbsconv] = f.f;
  Vector pg;
  if (f.g != nullptr) {
    pg = box_.projected_gradient(*f.x, *f.g);
    value[kAbsgconv] = max_abs(pg);
  }
  if (std::isfinite(f.newton_decrement)) {
    value[kGconv] = relative(std::fabs(f.newton_decrement), scale);
    value[kFconv2] = relative(std::fabs(f.newton_decrement) / 2, scale);
  } else if (f.g != nullptr && f.g_prev != nullptr && f.x_prev != nullptr) {
    Vector dg(pg.size()), s(pg.size());
    for (std::size_t i = 0; i < pg.size(); ++i) {
      dg[i] = pg[i] - (*f.g_prev)[i];
      s[i] = (*f.x)[i] - (*f.x_prev)[i];
    }
    const double denominator = norm2(dg) * scale;
    value[kGconv] = denominator > 0 ? dot(pg, pg) * norm2(s) / denominator : (max_abs(pg) == 0 ? 0 : nan());
  }
  if (std::isfinite(f.f_prev)) {
    const double change = std::fabs(f.f - f.f_prev);
    value[kFconv] = relative(change, objective_scale_at(settings_, f.f_prev));
    value[kAbsfconv] = change;
  }
  if (f.x_prev != nullptr) {
    double rel = 0, abs = 0;
    for (std::size_t i = 0; i < f.x->size(); ++i) {
      const double dx = std::fabs((*f.x)[i] - (*f.x_prev)[i]);
      abs = std::max(abs, dx);
      rel = std::max(rel, relative(dx, std::max({std::fabs((*f.x)[i]), std::fabs((*f.x_prev)[i]), settings_.xsize})));
    }
    value[kXconv] = rel;
    value[kAbsxconv] = abs;
  }
  if (std::isfinite(f.simplex_size)) value[kXconv] = f.simplex_size;
  if (std::isfinite(f.simplex_deviation)) value[kFconv2] = relative(f.simplex_deviation, 1.0);
  if (f.hessian != nullptr && f.g != nullptr) {
    double worst = 0;
    bool usable = true;
    for (std::size_t i = 0; i < pg.size(); ++i) {
      const double hii = f.hessian->at(i, i);
      if (pg[i] == 0) continue;
      if (!(hii > 0)) usable = false;
      else worst = std::max(worst, pg[i] * pg[i] / (scale * hii));
    }
    if (usable && scale > 0) value[kGconv2] = worst;
  }

  const std::array<const ConvergenceTest*, 9> tests{nullptr, &settings_.gconv, &settings_.absgconv,
                                                    &settings_.fconv, &settings_.absfconv, &settings_.xconv,
                                                    &settings_.absxconv, &settings_.fconv2, &settings_.gconv2};
  int satisfied = -1;
  for (int c = 0; c < 9; ++c) {
    bool holds;
    if (c == kAbsconv) {
      holds = value[c] <= settings_.absconv;
      held_[c] = holds ? held_[c] + 1 : 0;
      if (holds && satisfied < 0) satisfied = c;
      continue;
    }
    holds = tests[c]->threshold > 0 && value[c] <= tests[c]->threshold;
    held_[c] = holds ? held_[c] + 1 : 0;
    if (holds && held_[c] >= tests[c]->repeats && satisfied < 0) satisfied = c;
  }
  if (satisfied < 0 || k < settings_.miniter) return false;
  outcome.criterion = kCriterionNames[satisfied];
  outcome.criterion_value = satisfied == kAbsconv ? settings_.absconv : tests[satisfied]->threshold;
  return true;
}

bool RunMonitor::finish_iteration(long k, const IterationFacts& facts, RunOutcome& outcome) {
  publish(k, facts);
  if (k >= settings_.miniter && on_bounds(facts)) {
    outcome.all_on_bounds = true;
    return true;
  }
  if (test_criteria(k, facts, outcome)) return true;
  if (k >= settings_.maxiter) {
    outcome.code = kRunIterationLimit;
    return true;
  }
  if (evaluator_.elapsed() > settings_.maxtime) {
    outcome.code = kRunTimeLimit;
    return true;
  }
  return false;
}

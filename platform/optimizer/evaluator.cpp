// Callback calls, the screening of their results, and forward differences (see evaluator.h).
#include "evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Turns a request for an objective, gradient or Hessian into callback calls, and remembers the
// latest successful result. A request a callback can answer directly first tries reuse, then goes
// through call, which writes the point, counts the call and screens the objective; the requesting
// method then screens and stores the derivatives. Derivatives without a callback are differenced
// through the same public methods, so their trial points count toward the limits and can throw
// RunStop.
constexpr double kCubeRootEpsilon = 6.0554544523933395e-06;
}

// The callbacks are copied, so later changes to the session's table do not reach this run. The
// context, settings and box are held by reference and must outlive the evaluator.
Evaluator::Evaluator(BridgeSession* session, LibraryContext& context, const RunSettings& settings,
                     const Box& box, RunClock::time_point start)
    : session_(session), context_(context), callbacks_(*session->callbacks), settings_(settings),
      box_(box), start_(start) {}

EvaluationKind Evaluator::richest() const {
  if (has_hessian()) return EvaluationKind::Hessian;
  if (has_gradient()) return EvaluationKind::Gradient;
  return EvaluationKind::Objective;
}

double Evaluator::elapsed() const {
  return std::chrono::duration<double>(RunClock::now() - start_).count();
}

bool Evaluator::call(BridgeCallback callback, EvaluationKind kind, const Vector& x, double& f, bool limited) {
  if (limited && limits_enforced_) {
    // Tested before counting: with maxfunc 10, ten calls run and the eleventh throws. Time is
    // likewise checked only between callbacks, so a long callback is not interrupted.
    if (calls_ >= settings_.maxfunc) throw RunStop{kRunFunctionLimit};
    if (elapsed() > settings_.maxtime) throw RunStop{kRunTimeLimit};
  }
  OptimizerProblem& problem = *session_->problem;
  context_.map.module_point(x, problem.free_values);
  context_.point.user = problem.user;
  // A callback that returns 0 without storing an objective leaves this NaN and so counts as
  // failed.
  context_.point.objective = std::numeric_limits<double>::quiet_NaN();
  ++calls_;
  ++calls_by_kind_[static_cast<int>(kind)];
  last_kind_ = kind;
  last_x_ = x;
  // last_x_ already names the new point while the stored values still belong to an older one, so
  // reuse must be barred until the callback has succeeded.
  last_ok_ = false;
  const int code = callback(session_);
  f = context_.point.objective;
  last_ok_ = code == 0 && std::isfinite(f);
  return last_ok_;
}

bool Evaluator::read_gradient(Vector& g) const {
  const std::size_t n = box_.size();
  g.assign(context_.point.gradient, context_.point.gradient + n);
  context_.map.technique_gradient(g);
  return std::all_of(g.begin(), g.end(), [](double v) { return std::isfinite(v); });
}

// The floor of 1 keeps the step from vanishing near zero: with relative 1e-3, x[i] = 0 gives 1e-3
// and x[i] = 200 gives 0.2.
double Evaluator::step_for(std::size_t i, const Vector& x, double relative) const {
  return relative * std::max(std::fabs(x[i]), 1.0);
}

bool Evaluator::reuse(EvaluationKind kind, const Vector& x, double& f, Vector* g, Matrix* h) const {
  // Kinds are ordered by richness, so a stored Hessian call also answers gradient and objective
  // requests. The points must match exactly, element by element.
  if (!last_ok_ || static_cast<int>(last_kind_) < static_cast<int>(kind) || last_x_ != x) return false;
  f = last_f_;
  if (g != nullptr) *g = last_g_;
  if (h != nullptr) *h = last_h_;
  return true;
}

bool Evaluator::objective(const Vector& x, double& f) {
  if (reuse(EvaluationKind::Objective, x, f, nullptr, nullptr)) return true;
  if (!call(callbacks_.objective, EvaluationKind::Objective, x, f, true)) return false;
  last_f_ = f;
  return true;
}

bool Evaluator::gradient(const Vector& x, double& f, Vector& g) {
  if (has_gradient()) {
    if (reuse(EvaluationKind::Gradient, x, f, &g, nullptr)) return true;
    // Elements the callback leaves unwritten stay NaN for the finite check in read_gradient,
    // instead of passing as values of the previous point.
    std::fill(context_.gradient_storage.begin(), context_.gradient_storage.end(),
              std::numeric_limits<double>::quiet_NaN());
    if (!call(callbacks_.objective_gradient, EvaluationKind::Gradient, x, f, true)) return false;
    if (read_gradient(g)) {
      last_f_ = f;
      last_g_ = g;
      return true;
    }
    // call accepted the objective and set this true; left so, reuse would pair this point with an
    // older gradient.
    last_ok_ = false;
    return false;
  }
  if (!objective(x, f)) return false;
  return difference_gradient(x, f, g);
}

// Forward differences; a step that would leave the box, or whose evaluation fails, is taken
// backward instead. A parameter with no usable step fails the gradient.
bool Evaluator::difference_gradient(const Vector& x, double f, Vector& g) {
  const std::size_t n = x.size();
  g.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double h = step_for(i, x, settings_.finite_difference_step);
    bool done = false;
    for (double sign : {1.0, -1.0}) {
      Vector xt = x;
      xt[i] = x[i] + sign * h;
      if (xt[i] < box_.lower[i] || xt[i] > box_.upper[i]) continue;
      double ft;
      if (!objective(xt, ft)) continue;
      // Dividing by the signed distance serves both directions: for x squared at 1, a backward
      // step of 0.1 gives (0.81 - 1) / -0.1 = 1.9.
      g[i] = (ft - f) / (xt[i] - x[i]);
      done = true;
      break;
    }
    if (!done) return false;
  }
  return true;
}

bool Evaluator::hessian(const Vector& x, double& f, Vector& g, Matrix& h) {
  const std::size_t n = x.size();
  if (has_hessian()) {
    if (reuse(EvaluationKind::Hessian, x, f, &g, &h)) return true;
    std::fill(context_.hessian_storage.begin(), context_.hessian_storage.end(),
              std::numeric_limits<double>::quiet_NaN());
    std::fill(context_.gradient_storage.begin(), context_.gradient_storage.end(),
              std::numeric_limits<double>::quiet_NaN());
    if (!call(callbacks_.objective_hessian, EvaluationKind::Hessian, x, f, true)) return false;
    h = unpack_symmetric(context_.hessian.packed, n);
    context_.map.technique_hessian(h);
    if (!read_gradient(g) || !std::all_of(h.a.begin(), h.a.end(), [](double v) { return std::isfinite(v); })) {
      last_ok_ = false;
      return false;
    }
    last_f_ = f;
    last_g_ = g;
    last_h_ = h;
    return true;
  }
  // Without a Hessian callback the gradient at x comes first, then differences: of gradients, one
  // per parameter, if that callback exists, otherwise of objective values.
  if (!gradient(x, f, g)) return false;
  if (has_gradient()) return difference_hessian_from_gradients(x, g, h);
  return difference_hessian_from_values(x, f, h);
}

bool Evaluator::difference_hessian_from_gradients(const Vector& x, const Vector& g, Matrix& h) {
  const std::size_t n = x.size();
  h = Matrix(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double step = step_for(j, x, settings_.finite_difference_step);
    bool done = false;
    for (double sign : {1.0, -1.0}) {
      Vector xt = x;
      xt[j] = x[j] + sign * step;
      if (xt[j] < box_.lower[j] || xt[j] > box_.upper[j]) continue;
      double ft;
      Vector gt;
      if (!gradient(xt, ft, gt)) continue;
      for (std::size_t i = 0; i < n; ++i) h.at(i, j) = (gt[i] - g[i]) / (xt[j] - x[j]);
      done = true;
      break;
    }
    if (!done) return false;
  }
  // Elements (i, j) and (j, i) come from steps along different parameters and differ slightly;
  // their mean makes h symmetric.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) h.at(i, j) = h.at(j, i) = 0.5 * (h.at(i, j) + h.at(j, i));
  return true;
}

// Forward second differences of values, (f(x+hi+hj) - f(x+hi) - f(x+hj) + f(x)) / (hi hj),
// with steps toward the inside of the box.
bool Evaluator::difference_hessian_from_values(const Vector& x, double f, Matrix& h) {
  const std::size_t n = x.size();
  Vector step(n), f_single(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Rounding in the values is divided by a product of two steps, about 3.7e-11 at unit size, so
    // this step has its own constant instead of the finite_difference_step setting.
    double s = step_for(i, x, kCubeRootEpsilon);
    // Room for two steps is needed because a diagonal element moves the same parameter twice.
    if (x[i] + 2 * s > box_.upper[i]) s = -s;
    if (x[i] + 2 * s < box_.lower[i]) return false;
    step[i] = s;
    Vector xt = x;
    xt[i] += s;
    if (!objective(xt, f_single[i])) return false;
  }
  h = Matrix(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      Vector xt = x;
      xt[i] += step[i];
      xt[j] += step[j];
      double fij;
      if (!objective(xt, fij)) return false;
      // For x squared at 0 with step s, the diagonal is (4s² - s² - s² + 0) / s² = 2. The signed
      // steps keep the quotient right when either was turned backward.
      h.at(i, j) = h.at(j, i) = (fij - f_single[i] - f_single[j] + f) / (step[i] * step[j]);
    }
  }
  return true;
}

bool Evaluator::final_call(const Vector& x) {
  const EvaluationKind kind = richest();
  // Otherwise the callback runs again at x, so the problem's free values end at the solution and
  // not at a later trial point.
  if (last_ok_ && last_kind_ == kind && last_x_ == x) return true;
  const BridgeCallback callback = kind == EvaluationKind::Hessian    ? callbacks_.objective_hessian
                                  : kind == EvaluationKind::Gradient ? callbacks_.objective_gradient
                                                                     : callbacks_.objective;
  double f;
  return call(callback, kind, x, f, false);
}

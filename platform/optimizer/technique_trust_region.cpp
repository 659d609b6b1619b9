// TRUREG and DBLDOG: trust-region iterations on the parameters not held at a bound.
// TRUREG minimises the quadratic model g's + s'Hs/2 with |s| <= radius using the Hessian
// (the module's, or differences), finding the multiplier lambda of (H_FF + lambda I) s = -g_F
// by bisection when the Newton step is too long. DBLDOG takes the double dogleg step of a
// quasi-Newton approximation B (UPDATE=, BFGS by default). A step that leaves the box is cut
// at the first bound. The radius starts at INSTEP max(1, |x0|) (INSTEP 1 when not given),
// shrinks to a quarter of the step after a poor or failed trial and doubles after a good step
// that reached it.
#include <algorithm>
#include <cmath>

#include "hessian_update.h"
#include "techniques.h"

namespace {

constexpr double kAcceptRatio = 1e-4;

Vector negated(const Vector& v) {
  Vector r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r[i] = -v[i];
  return r;
}

Vector restricted(const Vector& v, const std::vector<std::size_t>& free) {
  Vector r(v.size(), 0.0);
  for (std::size_t i : free) r[i] = v[i];
  return r;
}

// The minimiser of the model along the descent direction d, no longer than the radius.
Vector cauchy_step(const Matrix& model, Vector d, const Vector& g, double radius) {
  const double slope = dot(g, d), curvature = dot(d, multiply(model, d)), length = norm2(d);
  if (!(length > 0)) return d;
  double t = radius / length;
  if (curvature > 0) t = std::min(t, -slope / curvature);
  for (double& v : d) v *= t;
  return d;
}

Vector exact_step(const Matrix& h, const std::vector<std::size_t>& free, const Vector& g, double radius) {
  Vector p;
  if (solve_on_subset(h, free, 0, negated(g), p) && norm2(p) <= radius) return p;
  double frobenius = 0;
  for (double v : h.a) frobenius += v * v;
  double lo = 0, hi = norm2(g) / radius + std::sqrt(frobenius);
  Vector best;
  if (!solve_on_subset(h, free, hi, negated(g), best)) best = negated(restricted(g, free));
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (!solve_on_subset(h, free, mid, negated(g), p) || norm2(p) > radius) {
      lo = mid;
    } else {
      hi = mid;
      best = p;
    }
  }
  if (norm2(best) > radius) for (double& v : best) v *= radius / norm2(best);
  return best;
}

Vector dogleg_step(const Matrix& b, const std::vector<std::size_t>& free, const Vector& g_all, double radius) {
  const Vector g = restricted(g_all, free);
  const double gg = dot(g, g);
  const double gbg = dot(g, multiply(b, g));
  const double gnorm = std::sqrt(gg);
  Vector newton;
  const bool have_newton = solve_on_subset(b, free, 0, negated(g), newton);
  if (have_newton && norm2(newton) <= radius) return newton;
  Vector steepest = negated(g);
  for (double& v : steepest) v *= radius / gnorm;
  if (!(gbg > 0) || !have_newton) return steepest;
  Vector cauchy = negated(g);
  for (double& v : cauchy) v *= gg / gbg;
  const double cauchy_length = norm2(cauchy);
  if (cauchy_length >= radius) return steepest;
  const double gamma = gg * gg / (gbg * -dot(g, newton));
  const double eta = 0.2 + 0.8 * gamma;
  const double newton_length = norm2(newton);
  if (eta * newton_length <= radius) {
    for (double& v : newton) v *= radius / newton_length;
    return newton;
  }
  // The point on the segment from the Cauchy point to eta * Newton at distance radius.
  Vector dir(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) dir[i] = eta * newton[i] - cauchy[i];
  const double a = dot(dir, dir), bq = 2 * dot(cauchy, dir), c = cauchy_length * cauchy_length - radius * radius;
  const double tau = (-bq + std::sqrt(std::max(0.0, bq * bq - 4 * a * c))) / (2 * a);
  for (std::size_t i = 0; i < g.size(); ++i) cauchy[i] += tau * dir[i];
  return cauchy;
}

enum class ModelKind { ExactHessian, DoubleDogleg };

RunOutcome run_region(RunContext& run, ModelKind kind) {
  const RunSettings& s = run.settings;
  const std::size_t n = run.x.size();
  Matrix model = kind == ModelKind::ExactHessian ? run.h : identity(n, 1.0);
  bool scale_pending = kind == ModelKind::DoubleDogleg;
  if (kind == ModelKind::DoubleDogleg && s.inhessian && s.inhessian_value > 0) {
    model = identity(n, s.inhessian_value);
    scale_pending = false;
  }
  double radius = (std::isfinite(s.instep) ? s.instep : 1.0) * std::max(1.0, norm2(run.x));
  if (std::isfinite(s.maxstep)) radius = std::min(radius, s.maxstep);
  for (long k = 1;;) {
    const std::vector<std::size_t> free = run.box.free_set(run.x, run.g);
    Vector p = kind == ModelKind::ExactHessian ? exact_step(model, free, run.g, radius)
                                               : dogleg_step(model, free, run.g, radius);
    p = run.box.feasible_direction(run.x, p);
    auto reduction = [&](const Vector& step) { return -(dot(run.g, step) + 0.5 * dot(step, multiply(model, step))); };
    if (!(reduction(p) > 0)) p = cauchy_step(model, run.box.feasible_direction(run.x, negated(run.g)), run.g, radius);
    Vector start = run.x;
    run.box.settle(start, p, run.g, 1.0);
    const double cut = std::min(1.0, run.box.max_step(start, p));
    for (double& v : p) v *= cut;
    const double length = norm2(p);
    const double predicted = reduction(p);
    if (!(length > 0) || !(predicted > 0)) return RunOutcome{kRunTrustRegionFailed};
    const Vector trial = run.box.step_point(start, p, 1.0);
    double f;
    Vector g;
    Matrix h;
    const bool ok = kind == ModelKind::ExactHessian ? run.evaluator.objective(trial, f)
                                                    : run.evaluator.gradient(trial, f, g);
    const double ratio = ok ? (run.f - f) / predicted : -1;
    if (ratio < 0.25) radius = 0.25 * length;
    else if (ratio > 0.75 && length >= 0.99 * radius * cut) radius = std::min(2 * radius, s.maxstep);
    if (!(ratio > kAcceptRatio) || !(f < run.f)) {
      if (radius < 1e-12 * (1 + norm2(run.x))) return RunOutcome{kRunTrustRegionFailed};
      continue;
    }
    if (kind == ModelKind::ExactHessian && !run.evaluator.hessian(trial, f, g, h)) {
      radius = 0.25 * length;  // no Hessian there: a failed trial
      if (radius < 1e-12 * (1 + norm2(run.x))) return RunOutcome{kRunTrustRegionFailed};
      continue;
    }
    const Vector x_prev = run.x;
    const double f_prev = run.f;
    if (kind == ModelKind::DoubleDogleg) {
      const Vector sx = difference(trial, run.x);
      const Vector y = difference(g, run.g);
      if (scale_pending && dot(y, sx) > 0) {
        model = scaled_identity_for(sx, y, n);
        scale_pending = false;
      }
      update_hessian_approximation(model, sx, y, s.update);
    } else {
      model = h;
      run.h = h;
    }
    run.x = trial;
    run.f = f;
    run.g = std::move(g);
    RunOutcome outcome;
    if (finish_model_iteration(run, k, x_prev, f_prev, model, outcome)) return outcome;
    ++k;
  }
}

}  // namespace

RunOutcome run_trust_region(RunContext& run) { return run_region(run, ModelKind::ExactHessian); }

RunOutcome run_double_dogleg(RunContext& run) { return run_region(run, ModelKind::DoubleDogleg); }

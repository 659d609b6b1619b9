// BFGS and DFP updates of the Hessian approximation (see hessian_update.h).
#include "hessian_update.h"


#include <algorithm>
#include <cmath>
#include <limits>

bool update_hessian_approximation(Matrix& b, const Vector& s, const Vector& y, UpdateFormula formula) {
  const std::size_t n = b.n;
  const double ys = dot(y, s);
  if (!(ys > 1e-10 * norm2(s) * norm2(y))) return false;
  if (formula == UpdateFormula::Dfp) {
    // B+ = (I - rho y s') B (I - rho s y') + rho y y', rho = 1 / y's
    const double rho = 1 / ys;
    const Vector bs = multiply(b, s);
    const double sbs = dot(s, bs);
    Matrix next(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        next.at(i, j) = b.at(i, j) - rho * (y[i] * bs[j] + bs[i] * y[j]) + rho * rho * sbs * y[i] * y[j] +
                        rho * y[i] * y[j];
    b = next;
    return true;
  }
  const Vector bs = multiply(b, s);
  const double sbs = dot(s, bs);
  if (!(sbs > 0)) return false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) b.at(i, j) += y[i] * y[j] / ys - bs[i] * bs[j] / sbs;
  return true;
}

bool SecantCorrection::apply(Matrix& h, const Vector& s, const Vector& y, bool full) {
  constexpr double kDisagreement = 0.1;
  constexpr double kLargestRatio = 10;
  const double shs = dot(s, multiply(h, s));
  const double ys = dot(y, s);
  int side = 0;
  if (full && shs > 0 && ys > 0) {
    const double ratio = ys / shs;
    if (ratio >= 1 / kLargestRatio && ratio <= kLargestRatio && std::fabs(ratio - 1) > kDisagreement)
      side = ratio > 1 ? 1 : -1;
  }
  const bool persistent = side != 0 && side == previous_side_;
  previous_side_ = side;
  return persistent && update_hessian_approximation(h, s, y, UpdateFormula::Bfgs);
}

Matrix scaled_identity_for(const Vector& s, const Vector& y, std::size_t n) {
  const double ys = dot(y, s);
  return identity(n, ys > 0 ? dot(y, y) / ys : 1.0);
}

double singular_allowance(const RunSettings& settings, double f) {
  const double threshold = settings.gconv.threshold > 0 ? settings.gconv.threshold : 1e-8;
  return threshold * std::max(objective_scale_at(settings, f), 1e-300);
}

bool newton_step_on_range(const Matrix& h, const std::vector<std::size_t>& free, const Vector& g, const Vector& x,
                          double allowance, Vector& d, const Box* box) {
  auto on_bound = [&](std::size_t i) { return box != nullptr && (x[i] <= box->lower[i] || x[i] >= box->upper[i]); };
  // Parameters inside the box first: of copies one of which lies on its bound, an inner one
  // carries their direction, and the one on the bound is the dependent column.
  std::vector<std::size_t> order;
  order.reserve(free.size());
  for (std::size_t i : free)
    if (!on_bound(i)) order.push_back(i);
  for (std::size_t i : free)
    if (on_bound(i)) order.push_back(i);
  SubsetFactor factor;
  Vector minus_g(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) minus_g[i] = -g[i];
  if (!factor.factor(h, order, 0, kDependentPivot) || factor.dependent_count == 0 || !factor.solve(minus_g, d)) return false;
  double largest = 0;
  for (double v : x) largest = std::max(largest, std::fabs(v));
  const Vector hd = multiply(h, d);
  double unexplained = 0;
  for (std::size_t position = 0; position < order.size(); ++position) {
    const std::size_t i = order[position];
    // A dependent parameter on its bound stays there: the free parameters its column depends
    // on reach every point it could, and its own gradient, taken at the bound, is the least
    // accurate of them.
    if (factor.dependent[position] && on_bound(i)) continue;
    unexplained += std::fabs(hd[i] + g[i]) * std::max(std::fabs(x[i]), 1e-2 * largest);
  }
  return unexplained <= allowance;
}

double newton_decrement(const Matrix& b, const std::vector<std::size_t>& free, const Vector& g, const Vector& x,
                        double allowance, const Box* box) {
  Vector d;
  if (newton_step_on_range(b, free, g, x, allowance, d, box)) return -dot(g, d);
  return newton_decrement(b, free, g);
}

double newton_decrement(const Matrix& b, const std::vector<std::size_t>& free, const Vector& g) {
  Vector d;
  Vector minus_g(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) minus_g[i] = -g[i];
  if (!solve_on_subset(b, free, 0, minus_g, d)) return std::numeric_limits<double>::quiet_NaN();
  return -dot(g, d);
}

// Active-set rules over the box of the free parameters (see box_constraints.h).
#include "box_constraints.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNoBoundMagnitude = 1e300;
constexpr double kBoundContact = 1e-10;
// A bound that lies within this share of a step's length is where the parameter already is.
constexpr double kNegligibleReach = 1e-6;
}  // namespace

double bound_or_infinity(double bound, bool is_lower) {
  if (std::isnan(bound)) return is_lower ? -kInfinity : kInfinity;
  if (is_lower && bound <= -kNoBoundMagnitude) return -kInfinity;
  if (!is_lower && bound >= kNoBoundMagnitude) return kInfinity;
  return bound;
}

void Box::project(Vector& x) const {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::clamp(x[i], lower[i], upper[i]);
}

bool Box::is_active(std::size_t i, const Vector& x, const Vector& g) const {
  if (lower[i] == upper[i]) return true;
  return (x[i] <= lower[i] && g[i] > 0) || (x[i] >= upper[i] && g[i] < 0);
}

std::vector<std::size_t> Box::free_set(const Vector& x, const Vector& g) const {
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!is_active(i, x, g)) free.push_back(i);
  return free;
}

Vector Box::projected_gradient(const Vector& x, const Vector& g) const {
  Vector pg = g;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (is_active(i, x, g)) pg[i] = 0;
  return pg;
}

Vector Box::feasible_direction(const Vector& x, const Vector& d) const {
  Vector r = d;
  for (std::size_t i = 0; i < x.size(); ++i)
    if ((x[i] <= lower[i] && d[i] < 0) || (x[i] >= upper[i] && d[i] > 0)) r[i] = 0;
  return r;
}

double Box::max_step(const Vector& x, const Vector& d) const {
  double alpha = kInfinity;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (d[i] > 0 && std::isfinite(upper[i])) alpha = std::min(alpha, std::max(0.0, (upper[i] - x[i]) / d[i]));
    if (d[i] < 0 && std::isfinite(lower[i])) alpha = std::min(alpha, std::max(0.0, (lower[i] - x[i]) / d[i]));
  }
  return alpha;
}

Vector Box::step_point(const Vector& x, const Vector& d, double alpha) const {
  // A parameter that the step brings within a share kBoundContact of its way to the bound
  // lands on it. Parameters that meet their bounds together (copies of one variance, say)
  // would otherwise meet them at step lengths that differ by rounding: all but the first
  // would stop a few ulps short, and every later step along them would stop there again.
  const double reach = alpha * (1 + kBoundContact);
  Vector y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = x[i] + alpha * d[i];
    if (d[i] > 0 && std::isfinite(upper[i]) && reach >= (upper[i] - x[i]) / d[i]) y[i] = upper[i];
    if (d[i] < 0 && std::isfinite(lower[i]) && reach >= (lower[i] - x[i]) / d[i]) y[i] = lower[i];
  }
  project(y);
  return y;
}

void Box::settle(Vector& x, Vector& d, const Vector& g, double alpha) const {
  if (!(alpha > 0)) return;
  const double reach = kNegligibleReach * alpha;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (d[i] < 0 && g[i] > 0 && std::isfinite(lower[i]) && (lower[i] - x[i]) / d[i] <= reach) {
      x[i] = lower[i];
      d[i] = 0;
    } else if (d[i] > 0 && g[i] < 0 && std::isfinite(upper[i]) && (upper[i] - x[i]) / d[i] <= reach) {
      x[i] = upper[i];
      d[i] = 0;
    }
  }
}

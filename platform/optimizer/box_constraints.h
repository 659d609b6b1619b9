// Bounds of the free parameters and the active-set rules every technique shares: a parameter
// on a bound whose gradient pushes outward is held; steps stop where a free parameter meets
// its bound; every trial point is projected into the box.
#pragma once

#include <cstddef>
#include <vector>

#include "dense_algebra.h"

struct Box {
  Vector lower, upper;  // -inf / +inf where the problem gives no bound

  std::size_t size() const { return lower.size(); }
  // Moves every element of `x` into its bounds.
  void project(Vector& x) const;
  // True when parameter i is held at a bound by the gradient (or its bounds are equal).
  bool is_active(std::size_t i, const Vector& x, const Vector& g) const;
  // Indexes of the parameters that are not active.
  std::vector<std::size_t> free_set(const Vector& x, const Vector& g) const;
  // The gradient with the active elements zeroed.
  Vector projected_gradient(const Vector& x, const Vector& g) const;
  // d with the elements zeroed that would leave the box from a bound parameter.
  Vector feasible_direction(const Vector& x, const Vector& d) const;
  // Largest alpha >= 0 with x + alpha d inside the box (infinity when nothing stops it).
  double max_step(const Vector& x, const Vector& d) const;
  // x + alpha d, projected, with the elements that reach their bound at alpha set onto it.
  Vector step_point(const Vector& x, const Vector& d, double alpha) const;
  // Makes x the start of a step along d of length up to alpha: a parameter that d takes to
  // its bound within a negligible share of that step, and that the gradient g pushes there
  // too, is placed on the bound (where g then holds it) and its element of d zeroed. Left
  // where it was, a parameter a few ulps from its bound would cut this step, and every later
  // one, to the length of that remainder.
  void settle(Vector& x, Vector& d, const Vector& g, double alpha) const;
};

// Treats the bounds of the problem's "no bound" magnitude (DBL_MAX) as infinite.
double bound_or_infinity(double bound, bool is_lower);

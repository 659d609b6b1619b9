// Secant updates of a Hessian approximation B from a step s and the change y of the gradient:
//   BFGS  B+ = B - B s s'B / s'B s + y y' / y's
//   DFP   B+ = (I - y s'/y's) B (I - s y'/y's) + y y' / y's
// The update is skipped when y's <= 1e-10 |s| |y| (it would lose positive definiteness).
#pragma once

#include "dense_algebra.h"
#include "optimizer_settings.h"

// Returns false when the update was skipped.
bool update_hessian_approximation(Matrix& b, const Vector& s, const Vector& y, UpdateFormula formula);

// The scaled identity (y'y / y's) I used in place of B before the first update.
Matrix scaled_identity_for(const Vector& s, const Vector& y, std::size_t n);

// g_F' B_FF^-1 g_F over the free set, or NaN when B_FF is not positive definite.
double newton_decrement(const Matrix& b, const std::vector<std::size_t>& free, const Vector& g);

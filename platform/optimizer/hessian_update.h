// Secant updates of a Hessian approximation B from a step s and the change y of the gradient:
//   BFGS  B+ = B - B s s'B / s'B s + y y' / y's
//   DFP   B+ = (I - y s'/y's) B (I - s y'/y's) + y y' / y's
// The update is skipped when y's <= 1e-10 |s| |y| (it would lose positive definiteness).
#pragma once

#include "box_constraints.h"
#include "dense_algebra.h"
#include "optimizer_settings.h"

// Returns false when the update was skipped.
bool update_hessian_approximation(Matrix& b, const Vector& s, const Vector& y, UpdateFormula formula);

// Where the problem's Hessian misses the curvature by the same share step after step (the
// average information of a fit on few groups, say), Newton steps on it gain only that share at
// each step instead of doubling their digits. The gradient's change y over a step s shows the
// curvature along it, y's against h's s'h s. A single disagreement is as likely the step's
// length (the curvature changes along a long first step); one on the same side as the step
// before is the Hessian's: h is then corrected along s by the BFGS update. Disagreement means
// off by more than a tenth; a secant curvature below a tenth or above ten times h's is taken as
// the gradient's rounding and ignored, as is a step shorter than the one h's model proposed
// (a line search or a bound cut it: the model did not hold over it).
class SecantCorrection {
 public:
  // h: the problem's Hessian at the end of the step; `full`: the step was the one proposed.
  // True when h was corrected.
  bool apply(Matrix& h, const Vector& s, const Vector& y, bool full);

 private:
  int previous_side_ = 0;  // -1 below h's, +1 above, 0 agreeing or unknown
};

// The scaled identity (y'y / y's) I used in place of B before the first update.
Matrix scaled_identity_for(const Vector& s, const Vector& y, std::size_t n);

// g_F' B_FF^-1 g_F over the free set, or NaN when B_FF is not positive definite.
double newton_decrement(const Matrix& b, const std::vector<std::size_t>& free, const Vector& g);

// A pivot of H_FF's Cholesky factor within this share of its diagonal marks a column that
// depends on earlier ones (the rest of it is rounding).
constexpr double kDependentPivot = 1e-10;

// The Newton step d_F = -H_FF^- g_F where H_FF is singular (parameters that only their sum
// identifies, such as copies of one variance, have equal columns): the columns that depend on
// earlier ones (a pivot within 1e-10 of its diagonal) are left out and their entries of d are
// 0. True only when H_FF has such a column, is positive definite on the others, and the part
// of g that the step leaves unexplained, |H d + g|_i times each parameter's size (|x_i|, at
// least 1e-2 of the largest), sums to no more than `allowance`, a change of the objective
// below which that part is rounding. With the `box`, the parameters on a bound come last in
// the factorization, and those of them whose columns depend on others are held there: their
// part of g is not counted.
bool newton_step_on_range(const Matrix& h, const std::vector<std::size_t>& free, const Vector& g, const Vector& x,
                          double allowance, Vector& d, const Box* box = nullptr);
// The allowance above: GCONV's threshold (1e-8 when it is off) of the objective's scale at f.
double singular_allowance(const RunSettings& settings, double f);
// The decrement on that step where it applies, else as above.
double newton_decrement(const Matrix& b, const std::vector<std::size_t>& free, const Vector& g, const Vector& x,
                        double allowance, const Box* box = nullptr);

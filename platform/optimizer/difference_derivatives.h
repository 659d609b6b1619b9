// Central differences for the Newton steps at the end of a run, on problems whose Hessian the
// module does not supply: a Hessian from differences of the analytic gradient (with an estimate
// of that gradient's noise), and a gradient and Hessian from differences of objective values
// alone. Steps are relative to each parameter's size and stay inside the box.
#pragma once

#include <vector>

#include "box_constraints.h"
#include "dense_algebra.h"
#include "evaluator.h"

// The Hessian by central differences of the analytic gradient at x (one-sided where a bound
// leaves no room), steps[j] for parameter j, symmetrized. `noise[i]` estimates the rounding
// in gradient element i from the asymmetry of the differences. False on a failed evaluation.
bool gradient_difference_hessian(Evaluator& evaluator, const Box& box, const Vector& x, const Vector& g,
                                 const Vector& steps, Matrix& h, Vector& noise);

// The Hessian by forward differences of the analytic gradient at x (backward where the upper
// bound leaves no room), steps[j] for parameter j, symmetrized: one gradient per parameter.
// False on a failed evaluation or a parameter with room on neither side.
bool forward_difference_hessian(Evaluator& evaluator, const Box& box, const Vector& x, const Vector& g,
                                const Vector& steps, Matrix& h);

// The gradient and Hessian over the index set `free` by central differences of objective
// values at x (value f), steps[i] for parameter i; each x +- steps inside the box. Entries
// outside `free` are zero; the Hessian only when `h` is given. False on a failed evaluation.
bool value_difference_derivatives(Evaluator& evaluator, const Vector& x, double f,
                                  const std::vector<std::size_t>& free, const Vector& steps, Vector& g,
                                  Matrix* h);

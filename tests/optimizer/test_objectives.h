// Test objectives with known minimisers inside boxes: their values, gradients, packed
// Hessians and, for one of them, a region where every evaluation fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct TestObjective {
  std::string name;
  std::vector<double> start, lower, upper;
  std::function<double(const double*)> value;
  std::function<void(const double*, double*)> gradient;
  std::function<void(const double*, double*)> hessian;  // lower triangle by rows
  std::function<bool(const double*)> fails;              // true where an evaluation fails
  std::vector<double> solution;                          // analytic minimiser in the box
  double minimum;
  double tolerance;                                      // on each coordinate of the solution
};

// f = (x0 - 1)^2 + 2 (x1 + 2)^2 + x0 x1 / 2 on [-5, 5] x [0, 5]: minimiser (1, 0) with x1 on
// its lower bound (the gradient there is (0, 8.5)), minimum 8.
TestObjective bounded_quadratic();
// Rosenbrock from (-1.2, 1) with x0 <= 0.5: minimiser (0.5, 0.25) on the bound, minimum 0.25.
TestObjective bounded_rosenbrock();
// sum sqrt(1 + (x_i - 1)^2) from (-5, -5); evaluations fail where some x_i > 3, which long
// Newton-type steps reach. Minimiser (1, 1), minimum 2.
TestObjective failing_region();
// A constant: every point is a minimiser; the run must stop at the start.
TestObjective flat();
// 1e6 + 5000 (x - 1)^2 from x = 1 + 2e-9: the gradient (2e-5) is above ABSGCONV, but no step
// changes the value above its rounding, so no line search finds a decrease; g'H^-1 g / |f|
// is 4e-20, far inside GCONV.
TestObjective stationary_at_rounding();
// Twenty parameters start within 1e-14 of their lower bound 0, a few ulps apart, and their
// gradient holds them there; the first runs from 0 to its optimum 3. Separable (crowded_bound,
// (x0 - 3)^2 + sum (x_i + 0.5)^2, minimum 5) and as copies that only their sum identifies
// (copies_at_bound, (x0 - 3)^2 + (1 + sum x_i)^2, minimum 1, a singular Hessian).
TestObjective crowded_bound();
TestObjective copies_at_bound();

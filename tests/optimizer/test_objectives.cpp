// The test objectives of test_objectives.h with their derivatives written out by hand.
#include "test_objectives.h"

#include <cmath>
#include <string>
#include <utility>

// Builds small optimisation problems whose answers are known in closed form. Each public function
// returns a fresh TestObjective by value, holding a start, a box, lambdas and the expected result,
// so no state is shared between calls. Hessians are packed as the lower triangle by rows, with
// element (r, c) at r(r + 1)/2 + c. The solution and minimum are constants worked out by hand, so
// a change to a formula or a bound means deriving them again, along with the gradient and Hessian.
TestObjective bounded_quadratic() {
  TestObjective t;
  t.name = "bounded_quadratic";
  t.start = {-3, 4};
  t.lower = {-5, 0};
  t.upper = {5, 5};
  t.value = [](const double* x) { return (x[0] - 1) * (x[0] - 1) + 2 * (x[1] + 2) * (x[1] + 2) + 0.5 * x[0] * x[1]; };
  t.gradient = [](const double* x, double* g) {
    g[0] = 2 * (x[0] - 1) + 0.5 * x[1];
    g[1] = 4 * (x[1] + 2) + 0.5 * x[0];
  };
  t.hessian = [](const double*, double* h) {
    h[0] = 2;
    h[1] = 0.5;
    h[2] = 4;
  };
  t.fails = [](const double*) { return false; };
  t.solution = {1, 0};
  t.minimum = 8.0;
  t.tolerance = 1e-4;
  return t;
}

TestObjective bounded_rosenbrock() {
  TestObjective t;
  t.name = "bounded_rosenbrock";
  t.start = {-1.2, 1};
  t.lower = {-2, -2};
  // The cap of 0.5 on x0 shuts out the unconstrained minimiser (1, 1). At (0.5, 0.25) the gradient
  // is (-1, 0), so descent presses x0 against this bound.
  t.upper = {0.5, 2};
  t.value = [](const double* x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); };
  t.gradient = [](const double* x, double* g) {
    g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
    g[1] = 200 * (x[1] - x[0] * x[0]);
  };
  t.hessian = [](const double* x, double* h) {
    h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
    h[1] = -400 * x[0];
    h[2] = 200;
  };
  t.fails = [](const double*) { return false; };
  t.solution = {0.5, 0.25};
  t.minimum = 0.25;
  t.tolerance = 2e-3;
  return t;
}

TestObjective failing_region() {
  TestObjective t;
  t.name = "failing_region";
  t.start = {-5, -5};
  t.lower = {-10, -10};
  t.upper = {10, 10};
  t.value = [](const double* x) {
    return std::sqrt(1 + (x[0] - 1) * (x[0] - 1)) + std::sqrt(1 + (x[1] - 1) * (x[1] - 1));
  };
  t.gradient = [](const double* x, double* g) {
    for (int i = 0; i < 2; ++i) g[i] = (x[i] - 1) / std::sqrt(1 + (x[i] - 1) * (x[i] - 1));
  };
  // Curvature fades away from 1, which makes Newton steps long: at x_i = -5 the gradient is
  // -6/sqrt(37) and the curvature 37^-1.5, so a full step is 6 * 37 = 222.
  t.hessian = [](const double* x, double* h) {
    h[0] = std::pow(1 + (x[0] - 1) * (x[0] - 1), -1.5);
    h[1] = 0;
    h[2] = std::pow(1 + (x[1] - 1) * (x[1] - 1), -1.5);
  };
  // The limit 3 lies inside the box, so the bounds alone do not keep steps out; the formulas above
  // still give finite numbers there.
  t.fails = [](const double* x) { return x[0] > 3 || x[1] > 3; };
  t.solution = {1, 1};
  t.minimum = 2;
  t.tolerance = 2e-3;
  return t;
}

TestObjective flat() {
  TestObjective t;
  t.name = "flat";
  t.start = {0.3, -0.7};
  t.lower = {-1, -1};
  t.upper = {1, 1};
  t.value = [](const double*) { return 7.0; };
  t.gradient = [](const double*, double* g) { g[0] = g[1] = 0; };
  t.hessian = [](const double*, double* h) { h[0] = h[1] = h[2] = 0; };
  t.fails = [](const double*) { return false; };
  t.solution = {0.3, -0.7};
  t.minimum = 7;
  // The solution is the start itself, so a zero tolerance demands that the coordinates come back
  // unchanged.
  t.tolerance = 0;
  return t;
}

TestObjective stationary_at_rounding() {
  TestObjective t;
  t.name = "stationary_at_rounding";
  t.start = {1 + 2e-9};
  t.lower = {-5};
  t.upper = {5};
  // At the start the second term is 5000 * (2e-9)^2 = 2e-14, while doubles near 1e6 lie about
  // 1e-10 apart, so the sum rounds to exactly 1e6.
  t.value = [](const double* x) { return 1e6 + 0.5e4 * (x[0] - 1) * (x[0] - 1); };
  t.gradient = [](const double* x, double* g) { g[0] = 1e4 * (x[0] - 1); };
  t.hessian = [](const double*, double* h) { h[0] = 1e4; };
  t.fails = [](const double*) { return false; };
  t.solution = {1};
  t.minimum = 1e6;
  t.tolerance = 1e-8;
  return t;
}

namespace {

// Parameters 1..n start a few ulps of 1 apart above their lower bound 0 (as copies of one
// variance land when their steps differ by rounding); parameter 0 starts far from its optimum.
TestObjective near_bound_start(std::string name, std::size_t n) {
  // The caller must still set value, gradient, hessian and minimum.
  TestObjective t;
  t.name = std::move(name);
  t.start = {0};
  t.lower = {-10};
  t.upper = {10};
  for (std::size_t i = 0; i < n; ++i) {
    // Neighbours differ by 3.7e-15, so no two starts are equal: i = 0 gives 1e-14 and i = 19 gives
    // 8.03e-14.
    t.start.push_back(1e-14 * (1 + 0.37 * static_cast<double>(i)));
    t.lower.push_back(0);
    t.upper.push_back(5);
  }
  t.fails = [](const double*) { return false; };
  t.solution.assign(n + 1, 0.0);
  t.solution[0] = 3;
  t.tolerance = 1e-6;
  return t;
}

}  // namespace

TestObjective crowded_bound() {
  constexpr std::size_t n = 20;
  TestObjective t = near_bound_start("crowded_bound", n);
  t.value = [](const double* x) {
    double f = (x[0] - 3) * (x[0] - 3);
    for (std::size_t i = 1; i <= n; ++i) f += (x[i] + 0.5) * (x[i] + 0.5);
    return f;
  };
  t.gradient = [](const double* x, double* g) {
    g[0] = 2 * (x[0] - 3);
    for (std::size_t i = 1; i <= n; ++i) g[i] = 2 * (x[i] + 0.5);
  };
  t.hessian = [](const double*, double* h) {
    std::size_t k = 0;
    for (std::size_t r = 0; r <= n; ++r)
      for (std::size_t c = 0; c <= r; ++c) h[k++] = r == c ? 2.0 : 0.0;
  };
  // Each of the n bounded parameters contributes 0.5^2 at zero, so 20 of them give 5.
  t.minimum = 0.25 * n;
  return t;
}

TestObjective copies_at_bound() {
  constexpr std::size_t n = 20;
  TestObjective t = near_bound_start("copies_at_bound", n);
  // The lambdas below capture this helper by value, because they outlive the function.
  auto sum = [](const double* x) {
    double s = 0;
    for (std::size_t i = 1; i <= n; ++i) s += x[i];
    return s;
  };
  t.value = [sum](const double* x) { return (x[0] - 3) * (x[0] - 3) + (1 + sum(x)) * (1 + sum(x)); };
  t.gradient = [sum](const double* x, double* g) {
    g[0] = 2 * (x[0] - 3);
    for (std::size_t i = 1; i <= n; ++i) g[i] = 2 * (1 + sum(x));
  };
  t.hessian = [](const double*, double* h) {
    std::size_t k = 0;
    // Parameter 0 is uncoupled; all other entries are 2, a block of rank one.
    for (std::size_t r = 0; r <= n; ++r)
      for (std::size_t c = 0; c <= r; ++c) h[k++] = r == 0 ? (c == 0 ? 2.0 : 0.0) : (c == 0 ? 0.0 : 2.0);
  };
  t.minimum = 1;
  return t;
}

// Differences of gradients and of objective values (see difference_derivatives.h).
#include "difference_derivatives.h"

#include <algorithm>
#include <cmath>

// Estimates derivatives by evaluating at points shifted along one or two parameters and dividing
// the changes by the distances moved. The caller chooses the steps, and the first failed
// evaluation ends the method with its outputs partly filled. The two gradient-based Hessians are
// built column by column and then averaged with their transpose, while the value-based one writes
// both mirrored elements at once.
bool gradient_difference_hessian(Evaluator& evaluator, const Box& box, const Vector& x, const Vector& g,
                                 const Vector& steps, Matrix& h, Vector& noise) {
  const std::size_t n = x.size();
  h = Matrix(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double s = steps[j];
    const bool up = x[j] + s <= box.upper[j];
    const bool down = x[j] - s >= box.lower[j];
    // A side without room keeps the gradient at x, which turns the quotient into a one-sided
    // difference: with only the upper side open and s = 0.1, it is (plus - g) / 0.1.
    Vector plus = g, minus = g;
    double f = 0;
    Vector xt = x;
    if (up) {
      xt[j] = x[j] + s;
      if (!evaluator.gradient(xt, f, plus)) return false;
    }
    if (down) {
      xt[j] = x[j] - s;
      if (!evaluator.gradient(xt, f, minus)) return false;
    }
    if (!up && !down) return false;
    const double span = (up ? s : 0.0) + (down ? s : 0.0);
    for (std::size_t i = 0; i < n; ++i) h.at(i, j) = (plus[i] - minus[i]) / span;
  }
  noise.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // The exact Hessian of a smooth function is symmetric, so the gap measures error;
      // multiplying by the step returns it to gradient units. Elements 2.0 and 2.1 with steps[j] =
      // 0.01 give noise[i] at least 0.001. It must be read before the averaging below overwrites
      // both elements.
      const double gap = std::fabs(h.at(i, j) - h.at(j, i));
      noise[i] = std::max(noise[i], gap * steps[j]);
      noise[j] = std::max(noise[j], gap * steps[i]);
      h.at(i, j) = h.at(j, i) = 0.5 * (h.at(i, j) + h.at(j, i));
    }
  }
  return true;
}

bool forward_difference_hessian(Evaluator& evaluator, const Box& box, const Vector& x, const Vector& g,
                                const Vector& steps, Matrix& h) {
  const std::size_t n = x.size();
  h = Matrix(n);
  for (std::size_t j = 0; j < n; ++j) {
    double s = steps[j];
    if (x[j] + s > box.upper[j]) s = -s;
    if (!(s != 0) || x[j] + s < box.lower[j] || x[j] + s > box.upper[j]) return false;
    Vector xt = x, gt;
    xt[j] = x[j] + s;
    double f = 0;
    if (!evaluator.gradient(xt, f, gt)) return false;
    // The distance actually moved after rounding, which can differ from s. At x[j] = 1e10 a step
    // of 1e-8 is lost entirely and the span is 0.
    const double span = xt[j] - x[j];
    if (!(span != 0)) return false;
    for (std::size_t i = 0; i < n; ++i) h.at(i, j) = (gt[i] - g[i]) / span;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) h.at(i, j) = h.at(j, i) = 0.5 * (h.at(i, j) + h.at(j, i));
  return true;
}

bool value_difference_derivatives(Evaluator& evaluator, const Vector& x, double f,
                                  const std::vector<std::size_t>& free, const Vector& steps, Vector& g,
                                  Matrix* h) {
  const std::size_t n = x.size();
  g.assign(n, 0.0);
  if (h != nullptr) *h = Matrix(n);
  // The two shifts add up when i equals j; the single-parameter calls pass 0 for the second.
  auto value_at = [&](std::size_t i, double si, std::size_t j, double sj, double& v) {
    Vector xt = x;
    xt[i] += si;
    xt[j] += sj;
    return evaluator.objective(xt, v);
  };
  for (std::size_t i : free) {
    double fp, fm;
    if (!value_at(i, steps[i], i, 0.0, fp) || !value_at(i, -steps[i], i, 0.0, fm)) return false;
    double fpp, fmm;
    if (!value_at(i, 2 * steps[i], i, 0.0, fpp) || !value_at(i, -2 * steps[i], i, 0.0, fmm)) return false;
    // Four-point central difference: for the cube of x at 1 with step 1 it gives (8*(8 - 0) - (27
    // + 1)) / 12 = 3, the exact slope. The points reach two steps to either side and no box is
    // passed in, so the steps must leave that room.
    g[i] = (8 * (fp - fm) - (fpp - fmm)) / (12 * steps[i]);
    if (h != nullptr) h->at(i, i) = (fp - 2 * f + fm) / (steps[i] * steps[i]);
  }
  if (h == nullptr) return true;
  for (std::size_t a = 0; a < free.size(); ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      const std::size_t i = free[a], j = free[b];
      const double si = steps[i], sj = steps[j];
      double pp, pm, mp, mm;
      if (!value_at(i, si, j, sj, pp) || !value_at(i, si, j, -sj, pm) || !value_at(i, -si, j, sj, mp) ||
          !value_at(i, -si, j, -sj, mm))
        return false;
      h->at(i, j) = h->at(j, i) = (pp - pm - mp + mm) / (4 * si * sj);
    }
  }
  return true;
}

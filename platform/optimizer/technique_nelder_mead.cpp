// NMSIMP: the Nelder-Mead simplex (reflection 1, expansion 2, contraction 1/2, shrink 1/2)
// with every vertex moved into the box. A failed evaluation makes a vertex infinitely bad.
// The start simplex steps each parameter by INSTEP max(|x_i|, 1) (INSTEP 0.1 when not given),
// toward the inside of the box. One reflection, expansion, contraction or shrink is one
// iteration; the criteria look at the spread of the simplex values (FCONV, ABSFCONV, FCONV2)
// and its relative size (XCONV).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "techniques.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Vertex {
  Vector x;
  double f = kInfinity;
};

double value_at(RunContext& run, Vector x) {
  run.box.project(x);
  double f;
  return run.evaluator.objective(x, f) ? f : kInfinity;
}

Vector combine(const Vector& a, const Vector& b, double t, const Box& box) {
  Vector r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] + t * (b[i] - a[i]);
  box.project(r);
  return r;
}

}  // namespace

RunOutcome run_nelder_mead(RunContext& run) {
  const std::size_t n = run.x.size();
  const double size = std::isfinite(run.settings.instep) ? run.settings.instep : 0.1;
  std::vector<Vertex> simplex(n + 1);
  simplex[0] = {run.x, run.f};
  for (std::size_t i = 0; i < n; ++i) {
    Vector x = run.x;
    double h = size * std::max(std::fabs(x[i]), 1.0);
    if (x[i] + h > run.box.upper[i]) h = -h;
    x[i] = std::clamp(x[i] + h, run.box.lower[i], run.box.upper[i]);
    simplex[i + 1] = {x, value_at(run, x)};
  }
  for (long k = 1;; ++k) {
    std::sort(simplex.begin(), simplex.end(), [](const Vertex& a, const Vertex& b) { return a.f < b.f; });
    Vector centroid(n, 0.0);
    for (std::size_t v = 0; v < n; ++v)
      for (std::size_t i = 0; i < n; ++i) centroid[i] += simplex[v].x[i] / n;
    Vertex& worst = simplex[n];
    const Vector reflected = combine(centroid, worst.x, -1.0, run.box);
    const double f_reflected = value_at(run, reflected);
    if (f_reflected < simplex[0].f) {
      const Vector expanded = combine(centroid, worst.x, -2.0, run.box);
      const double f_expanded = value_at(run, expanded);
      worst = f_expanded < f_reflected ? Vertex{expanded, f_expanded} : Vertex{reflected, f_reflected};
    } else if (f_reflected < simplex[n - 1].f) {
      worst = {reflected, f_reflected};
    } else {
      const bool outside = f_reflected < worst.f;
      const Vector contracted = combine(centroid, outside ? reflected : worst.x, 0.5, run.box);
      const double f_contracted = value_at(run, contracted);
      if (f_contracted < std::min(f_reflected, worst.f)) {
        worst = {contracted, f_contracted};
      } else {
        for (std::size_t v = 1; v <= n; ++v) {
          simplex[v].x = combine(simplex[0].x, simplex[v].x, 0.5, run.box);
          simplex[v].f = value_at(run, simplex[v].x);
        }
      }
    }
    std::sort(simplex.begin(), simplex.end(), [](const Vertex& a, const Vertex& b) { return a.f < b.f; });
    const Vector x_prev = run.x;
    run.x = simplex[0].x;
    run.f = simplex[0].f;
    IterationFacts facts;
    facts.x = &run.x;
    facts.f = run.f;
    facts.f_prev = simplex[n].f;  // the spread of the simplex values serves FCONV and ABSFCONV
    double mean = 0, spread = 0, extent = 0, scale = 1;
    for (const Vertex& v : simplex) mean += v.f / (n + 1);
    for (const Vertex& v : simplex) spread += (v.f - mean) * (v.f - mean) / (n + 1);
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(run.x[i]));
    for (const Vertex& v : simplex)
      for (std::size_t i = 0; i < n; ++i) extent = std::max(extent, std::fabs(v.x[i] - run.x[i]));
    facts.simplex_deviation = std::isfinite(mean) ? std::sqrt(spread) : kInfinity;
    facts.simplex_size = extent / scale;
    RunOutcome outcome;
    if (run.monitor.finish_iteration(k, facts, outcome)) return outcome;
  }
}

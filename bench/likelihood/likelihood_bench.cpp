// One REML evaluation of y ~ x + (1 | g) with L levels and 10 records per level: the equations
// are assembled once from their sums; each iteration rewrites the G-inverse diagonal in place,
// solves (direct or iterative) and forms the profiled objective.
#include <benchmark/benchmark.h>
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <cmath>
#include <random>
#include <vector>

#include "estimate/equation_solve.h"
#include "estimate/reml_objective.h"
#include "qor/abi/missing_value.h"

namespace {

using qor::abi::MatrixObject;

// Builds the mixed-model equations for one random factor once, then measures repeated solves of
// them. The constructor simulates the records, accumulates their cross-products and stores them as
// a sparse matrix; set_ratio later overwrites only the random diagonal, so the sparsity pattern
// stays as it was. In the direct benchmark each pass runs set_ratio, the solve and objective in
// that order, because objective combines the ratio with the results of the solve made at it. The
// iterative benchmark sets the ratio once and repeats only the solve.
struct RandomInterceptSystem {
  HostExtension* ext = nullptr;
  qor::abi::MatrixContext* ctx = nullptr;
  MatrixObject* c = nullptr;
  std::vector<double> rhs, solution, zz;
  double yy = 0.0;
  std::int64_t n = 0;
  int levels = 0;

  explicit RandomInterceptSystem(int level_count) : levels(level_count) {
    const int per_level = 10;
    n = static_cast<std::int64_t>(levels) * per_level;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    // Column 0 is the intercept, column 1 the slope of x, and level l sits at column 2 + l, so
    // 1,000 levels give order 1,002.
    const int p = 2, order = p + levels;
    std::vector<double> xz_count(levels), xz_x(levels);
    zz.assign(levels, 0.0);
    rhs.assign(order, 0.0);
    double sx = 0, sxx = 0;
    for (int l = 0; l < levels; ++l) {
      const double u = normal(rng);
      for (int k = 0; k < per_level; ++k) {
        const double x = normal(rng);
        const double y = 1.0 + 0.5 * x + u + normal(rng);
        sx += x;
        sxx += x * x;
        xz_count[l] += 1;
        xz_x[l] += x;
        zz[l] += 1;
        rhs[0] += y;
        rhs[1] += x * y;
        rhs[p + l] += y;
        yy += y * y;
      }
    }
    ext = qor_matrix_extension_create();
    qor::abi::matrix_create_context(ext, &ctx);
    ctx->factory->mx_create_sparse(ctx, &c, order);
    c->fixed_columns = p;
    c->methods->mx_add_element(c, 0, 0, static_cast<double>(n), 1);
    c->methods->mx_add_element(c, 0, 1, sx, 1);
    c->methods->mx_add_element(c, 1, 1, sxx, 1);
    for (int l = 0; l < levels; ++l) {
      c->methods->mx_add_element(c, 0, p + l, xz_count[l], 1);
      c->methods->mx_add_element(c, 1, p + l, xz_x[l], 1);
      // The added 1.0 stands for 1 / ratio at ratio 1. zz itself stays without it, since set_ratio
      // computes the entry afresh from that count.
      c->methods->mx_add_element(c, p + l, p + l, zz[l] + 1.0, 1);
    }
    c->methods->mx_finish(c, missing_value());
    solution.assign(order, 0.0);
  }
  ~RandomInterceptSystem() {
    ctx->factory->mx_release(ctx, &ctx);
    ext->release(ext);
  }

  // G-inverse = I / ratio on the random diagonal, written into C's values in place.
  void set_ratio(double ratio) {
    for (int l = 0; l < levels; ++l) {
      const int i = 2 + l;
      // Only the upper triangle was added, so a random row's first stored entry is its diagonal.
      // With 10 records and ratio 0.5 it becomes 10 + 2 = 12.
      c->values[c->row_starts[i]] = zz[l] + 1.0 / ratio;
    }
    c->state = qor::abi::kMatrixStateRefactor;
  }

  // Expects s from a solve at this same ratio. G is ratio times the identity, hence its log
  // determinant is levels * log(ratio); dividing the residual quadratic form by n - 2 allows for
  // the two fixed columns.
  double objective(double ratio, const SolveSummary& s) const {
    ObjectiveTerms t{};
    t.logdet_c = s.logdet_c;
    t.logdet_g = levels * std::log(ratio);
    t.y_p_y = yy - s.b_rhs;
    t.sigma2 = t.y_p_y / static_cast<double>(n - 2);
    t.singres = 1.110223024625157e-12;
    t.n = n;
    t.rank_x = 2;
    t.rank_c = s.rank;
    t.rank_g = levels;
    t.rank_r = static_cast<std::int32_t>(n);
    t.residual_scale = true;
    return evaluate_reml_objective(t).objective;
  }
};

void BM_DirectEvaluation(benchmark::State& st) {
  RandomInterceptSystem sys(static_cast<int>(st.range(0)));
  double ratio = 0.5;
  for (auto _ : st) {
    // The ratio runs 0.55, 0.605 and so on to about 2.09, then restarts at 0.5, so successive
    // passes factor different values.
    ratio = ratio > 2.0 ? 0.5 : ratio * 1.1;
    sys.set_ratio(ratio);
    const SolveSummary s = solve_mixed_model_equations(sys.c, sys.rhs.data(), sys.solution.data(),
                                                       sys.c->order, SolveSettings{});
    benchmark::DoNotOptimize(sys.objective(ratio, s));
  }
  st.counters["records"] = static_cast<double>(sys.n);
}
BENCHMARK(BM_DirectEvaluation)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_IterativeSolve(benchmark::State& st) {
  RandomInterceptSystem sys(static_cast<int>(st.range(0)));
  sys.set_ratio(1.0);
  SolveSettings iterative;
  iterative.method = SolveMethod::iterative;
  iterative.tolerance = 1.053671212772351e-08;
  iterative.max_iterations = sys.c->order + 2;
  std::int32_t iterations = 0;
  for (auto _ : st) {
    const SolveSummary s = solve_mixed_model_equations(sys.c, sys.rhs.data(), sys.solution.data(),
                                                       sys.c->order, iterative);
    // Overwritten on each pass, so the counter shows the last solve and not a sum.
    iterations = s.iterations;
    benchmark::DoNotOptimize(s.b_rhs);
  }
  st.counters["iterations"] = iterations;
}
BENCHMARK(BM_IterativeSolve)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

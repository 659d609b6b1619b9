// Per-row cost of estimate_inference and of hypothesis_test in its test form (the
// equations hand back a prepared L C- L', so only the module's own work is timed), and
// the per-BY-group cost of the estimability basis sweep of X'X.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "inference/estimability.h"
#include "inference/inference_record.h"
#include "qor/abi/missing_value.h"
#include "numeric/packed_kernels.h"
#include "qor/abi/matrix_extension.h"

namespace {

// Times three inference routines on made-up inputs, with no model fit behind them. For the
// hypothesis test, this struct acts as the equations: its method table holds copy_prepared, which
// finds the struct again through the object's internal pointer and copies out the packed matrix.
// The records hold pointers to local variables and vectors, so those must outlive the timing
// loops. Inputs that a call may change are set again on each pass.
struct PreparedVariance {
  std::vector<double> packed;
  qor::abi::MatrixMethods methods{};
  qor::abi::MatrixObject object{};
};

// Ignores the L rows and sizes it is given, so packed must have room for the whole prepared
// matrix, g * (g + 1) / 2 values, and internal must be set before the first call.
int32_t copy_prepared(qor::abi::MatrixObject* m, const double*, double* packed, int32_t,
                      int32_t) {
  auto* prepared = static_cast<PreparedVariance*>(m->internal);
  std::copy(prepared->packed.begin(), prepared->packed.end(), packed);
  return 0;
}

// A well-conditioned packed symmetric matrix of order n: diagonal n plus small noise.
std::vector<double> well_conditioned(int n, std::mt19937* rng) {
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> a(static_cast<std::size_t>(n) * (n + 1) / 2);
  // Off-diagonal values are at most 0.5 in size, so those in a row sum to at most (n - 1) / 2,
  // below the diagonal n. That makes the matrix positive definite.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[packed_index(i, j)] = i == j ? n : u(*rng);
  return a;
}

void bm_estimate_inference(benchmark::State& state) {
  double estimate = 2.5, variance = 0.64;
  InferenceRecord r{};
  r.estimate_cell = &estimate;
  r.variance_cell = &variance;
  r.t_statistic = 1;
  r.confidence_limits = 1;
  r.tolerance = 1.110223024625157e-12;
  for (auto _ : state) {
    r.df = 17;
    r.alpha = 0.05;
    estimate_inference(&r, 0);
    benchmark::DoNotOptimize(r.p_value);
  }
}
BENCHMARK(bm_estimate_inference);

void bm_hypothesis_test_form(benchmark::State& state) {
  const int g = static_cast<int>(state.range(0));
  const int h = 400;
  std::mt19937 rng(7);
  PreparedVariance prepared;
  prepared.packed = well_conditioned(g, &rng);
  prepared.methods.mx_lcl = copy_prepared;
  prepared.object.methods = &prepared.methods;
  prepared.object.internal = &prepared;
  std::vector<double> l(static_cast<std::size_t>(g) * h), b(h);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& x : l) x = u(rng);
  for (double& x : b) x = u(rng);
  // Sizes follow the g rows under test: g estimates, a packed variance triangle (20,100 values for
  // g = 200) and two work values per row.
  std::vector<double> lb(g), variance(prepared.packed.size()), work(2 * g);
  std::vector<char> status(g + 1);
  InferenceRecord r{};
  r.rows = g;
  r.coefficients = h;
  r.l_rows = l.data();
  r.equations = &prepared.object;
  r.solution = b.data();
  r.estimate_cell = lb.data();
  r.variance_cell = variance.data();
  r.sweep_work = work.data();
  r.pivot_status = status.data();
  r.pivot_status_length = g + 1;
  r.tolerance = 1.110223024625157e-12;
  r.chi_square = 1;
  for (auto _ : state) {
    r.df = 120;
    hypothesis_test(&r, missing_value());
    benchmark::DoNotOptimize(r.p_value);
  }
}
BENCHMARK(bm_hypothesis_test_form)->Arg(1)->Arg(10)->Arg(50)->Arg(200);

void bm_estimability_basis(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  std::mt19937 rng(11);
  std::vector<double> xtx = well_conditioned(p, &rng);
  // Every fifth column repeats the one before it, so the sweep also meets aliasing.
  for (int i = 5; i < p; i += 5)
    for (int j = 0; j < p; ++j) xtx[packed_index(i, j)] = xtx[packed_index(i - 1, j)];
  // Completes the copy: columns 4 and 5 now share the diagonal p and the cross product p. Once
  // column 4 is swept, the pivot of column 5 is p - p * p / p = 0, which marks it as dependent.
  // For p = 100 there are 19 such columns.
  for (int i = 5; i < p; i += 5) xtx[packed_index(i, i)] = xtx[packed_index(i - 1, i - 1)];
  std::vector<double> g(xtx.size()), h(static_cast<std::size_t>(p) * p), work(p), diagonal(p);
  std::vector<std::int32_t> kept(p);
  std::vector<char> aliasing(p);
  for (auto _ : state) {
    // The sweep works in place, so each pass needs a fresh matrix and a cleared h. Both refills
    // are part of the measured time.
    std::copy(xtx.begin(), xtx.end(), g.begin());
    std::fill(h.begin(), h.end(), 0.0);
    sweep_estimability_basis(g.data(), p, 1.110223024625157e-12, aliasing.data(), h.data(),
                             kept.data(), work.data(), diagonal.data());
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(bm_estimability_basis)->Arg(100)->Arg(400);

}  // namespace

// Cost per call of the probability functions that every printed p-value and confidence
// limit goes through, and of the noncentral paths (series and quadrature).
#include <benchmark/benchmark.h>

#include "numeric/probability/inference_probability.h"
#include "numeric/probability/noncentral_chisq.h"
#include "numeric/probability/noncentral_f.h"

namespace {

// Times single calls of probability and quantile functions. The central ones move their argument
// on each pass and wrap around, so a result averages over a range of inputs instead of one point.
// The noncentral ones take lambda from the registration and refill their parameter struct on every
// pass, so nothing a call writes there carries over.
void bm_prob_f_upper(benchmark::State& state) {
  double f = 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prob_f_upper(f, 3, 40));
    f = f > 20 ? 0.5 : f * 1.1;
  }
}
BENCHMARK(bm_prob_f_upper);

void bm_quantile_t(benchmark::State& state) {
  double p = 0.9;
  for (auto _ : state) {
    double t;
    benchmark::DoNotOptimize(quantile_t(p, 17.5, &t));
    // Steps through about 990 upper-tail points and restarts just past 0.999, so p stays below 1.
    p = p > 0.999 ? 0.9 : p + 0.0001;
  }
}
BENCHMARK(bm_quantile_t);

void bm_quantile_chisq(benchmark::State& state) {
  double p = 0.05;
  for (auto _ : state) {
    double x;
    benchmark::DoNotOptimize(quantile_chisq(p, 7, &x));
    p = p > 0.95 ? 0.05 : p + 0.01;
  }
}
BENCHMARK(bm_quantile_chisq);

void bm_log_prob_f(benchmark::State& state) {
  double f = 0.5;
  for (auto _ : state) {
    double lc, ls;
    benchmark::DoNotOptimize(log_prob_f(f, 4, 120, 0, &lc, &ls));
    f = f > 50 ? 0.5 : f * 1.2;
  }
}
BENCHMARK(bm_log_prob_f);

void bm_noncentral_f(benchmark::State& state) {
  const double lambda = static_cast<double>(state.range(0));
  for (auto _ : state) {
    NoncentralFDist d;
    d.x = 3;
    d.d1 = 6;
    d.d2 = 25;
    d.noncentrality = lambda;
    d.tolerance = 1e-12;
    benchmark::DoNotOptimize(noncentral_f(&d));
  }
}
// 500 and 501 are nearly the same problem, so a clear gap between their times points to a
// different computation path.
BENCHMARK(bm_noncentral_f)->Arg(10)->Arg(500)->Arg(501);

void bm_noncentral_chisq(benchmark::State& state) {
  const double lambda = static_cast<double>(state.range(0));
  for (auto _ : state) {
    NoncentralChisqDist d;
    // The mean is df + lambda, so x stays 10 above it for every lambda.
    d.x = lambda + 15;
    d.df = 5;
    d.noncentrality = lambda;
    d.request = kRequestDistribution;
    d.tolerance = 1e-12;
    benchmark::DoNotOptimize(noncentral_chisq(&d));
  }
}
BENCHMARK(bm_noncentral_chisq)->Arg(10)->Arg(500)->Arg(501);

}  // namespace

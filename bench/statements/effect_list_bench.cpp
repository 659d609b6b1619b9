// Time to read one MODEL statement: a bar term of k CLASS variables (2^k - 1 effects, each
// compared with the chain so far) and a list of n continuous main effects.
#include <benchmark/benchmark.h>

#include <string>

#include "effect_test_harness.h"

namespace {

void add_variables(EffectTestStep& step, int n) {
  for (int i = 1; i <= n; ++i) step.host.variables.push_back({"v" + std::to_string(i), true});
}

void BM_BarTerm(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  std::string classes, term;
  for (int i = 1; i <= k; ++i) {
    classes += " v" + std::to_string(i);
    term += (i > 1 ? "|v" : "v") + std::to_string(i);
  }
  std::string program = "class" + classes + "; model y = " + term + ";";
  for (auto _ : state) {
    EffectTestStep step;
    add_variables(step, k);
    if (step.parse(program) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(step.context.frame);
  }
  state.counters["effects"] = static_cast<double>((1 << k) - 1);
}
BENCHMARK(BM_BarTerm)->Arg(4)->Arg(6)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_MainEffects(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string effects;
  for (int i = 1; i <= n; ++i) effects += " v" + std::to_string(i);
  std::string program = "model y =" + effects + ";";
  for (auto _ : state) {
    EffectTestStep step;
    add_variables(step, n);
    if (step.parse(program) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(step.context.frame);
  }
  state.counters["effects"] = n;
}
BENCHMARK(BM_MainEffects)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

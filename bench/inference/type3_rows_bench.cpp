// Time of one Type III hypothesis (testing the Intercept of a one-way model, so every
// level's row is projected out of all others) on p = 400, 1000 and 2000 design columns,
// serial and with THREADS and CPUCOUNT=4 through the stand-in host. Prints one line per
// case. Run: build/bench/type3_rows_bench
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "design/design_description.h"
#include "host/module_globals.h"
#include "state/proc_state.h"
#include "host/host_ops.h"
#include "inference/estimability.h"
#include "inference/type3_hypothesis.h"
#include "numeric/numeric_host.h"
#include "numeric/packed_kernels.h"
#include "qor/host/host.h"

namespace {

// Times the building of hypothesis rows for a one-way model, once without and once with threads.
// The constructor forms X'X and sweeps it into an estimability basis, which both timings then
// share. The host step takes a plain function without arguments, so time_case passes the model in
// through g_model and gets the time back through g_seconds. Design and basis point into the
// object's own vectors, so it must stay in place during the runs.
struct OneWay {
  int levels = 0;
  std::vector<ModelEffect> effects;
  std::int32_t classes[1] = {0};
  DesignDescription design{};
  std::vector<double> h;
  std::vector<std::int32_t> kept;
  EstimabilityBasis basis{};

  explicit OneWay(int k) : levels(k), effects(2) {
    const int p = k + 1;
    effects[0].column_count = 1;
    effects[1].first_column = 1;
    effects[1].column_count = k;
    effects[1].class_count = 1;
    effects[1].classes = classes;
    for (auto& e : effects) e.design = &design;
    design.column_total = p;
    design.effect_count = 2;
    design.effects = effects.data();
    std::vector<double> g(static_cast<std::size_t>(p) * (p + 1) / 2, 0.0);
    for (int level = 0; level < k; ++level) {
      // Level sizes cycle through 1, 2 and 3, so four levels have 1, 2, 3 and 1 records and the
      // intercept's diagonal is 7. The level columns add up to the intercept column, which leaves
      // one dependency for the sweep to find.
      const double n = 1 + level % 3;
      g[packed_index(0, 0)] += n;
      g[packed_index(level + 1, 0)] += n;
      g[packed_index(level + 1, level + 1)] += n;
    }
    h.assign(static_cast<std::size_t>(p) * p, 0.0);
    kept.assign(p, 0);
    std::vector<char> aliasing(p);
    // One buffer serves two arguments: the first p values are work space, the last p the diagonal.
    std::vector<double> work(2 * p);
    sweep_estimability_basis(g.data(), p, 1.110223024625157e-12, aliasing.data(), h.data(), kept.data(),
                             work.data(), work.data() + p);
    basis = EstimabilityBasis{&design, h.data(), kept.data(), 1e-8};
  }
};

OneWay* g_model = nullptr;
double g_seconds = 0;

int time_in_step() {
  ProcState state{};
  state.work.p = g_model->design.column_total;
  state.options.zeta = 1e-8;
  state.options.test_statement_count = 1;
  state.work.estimability_basis = &g_model->basis;
  state.work.group_pool = host_create_pool(0, 1 << 20, 0x1002, 0);
  // The clock starts after the pool exists and stops before it is destroyed, so only the row
  // building is measured.
  auto start = std::chrono::steady_clock::now();
  LMatrix l{};
  build_type_hypothesis_rows(state.options, state.work, 3, 0, &l);
  g_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host_destroy_pool(state.work.group_pool);
  return 0;
}

double time_case(OneWay* model, bool threads) {
  install_numeric_host(NumericHostServices{});
  std::ostringstream log;
  HostConfig config;
  // CPUCOUNT is 4 in both cases; only the THREADS or NOTHREADS option differs.
  config.options = {{"CPUCOUNT", "4"}, {threads ? "THREADS" : "NOTHREADS", ""}};
  config.log = &log;
  std::string error;
  HostRuntime* runtime = host_create_runtime(config, &error);
  install_module_globals(host_interface(runtime), nullptr);
  // Must be set before the step runs, since time_in_step reads the model from here.
  g_model = model;
  host_run_step(runtime, HostStep{"TOVARIN", "", 1, {}}, time_in_step);
  // Clears the globals first, so that they never refer to a destroyed runtime.
  install_module_globals(nullptr, nullptr);
  host_destroy_runtime(runtime);
  return g_seconds;
}

}  // namespace

int main() {
  for (int p : {400, 1000, 2000}) {
    // p counts the intercept, so the model gets p - 1 levels.
    OneWay model(p - 1);
    double serial = time_case(&model, false);
    double threaded = time_case(&model, true);
    std::printf("type3 rows p=%d serial %.3f s, 4 threads %.3f s\n", p, serial, threaded);
  }
  return 0;
}

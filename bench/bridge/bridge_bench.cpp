// Bridge overhead: the likelihood routines here cost almost nothing (a separable quadratic
// in the covariance parameters, f = sum w_i (x_i - t_i)^2 + N - 1 with sigma^2 profiled to 1),
// so the timings are the module's callback path and the library's iterations themselves.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "estimate/bridge.h"
#include "estimate/likelihood_routines.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "qor/host/host.h"
#include "state/parameter_block.h"
#include "state/proc_state.h"

namespace {

// Runs the bridge inside a host step with a cheap quadratic in place of the likelihood.
// run_in_step starts a runtime, installs kQuadratic and hands the step to bench_main, which builds
// the state and runs the timed loop. The step entry takes no arguments, so the parameter count,
// the benchmark state and the choice of loop travel through these globals and must be set before
// host_run_step. One loop times single Hessian callbacks, the other whole optimizer runs from a
// fixed starting point.
int g_n = 0;
benchmark::State* g_state = nullptr;
bool g_full_runs = false;

// Gives 0.5, 0.75, 1.0, ... for i = 0, 1, 2; all lie well above the lower bound of 1e-12, so the
// minimum is inside the bounds.
double target(int i) { return 0.5 + 0.25 * i; }
double weight(int i) { return 1.0 + 0.1 * i; }

int nothing(const FitContext&) { return 0; }
int nothing_flag(const FitContext&, int) { return 0; }
long g_solves = 0;

// Counts the evaluations and supplies fixed sums: 1.0 over 2 - 1 degrees of freedom gives a
// sigma^2 of 1 whatever the parameters are.
int solve(const FitContext& fit) {
  ++g_solves;
  fit.results.fit_sums.y_p_y = 1.0;
  fit.results.obs_used = 2;
  fit.results.rank_x = 1;
  return 0;
}
// The smallest value is 1, reached when every parameter equals its target. With one parameter at
// the start value 3.0 it is 1 + 1.0 * 2.5 * 2.5 = 7.25, and the gradient there is 5.
void objective(const FitContext& fit) {
  double f = 1.0;
  for (int i = 0; i < g_n; ++i) f += weight(i) * (fit.work.covparm_work[i] - target(i)) * (fit.work.covparm_work[i] - target(i));
  fit.results.fit_sums.minus2_loglik = f;
}
int gradient(const FitContext& fit) {
  for (int i = 0; i < g_n; ++i) fit.work.derivative_buffers->gradient[i] = 2 * weight(i) * (fit.work.covparm_work[i] - target(i));
  return 0;
}
int hessian(const FitContext& fit) {
  double* h = fit.work.derivative_buffers->ai_matrix;
  for (int i = 0; i < g_n; ++i) {
    // Lower triangle packed by rows, so element (2, 1) lands at 2 * 3 / 2 + 1 = 4. The objective
    // is separable, which leaves only the diagonal nonzero.
    for (int j = 0; j <= i; ++j) h[i * (i + 1) / 2 + j] = i == j ? 2 * weight(i) : 0.0;
  }
  return 0;
}
int no_terms(const GroupWork&, const CovarianceTermLayout** terms) {
  *terms = nullptr;
  return 0;
}
// The entries are matched to the members of LikelihoodRoutines by position, so their order must
// follow that struct.
const LikelihoodRoutines kQuadratic = {&nothing_flag, [](const FitContext&, int) { return 0; }, &nothing, &solve, &nothing,
                                       &objective,    &gradient,                          &hessian, &no_terms};

std::vector<double> g_arrays[8];

void prepare(ProcState* s, int n) {
  // assign may move the storage, so every pointer into these arrays has to be set again
  // afterwards, as the lines below do.
  for (auto& a : g_arrays) a.assign(static_cast<std::size_t>(n) * (n + 1) + 2, 0.0);
  s->work.optimized_param_count = n;
  s->work.param_count = n + 1;
  s->work.residual_param_index = n;
  s->work.covparm_work = g_arrays[0].data();
  // Only the n optimized parameters get a start value; the slot at index n, named by
  // residual_param_index, stays at zero.
  for (int i = 0; i < n; ++i) s->work.covparm_work[i] = 3.0;
  ParameterBlock* b = s->work.parameter_block;
  b->free_values = g_arrays[1].data();
  b->gradient_copy = g_arrays[2].data();
  b->lower_bounds = g_arrays[3].data();
  b->upper_bounds = g_arrays[4].data();
  for (int i = 0; i < n; ++i) {
    b->lower_bounds[i] = 1e-12;
    b->upper_bounds[i] = DBL_MAX;
  }
  s->work.derivative_buffers->gradient = g_arrays[5].data();
  s->work.derivative_buffers->ai_matrix = g_arrays[6].data();
  s->work.text_capacity = 200;
  s->work.text_buffers[5] = reinterpret_cast<char*>(g_arrays[7].data());
  s->options.noprint = 1;
}

int bench_main() {
  ProcState s;
  std::memset(&s, 0, sizeof s);
  host_register_cleanup(&end_step_cleanup);
  HostProcedureContext* context = host_procedure_context();
  context->proc_state = &s;
  // Comes before prepare, which sets noprint on top of the defaults.
  set_option_defaults(s.options, s.work);
  s.work.parameter_block = static_cast<ParameterBlock*>(alloc_main_zeroed(sizeof(ParameterBlock)));
  s.work.derivative_buffers = static_cast<DerivativeBuffers*>(alloc_main_zeroed(sizeof(DerivativeBuffers)));
  s.work.spill_files = static_cast<SpillFiles*>(alloc_main_zeroed(sizeof(SpillFiles)));
  // prepare writes through parameter_block and derivative_buffers, so both must be allocated by
  // now.
  prepare(&s, g_n);
  if (load_bridge(s.fit_context(), FitMethod::kReml, false) != kBridgeReady) {
    g_state->SkipWithError("the library did not load");
  } else if (g_full_runs) {
    long iterations = 0;
    // Reset just before the loop so that the evaluations counter covers only the timed fits.
    g_solves = 0;
    for (auto _ : *g_state) {
      // The previous fit moved the parameters towards the targets; without this reset, later fits
      // would start near the solution and need fewer iterations.
      for (int i = 0; i < g_n; ++i) s.work.covparm_work[i] = 3.0;
      load_bridge(s.fit_context(), FitMethod::kReml, false);
      run_bridge_optimizer(s.fit_context());
      iterations += s.work.parameter_block->shown_iteration;
    }
    // kAvgIterations divides the total by the number of benchmark iterations, so the figure
    // reported is per fit.
    g_state->counters["iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
    g_state->counters["evaluations"] = benchmark::Counter(g_solves, benchmark::Counter::kAvgIterations);
  } else {
    s.work.bridge.methods->restart(&s.work.bridge, g_n);
    const BridgeCallbackContext callbacks(s.fit_context());
    for (auto _ : *g_state) benchmark::DoNotOptimize(evaluate_objective_hessian(&s.work.bridge));
  }
  end_step_cleanup(nullptr, nullptr, nullptr, nullptr);
  const int result = host_set_step_status(0, 0);
  // The context points at the local s, so the pointer is cleared before s goes out of scope.
  context->proc_state = nullptr;
  return result;
}

void run_in_step(benchmark::State& state, bool full_runs) {
  std::ostringstream log;
  HostConfig config;
  config.log = &log;
  config.lib_dir = QOR_BENCH_LIB_DIR;
  HostRuntime* rt = host_create_runtime(config, nullptr);
  install_module_globals(host_interface(rt), reinterpret_cast<void*>(0xbe7c));
  set_likelihood_routines(&kQuadratic);
  g_n = static_cast<int>(state.range(0));
  g_state = &state;
  g_full_runs = full_runs;
  // The runtime, the routines and the globals above must be in place by this call, since
  // bench_main uses them all; log is declared before the runtime and so outlives it.
  host_run_step(rt, HostStep{"TOVARIN", "", 1, {}}, &bench_main);
  set_likelihood_routines(nullptr);
  host_destroy_runtime(rt);
  install_module_globals(nullptr, nullptr);
}

void BM_HessianCallback(benchmark::State& state) { run_in_step(state, false); }
void BM_QuasiNewtonFit(benchmark::State& state) { run_in_step(state, true); }

BENCHMARK(BM_HessianCallback)->Arg(1)->Arg(3)->Arg(20);
BENCHMARK(BM_QuasiNewtonFit)->Arg(1)->Arg(3)->Arg(20);

}  // namespace

BENCHMARK_MAIN();

// Time, evaluations and iterations of each technique on two bounded problems: the extended
// Rosenbrock function in 10 parameters on [-2, 0.8]^10 and a coupled quartic in 20
// parameters on [0, 2]^20. The callbacks follow the module's protocol.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <vector>

#include "qor/abi/optimizer_bridge.h"

namespace {

// Runs the optimization techniques of a dynamically loaded module on two test functions with
// analytic derivatives and reports the work each run took. For every pass run_technique opens a
// new session, points its problem at local arrays, installs the evaluation and iteration
// callbacks, then selects the technique, runs it and releases the session. The callbacks recover
// their Module from the session, evaluate the chosen function at the current parameters and write
// the results back into the session's state.
struct Problem {
  int n;
  double (*value)(const double*, int);
  void (*gradient)(const double*, int, double*);
  void (*hessian)(const double*, int, double*);
  double start, lower, upper;
};

// The unbounded minimum is 0 with every parameter at 1, which the upper bound of 0.8 excludes, so
// the bounds shape the solution.
double rosenbrock(const double* x, int n) {
  double f = 0;
  for (int i = 0; i + 1 < n; ++i) f += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
  return f;
}
// Each term involves two neighbours, so an inner parameter gets a share from two terms; hence the
// zeroing first and the += after it.
void rosenbrock_gradient(const double* x, int n, double* g) {
  for (int i = 0; i < n; ++i) g[i] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    g[i] += -400 * x[i] * (x[i + 1] - x[i] * x[i]) - 2 * (1 - x[i]);
    g[i + 1] += 200 * (x[i + 1] - x[i] * x[i]);
  }
}
// Fills the lower triangle packed by rows. Only the diagonal and the entries next to it are
// non-zero; for i = 1 the neighbour entry (2, 1) lands at 2 * 3 / 2 + 1 = 4.
void rosenbrock_hessian(const double* x, int n, double* h) {
  for (int k = 0; k < n * (n + 1) / 2; ++k) h[k] = 0;
  for (int i = 0; i + 1 < n; ++i) {
    h[i * (i + 1) / 2 + i] += 1200 * x[i] * x[i] - 400 * x[i + 1] + 2;
    h[(i + 1) * (i + 2) / 2 + i] += -400 * x[i];
    h[(i + 1) * (i + 2) / 2 + i + 1] += 200;
  }
}

// Each parameter is pulled towards 2 sin(i + 1), which can lie outside the bounds: i = 3 gives
// about -1.51, below the lower bound of 0.
double quartic(const double* x, int n) {
  double f = 0;
  for (int i = 0; i < n; ++i) f += std::pow(x[i] - std::sin(i + 1.0) * 2, 2) + 0.1 * std::pow(x[i], 4);
  for (int i = 0; i + 1 < n; ++i) f += 0.5 * x[i] * x[i + 1];
  return f;
}
void quartic_gradient(const double* x, int n, double* g) {
  for (int i = 0; i < n; ++i) g[i] = 2 * (x[i] - std::sin(i + 1.0) * 2) + 0.4 * std::pow(x[i], 3);
  for (int i = 0; i + 1 < n; ++i) {
    g[i] += 0.5 * x[i + 1];
    g[i + 1] += 0.5 * x[i];
  }
}
void quartic_hessian(const double* x, int n, double* h) {
  for (int k = 0; k < n * (n + 1) / 2; ++k) h[k] = 0;
  for (int i = 0; i < n; ++i) h[i * (i + 1) / 2 + i] = 2 + 1.2 * x[i] * x[i];
  for (int i = 0; i + 1 < n; ++i) h[(i + 1) * (i + 2) / 2 + i] = 0.5;
}

// The benchmark's second argument indexes this table, so its order and size must match the {0, 1}
// in the registration.
const Problem kProblems[] = {
    {10, rosenbrock, rosenbrock_gradient, rosenbrock_hessian, -1.2, -2, 0.8},
    {20, quartic, quartic_gradient, quartic_hessian, 0.5, 0, 2},
};

struct Module {
  BridgeSession session{};
  const Problem* problem;
  std::vector<double> x, lower, upper;
  long iterations = 0;
};

// Relies on the pointer stored as problem.user in run_technique being the one found at
// state->point->user.
Module& module_of(BridgeSession* s) { return *static_cast<Module*>(s->state->point->user); }

// Kind 0 computes the objective, 1 adds the gradient and 2 the Hessian as well. Whatever the kind,
// a call counts as one evaluation.
template <int Kind>
int evaluate(BridgeSession* s) {
  Module& m = module_of(s);
  const double* x = s->problem->free_values;
  const double f = m.problem->value(x, m.problem->n);
  if (Kind >= 1) m.problem->gradient(x, m.problem->n, s->state->point->gradient);
  if (Kind >= 2) m.problem->hessian(x, m.problem->n, s->state->hessian->packed);
  s->state->point->objective = f;
  *s->state->counters->objective_slot = f;
  s->state->counters->evaluations += 1;
  return 0;
}

int count_iteration(BridgeSession* s) {
  ++module_of(s).iterations;
  return 0;
}

// The static initializer loads the library on first use only, and the handle stays open so the
// cached routine remains callable. A log writer that discards its messages is installed before the
// routine is handed out.
BridgeEntryRoutine entry() {
  static BridgeEntryRoutine routine = [] {
    void* handle = dlopen(QORVEXBR_PATH, RTLD_NOW | RTLD_LOCAL);
    auto silence = reinterpret_cast<BridgeSetLogWriterRoutine>(dlsym(handle, "bridge_set_log_writer"));
    silence([](void*, int, const char*) {}, nullptr);
    return reinterpret_cast<BridgeEntryRoutine>(dlsym(handle, "bridge_entry"));
  }();
  return routine;
}

void run_technique(benchmark::State& state) {
  const int technique = static_cast<int>(state.range(0));
  const Problem& p = kProblems[state.range(1)];
  double evaluations = 0, iterations = 0, code = 0;
  for (auto _ : state) {
    // Created inside the timed loop, so the measured time covers setup and release as well as the
    // run. It must outlive the session, which holds pointers to its vectors.
    Module m;
    m.problem = &p;
    m.x.assign(p.n, p.start);
    m.lower.assign(p.n, p.lower);
    m.upper.assign(p.n, p.upper);
    int scratch;
    // The session starts out zeroed; its problem, callbacks and methods can be used only after
    // this call.
    entry()(&m.session, &scratch);
    OptimizerProblem& problem = *m.session.problem;
    problem.free_count = p.n;
    problem.free_values = m.x.data();
    problem.user = &m;
    problem.bounds_present = 1;
    problem.lower_bounds = m.lower.data();
    problem.upper_bounds = m.upper.data();
    m.session.callbacks->objective = evaluate<0>;
    m.session.callbacks->objective_gradient = evaluate<1>;
    m.session.callbacks->objective_hessian = evaluate<2>;
    m.session.iteration_report = count_iteration;
    m.session.methods->set_technique(&m.session, technique);
    code = m.session.methods->run(&m.session);
    evaluations = m.session.state->counters->evaluations;
    // One less than the number of reports: 11 calls of count_iteration give 10 iterations.
    iterations = static_cast<double>(m.iterations - 1);
    m.session.methods->release(&m.session);
  }
  state.counters["evaluations"] = evaluations;
  state.counters["iterations"] = iterations;
  state.counters["run_code"] = code;
}

}  // namespace

BENCHMARK(run_technique)
    ->ArgNames({"technique", "problem"})
    ->ArgsProduct({{kTechniqueQuasiNewton, kTechniqueNewtonRidge, kTechniqueNewtonRaphson, kTechniqueTrustRegion,
                    kTechniqueDoubleDogleg, kTechniqueConjugateGradient, kTechniqueNelderMead},
                   {0, 1}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// y ~ x + (1 | g) with L levels and 10 records per level on a procedure state: the equations
// are assembled once from their sums; then the diagonal of C-inverse (what every gradient
// evaluation needs beside the solve), the gradient from it, and a whole EM-REML fit.
#include <benchmark/benchmark.h>
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "state/proc_state.h"
#include "estimate/bridge_neighbours.h"
#include "state/derivative_buffers.h"
#include "estimate/equation_solve.h"
#include "estimate/fit_steps.h"
#include "estimate/likelihood_routines.h"
#include "state/parameter_block.h"
#include "mme/cov_layout_state.h"
#include "qor/abi/missing_value.h"

namespace {

using AbiMatrix = qor::abi::MatrixObject;

// The state keeps raw pointers into this object's vectors, layout, block and buffers, so the
// object has to stay at one address. The unique_ptr member rules out copying and the declared
// destructor suppresses implicit moves.
struct RandomInterceptState {
  HostExtension* ext = nullptr;
  qor::abi::MatrixContext* ctx = nullptr;
  AbiMatrix* c = nullptr;
  AbiMatrix* zz = nullptr;
  CovParameterLayout layout;
  std::unique_ptr<ProcState> state = std::make_unique<ProcState>();
  std::vector<double> rhs, solution, diagonal, theta, gradient, ai, free_values;
  std::vector<std::uint8_t> held;
  ParameterBlock block{};
  DerivativeBuffers buffers{};

  explicit RandomInterceptState(int levels, bool noprofile) {
    // Columns 0 and 1 are the intercept and x, and level l sits at column p + l. With 1000 levels
    // the order is 1002.
    const int per_level = 10, p = 2, order = p + levels;
    // The fixed seed gives the same records for a given level count, so runs can be compared.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::vector<double> count(levels), sum_x(levels), zz_diag(levels);
    rhs.assign(order, 0.0);
    double sx = 0, sxx = 0, yy = 0;
    for (int l = 0; l < levels; ++l) {
      const double u = normal(rng);
      for (int k = 0; k < per_level; ++k) {
        const double x = normal(rng);
        const double y = 1.0 + 0.5 * x + u + normal(rng);
        sx += x;
        sxx += x * x;
        count[l] += 1;
        sum_x[l] += x;
        rhs[0] += y;
        rhs[1] += x * y;
        rhs[p + l] += y;
        yy += y * y;
      }
    }
    ext = qor_matrix_extension_create();
    qor::abi::matrix_create_context(ext, &ctx);
    ctx->factory->mx_create_sparse(ctx, &c, order);
    ctx->factory->mx_create_sparse(ctx, &zz, levels);
    c->fixed_columns = p;
    // Entries are added for the upper triangle only (row <= column). The first one is the record
    // count, the intercept's sum of squares.
    c->methods->mx_add_element(c, 0, 0, static_cast<double>(levels) * per_level, 1);
    c->methods->mx_add_element(c, 0, 1, sx, 1);
    c->methods->mx_add_element(c, 1, 1, sxx, 1);
    for (int l = 0; l < levels; ++l) {
      c->methods->mx_add_element(c, 0, p + l, count[l], 1);
      c->methods->mx_add_element(c, 1, p + l, sum_x[l], 1);
      // The added 1.0 is the ratio of residual to level variance at the starting values, which are
      // both 1. A level's diagonal is thus 11 here, while zz keeps the plain count of 10.
      c->methods->mx_add_element(c, p + l, p + l, count[l] + 1.0, 1);
      zz->methods->mx_add_element(zz, l, l, count[l], 1);
    }
    // Both matrices are finished only after their last element has been added.
    c->methods->mx_finish(c, missing_value());
    zz->methods->mx_finish(zz, missing_value());

    CovTermRequest term;
    term.effect_columns = {levels};
    term.effect_names = {"g"};
    lay_out_cov_parameters({term}, nullptr, noprofile, false, &layout);
    ProcState& s = *state;
    // Clearing the state has to come before the assignments below, which it would wipe. The layout
    // lives outside the state, so it can be filled earlier.
    std::memset(&s, 0, sizeof s);
    store_cov_parameter_counts(s.work, layout);
    s.work.cov_layout = &layout;
    s.work.noprofile = noprofile ? 1 : 0;
    s.work.residual_scale = 1;
    s.options.singres = s.options.singular = 1.110223024625157e-12;
    s.work.p = p;
    s.work.q = levels;
    s.work.pq = s.work.order_c = order;
    // The cast widens the product to 64 bits before it is formed. 100000 levels give 1000000
    // records, which also fits the 32-bit counts on the next line.
    s.results.obs_used = s.work.spill_records = static_cast<std::int64_t>(levels) * per_level;
    s.work.usable_count = s.work.rank_r = static_cast<std::int32_t>(s.results.obs_used);
    s.results.rank_x = p;
    s.work.rank_g = levels;
    s.results.fit_sums.y_rinv_y = yy;
    s.options.em_xconv = 1e-6;
    s.options.noitprint = 1;
    // The vectors get their final size before their addresses go into the state. A later assign or
    // resize that reallocates would leave those pointers dangling.
    solution.assign(order, 0.0);
    diagonal.assign(order, 0.0);
    theta.assign(layout.total, 1.0);
    held.assign(layout.total, 0);
    free_values.assign(layout.total, 0.0);
    gradient.assign(layout.total, 0.0);
    // Room for one triangle of a symmetric matrix: two parameters take 2 * 3 / 2 = 3 values.
    ai.assign(layout.total * (layout.total + 1) / 2, 0.0);
    s.results.solution = solution.data();
    s.work.rhs = rhs.data();
    s.results.c_inverse_diagonal = diagonal.data();
    s.work.covparm_work = theta.data();
    s.work.hold_flags = held.data();
    s.work.mme_matrix = c;
    s.work.zz_matrix = zz;
    block.free_count = layout.derivative_count;
    block.free_values = free_values.data();
    s.work.parameter_block = &block;
    buffers.gradient = gradient.data();
    buffers.ai_matrix = ai.data();
    s.work.derivative_buffers = &buffers;
    // A starting value; BM_Gradient replaces it with the profiled one after solving.
    s.results.residual_variance = 1.0;
  }
  // The context came from the extension, so it is released first.
  ~RandomInterceptState() {
    ctx->factory->mx_release(ctx, &ctx);
    ext->release(ext);
  }
};

void BM_InverseDiagonal(benchmark::State& st) {
  RandomInterceptState sys(static_cast<int>(st.range(0)), false);
  // One solve before the loop keeps first-time work on the matrix out of the timing.
  solve_equations(sys.state->fit_context());
  for (auto _ : st) {
    // Marks the matrix for refactoring, since its values do not change between iterations. The
    // measured time therefore covers the solve as well as the diagonal.
    sys.c->state = qor::abi::kMatrixStateRefactor;
    solve_equations(sys.state->fit_context());
    benchmark::DoNotOptimize(write_inverse_diagonal(sys.state->fit_context()));
  }
}
BENCHMARK(BM_InverseDiagonal)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The solve, the inverse diagonal and the residual variance are prepared once, in that order,
// because each later step uses results of the earlier ones. Only compute_gradient is timed.
void BM_Gradient(benchmark::State& st) {
  RandomInterceptState sys(static_cast<int>(st.range(0)), false);
  solve_equations(sys.state->fit_context());
  write_inverse_diagonal(sys.state->fit_context());
  sys.state->results.residual_variance = profiled_residual_variance(sys.state->results);
  for (auto _ : st) benchmark::DoNotOptimize(compute_gradient(sys.state->fit_context()));
}
BENCHMARK(BM_Gradient)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_EmremlFit(benchmark::State& st) {
  std::int64_t passes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // A fit changes the state it works on, so each iteration starts from a newly built one, with
    // construction kept off the clock.
    RandomInterceptState sys(static_cast<int>(st.range(0)), true);
    st.ResumeTiming();
    run_em_iterations(sys.state->fit_context(), 200, 0);
    // Copied out because sys is destroyed at the end of the loop body; the counter reports the
    // last fit.
    passes = sys.block.shown_iteration;
  }
  st.counters["passes"] = static_cast<double>(passes);
}
// One iteration means one whole fit per run, instead of repeating until the library's minimum time
// is reached.
BENCHMARK(BM_EmremlFit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// Assembly of the equations from a utility file of design records and one REML evaluation on
// them, for the two large designs of the benchmark set. The records are written once per
// design; the estimation build reads them all, the evaluation never touches them.
#include <benchmark/benchmark.h>
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "host/module_globals.h"
#include "state/proc_state.h"
#include "estimate/equation_solve.h"
#include "estimate/likelihood_routines.h"
#include "estimate/reml_objective.h"
#include "mme/cov_parameter_layout.h"
#include "mme/mixed_model_equations.h"
#include "mme/spill_record.h"
#include "qor/host/host.h"

namespace {

// Sets up one fitting problem per Group and times two stages of it separately. The constructor
// starts the host runtime, lays out the covariance parameters, writes generated records to the
// usable spill file and points a zeroed ProcState at vectors and matrices kept in the Group; the
// destructor closes the file and shuts the host down. Both benchmarks create their Group before
// the timed loop, so none of that is measured. BM_EstimationBuild repeats the build from the file,
// while BM_Evaluation builds once and then solves again under new parameters in each iteration.
struct Design {
  std::vector<std::int32_t> levels;  // levels of each crossed random intercept
  // Must fit in 32 bits, because the constructor narrows it for usable_count and rank_r.
  std::int64_t records;
};

// A BY group's state over generated records: y = 1 + 0.5 x + u_1 + u_2 + e.
class Group {
 public:
  explicit Group(const Design& d) {
    HostConfig config;
    config.log = &log_;
    config.out = &log_;
    std::string error;
    rt_ = host_create_runtime(config, &error);
    install_module_globals(host_interface(rt_), reinterpret_cast<void*>(0xbe7c));
    ext_ = qor_matrix_extension_create();
    qor::abi::matrix_create_context(ext_, &ctx_);
    std::memset(&state_, 0, sizeof state_);
    std::vector<CovTermRequest> terms;
    for (std::int32_t l : d.levels) {
      CovTermRequest t;
      t.effect_columns = {l};
      t.effect_names = {"u"};
      terms.push_back(t);
    }
    lay_out_cov_parameters(terms, nullptr, false, false, &layout_);
    params_.assign(static_cast<std::size_t>(layout_.total), 1.0);
    const std::int32_t p = 2;
    std::int32_t q = 0;
    for (std::int32_t l : d.levels) q += l;
    // The columns are numbered with the p fixed ones first and the random levels after them; the
    // second design has p = 2, q = 5000 + 500 and pq = 5502.
    state_.work.p = p;
    state_.work.q = q;
    state_.work.pq = p + q;
    state_.options.singres = 1.110223024625157e-12;
    state_.work.residual_scale = 1;
    state_.results.variances_positive = 1;
    state_.work.cov_layout = &layout_;
    state_.work.covparm_work = params_.data();
    state_.results.obs_used = d.records;
    state_.work.usable_count = state_.work.rank_r = static_cast<std::int32_t>(d.records);
    state_.work.spill_records = d.records;
    state_.results.rank_x = p;
    state_.work.max_row_length = p + static_cast<std::int32_t>(d.levels.size());
    // The file has to be open before the record loop writes to it. The destructor closes it by way
    // of state_.work.spill_files, which is why that pointer is set here too.
    open_spill_file(&files_.usable_file, kSpillKindUsable);
    state_.work.spill_files = &files_;

    // The fixed seed makes each run draw the same effects and records, so timings compare like
    // with like.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> effects;
    for (std::int32_t l : d.levels) {
      std::vector<double> u(static_cast<std::size_t>(l));
      for (double& v : u) v = normal(rng);
      effects.push_back(u);
    }
    std::vector<std::int32_t> idx;
    std::vector<double> val;
    double yy = 0.0;
    for (std::int64_t i = 0; i < d.records; ++i) {
      idx = {0, 1};
      const double x = normal(rng);
      val = {1.0, x};
      double y = 1.0 + 0.5 * x + normal(rng);
      std::int32_t base = p;
      for (std::size_t t = 0; t < d.levels.size(); ++t) {
        // The term i / levels shifts the sequence by one after each full cycle, so the crossed
        // factors do not simply repeat the same pairs. With 500 levels and t = 1, record 0 gets
        // level 0, and record 500 gets (1500 + 1) % 500 = 1.
        const auto level = static_cast<std::int32_t>((i * (2 * t + 1) + i / d.levels[t]) % d.levels[t]);
        idx.push_back(base + level);
        val.push_back(1.0);
        y += effects[t][static_cast<std::size_t>(level)];
        base += d.levels[t];
      }
      // Counted before the two trailing values are appended, so it covers only the design entries:
      // 2 fixed plus one per random intercept, which equals max_row_length. For two intercepts
      // that is 4, while idx and val each hold 6 elements.
      const auto entries = static_cast<std::int32_t>(idx.size());
      idx.push_back(2);
      idx.push_back(-1);
      val.push_back(y);
      val.push_back(1.0);
      write_spill_record(files_.usable_file, 0, entries, idx.data(), val.data());
      yy += y * y;
    }
    // Every record is written with 1.0 after its response and residual_scale is 1, so the plain
    // sum of squares serves here.
    state_.results.fit_sums.y_rinv_y = yy;
    rhs_.assign(static_cast<std::size_t>(state_.work.pq), 0.0);
    solution_.assign(static_cast<std::size_t>(state_.work.pq), 0.0);
    state_.work.rhs = rhs_.data();
    state_.results.solution = solution_.data();
    // The first matrix spans all pq equations, the second only the q random columns; each random
    // intercept then gets a diagonal block of its own order.
    qor::abi::MatrixObject *c = nullptr, *zz = nullptr;
    ctx_->factory->mx_create_sparse(ctx_, &c, state_.work.pq);
    ctx_->factory->mx_create_sparse(ctx_, &zz, q);
    state_.work.mme_matrix = c;
    state_.work.zz_matrix = zz;
    for (std::int32_t l : d.levels) {
      qor::abi::MatrixObject* b = nullptr;
      ctx_->factory->mx_create_diagonal_block(ctx_, &b, l);
      blocks_.push_back(b);
    }
    state_.work.g_block_objects = blocks_.data();
  }

  // Works backwards through the set-up: the context goes before the extension that made it, and
  // the runtime goes last, after the module globals have stopped pointing at its interface.
  ~Group() {
    close_spill_files(state_.work);
    ctx_->factory->mx_release(ctx_, &ctx_);
    ext_->release(ext_);
    install_module_globals(nullptr, nullptr);
    host_destroy_runtime(rt_);
  }

  ProcState* state() { return &state_; }
  // Callers may change the values but not the size: state_.work.covparm_work holds the raw data
  // pointer, which a reallocation would leave dangling.
  std::vector<double>& params() { return params_; }

 private:
  std::ostringstream log_;
  HostRuntime* rt_ = nullptr;
  HostExtension* ext_ = nullptr;
  qor::abi::MatrixContext* ctx_ = nullptr;
  ProcState state_;
  CovParameterLayout layout_;
  SpillFiles files_{};
  std::vector<double> params_, rhs_, solution_;
  std::vector<qor::abi::MatrixObject*> blocks_;
};

const Design kDesigns[] = {
    {{100000}, 1000000},   // one random intercept
    {{5000, 500}, 200000},  // two crossed random intercepts
    {{50, 100}, 1000000},   // few pairs of levels, each met by many records (as when nested)
};

void BM_EstimationBuild(benchmark::State& bench) {
  Group group(kDesigns[bench.range(0)]);
  for (auto _ : bench) build_mixed_model_equations(group.state()->fit_context(), kBuildForEstimation);
  bench.counters["records"] = static_cast<double>(group.state()->work.spill_records);
}

void BM_Evaluation(benchmark::State& bench) {
  Group group(kDesigns[bench.range(0)]);
  ProcState* s = group.state();
  // Done once and outside the loop, because the evaluations below work on the equations this
  // leaves in the state.
  build_mixed_model_equations(s->fit_context(), kBuildForEstimation);
  // Each pass uses a ratio 1% larger (0.5, 0.505, 0.51005, ...), so no evaluation repeats the
  // parameter values of the one before.
  double ratio = 0.5;
  for (auto _ : bench) {
    for (double& v : group.params()) v = ratio;
    ratio *= 1.01;
    // The order matters: the inverted G blocks go into the equations, the equations are solved,
    // and the residual variance is profiled from the results and stored before the objective is
    // computed.
    form_invert_g_blocks(s->fit_context(), 1);
    update_equations_g_inverse(s->fit_context());
    solve_equations(s->fit_context());
    s->results.residual_variance = profiled_residual_variance(s->results);
    compute_objective(s->fit_context());
    benchmark::DoNotOptimize(s->results.fit_sums.minus2_loglik);
  }
}

BENCHMARK(BM_EstimationBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Evaluation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

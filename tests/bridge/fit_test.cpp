// REML fits of one-way random-effects models through the real optimization library: the
// estimates and the criterion match lme4 (and, for balanced data, the ANOVA closed form
// sigma_a^2 = (MSA - MSE)/n, sigma_e^2 = MSE) for every technique; the iteration reports and
// the convergence status follow the run; the clean-up releases the library once.
#include <cfloat>
#include <cmath>
#include <map>
#include <optional>

#include "bridge_step.h"
#include "estimate/bridge.h"
#include "estimate/bridge_neighbours.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/matrix_extension.h"
#include "qor/abi/missing_value.h"
#include "one_way_model.h"
#include "state/label_slots.h"

namespace {

// At the default criteria every technique given the gradient ends with Newton steps at the
// optimum: the criterion meets lme4's to 3e-13 relative and the components to 9.3e-9 (of the
// group variance, or of the residual's where the group's vanishes), held to 1e-11 and 1e-7.
// With the objective alone (DUD) the steps are taken on central differences of values, and
// reach 2.6e-13 and 6.8e-9 (they once stopped 1.7e-4 away). A criterion given in NLOPTIONS is
// obeyed as it stands: NRRIDG with ABSGCONV=1e-7
// stops 2.3e-7 from lme4's components, held to 1e-6.
// The criterion of a fit at the default settings against lme4's, relative.
constexpr double kCriterionTolerance = 1e-11;

struct TechniqueCase {
  const char* name;
  int technique;  // -1: not given (QUANEW)
  bool dud;       // objective callback only
  bool noprofile;
  double tolerance = 1e-7;  // components, relative
  double absgconv = 0;      // NLOPTIONS ABSGCONV= (with GCONV=0) when positive
  double criterion_tolerance = kCriterionTolerance;  // -2 log L_R, relative
};

const TechniqueCase kTechniques[] = {
    {"Default", -1, false, false},   {"Nrridg", 4, false, false},  {"Newrap", 3, false, false},
    {"Trureg", 2, false, false},     {"Dbldog", 9, false, false},  {"Congra", 13, false, false},
    {"Nmsimp", 14, false, false},    {"Dud", -1, true, false},     {"NoprofileQuanew", -1, false, true},
    {"NoprofileNrridg", 4, false, true},
    {"TightQuanew", -1, false, false, 1e-7, 1e-9},
    {"TightNrridg", 4, false, false, 1e-6, 1e-7},
    {"TightNoprofileTrureg", 2, false, true, 1e-7, 1e-7},
};

constexpr int kAbsgconvSlot = 3;
constexpr int kGconvSlot = 20;

FitLayout layout_for(bool noprofile) {
  FitLayout f;
  f.noprofile = noprofile;
  f.optimized = noprofile ? 2 : 1;
  f.params = 2;
  f.start = noprofile ? std::vector<double>{1.0, 1.0} : std::vector<double>{1.0, 0.0};
  // Variances and ratios of VC terms are bounded below by SINGRES.
  const double singres = 1.110223024625157e-12;
  f.lower = noprofile ? std::vector<double>{singres, singres} : std::vector<double>{singres};
  f.upper = noprofile ? std::vector<double>{DBL_MAX, DBL_MAX} : std::vector<double>{DBL_MAX};
  return f;
}

struct FitOutcome {
  int load = -1, run = -1, status = -1;
  double sigma2_group = 0, sigma2_residual = 0, criterion = 0;
  std::string text;
};

FitOutcome fit(BridgeHost& host, const OneWayData& data, const TechniqueCase& c) {
  OneWayModel model(data);
  NloptionsStatement tight;
  tight.set(kGconvSlot, 0.0).set(kAbsgconvSlot, c.absgconv);
  std::optional<GivenNloptions> given;
  if (c.absgconv > 0) given.emplace(tight);
  FitOutcome out;
  host.run_fit_step([&](ProcState* s) {
    prepare_fit(s, layout_for(c.noprofile));
    s->work.technique = c.technique;
    s->work.dud = c.dud ? 1 : 0;
    s->options.noprint = 1;
    out.load = load_bridge(s->fit_context(), FitMethod::kReml, false);
    if (out.load != kBridgeReady) return;
    out.run = run_bridge_optimizer(s->fit_context());
    out.status = s->results.convergence_status;
    const double* v = s->work.covparm_work;
    out.sigma2_residual = c.noprofile ? v[1] : s->results.residual_variance;
    out.sigma2_group = c.noprofile ? v[0] : v[0] * s->results.residual_variance;
    out.criterion = s->results.fit_sums.minus2_loglik;
    out.text.assign(s->work.text_buffers[kConvergenceText], s->results.convergence_text_length);
  });
  return out;
}

class Fits : public BridgeHost, public ::testing::WithParamInterface<TechniqueCase> {};

TEST_P(Fits, MatchLme4OnEveryDataSet) {
  const TechniqueCase& c = GetParam();
  for (const OneWayData& data : load_one_way_references()) {
    SCOPED_TRACE(data.name);
    const FitOutcome out = fit(*this, data, c);
    ASSERT_EQ(out.load, kBridgeReady) << log.str();
    EXPECT_EQ(out.run, 0) << out.text;
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_NEAR(out.criterion, data.reml_criterion, c.criterion_tolerance * data.reml_criterion);
    EXPECT_NEAR(out.sigma2_residual, data.sigma2_residual, c.tolerance * data.sigma2_residual);
    // A vanishing component is compared on the residual's scale.
    const double scale = data.sigma2_group > 1e-6 ? data.sigma2_group : data.sigma2_residual;
    EXPECT_NEAR(out.sigma2_group, data.sigma2_group, c.tolerance * scale);
  }
}

INSTANTIATE_TEST_SUITE_P(Techniques, Fits, ::testing::ValuesIn(kTechniques),
                         [](const auto& info) { return std::string(info.param.name); });

// The balanced set against the ANOVA estimators, computed here from the data: the default fit
// meets them to 6.6e-9, within the components' tolerance.
TEST_F(BridgeHost, BalancedFitEqualsAnovaClosedForm) {
  const OneWayData data = load_one_way_references().front();
  ASSERT_EQ(data.name, "balanced");
  std::map<int, std::vector<double>> groups;
  for (std::size_t i = 0; i < data.y.size(); ++i) groups[data.group[i]].push_back(data.y[i]);
  const double a = static_cast<double>(groups.size());
  const double n = static_cast<double>(groups.begin()->second.size());
  double grand = 0;
  for (double y : data.y) grand += y;
  grand /= static_cast<double>(data.y.size());
  double ssa = 0, sse = 0;
  for (const auto& [g, ys] : groups) {
    double mean = 0;
    for (double y : ys) mean += y / n;
    ssa += n * (mean - grand) * (mean - grand);
    for (double y : ys) sse += (y - mean) * (y - mean);
  }
  const double msa = ssa / (a - 1), mse = sse / (a * (n - 1));
  const FitOutcome out = fit(*this, data, kTechniques[0]);
  const double tolerance = kTechniques[0].tolerance;
  EXPECT_NEAR(out.sigma2_residual, mse, tolerance * mse);
  EXPECT_NEAR(out.sigma2_group, (msa - mse) / n, tolerance * (msa - mse) / n);
}

// Iteration reports: one history row per iteration from 0, a missing first change, then the
// decrease of the objective; the table is defined before the run and ended once after it.
struct HistoryRow {
  int iteration, evaluations;
  double objective, change;
};
std::vector<HistoryRow> g_rows;
int g_history_calls = 0, g_table_ends = 0;

int record_history(const FitContext& fit) {
  ++g_history_calls;
  if (!fit.work.iter_history_open) {
    fit.work.iter_history_open = 1;
    return 0;
  }
  const ParameterBlock* b = fit.work.parameter_block;
  g_rows.push_back({b->shown_iteration, b->evaluations_since_report, b->objective_value, b->objective_change});
  return 0;
}
void record_end(OutputSession*) { ++g_table_ends; }
const void* no_node(const StepOptions&) { return nullptr; }

class History : public BridgeHost {
 protected:
  void SetUp() override {
    BridgeHost::SetUp();
    g_rows.clear();
    g_history_calls = g_table_ends = 0;
    set_bridge_neighbours(&table_);
  }
  void TearDown() override {
    set_bridge_neighbours(nullptr);
    BridgeHost::TearDown();
  }
  BridgeNeighbours table_{&record_history, &record_end, &no_node};
};

TEST_F(History, OneRowPerIterationFromZero) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  int iterations = 0;
  double calls = 0;  // callback evaluations in all
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, layout_for(false));
    ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
    run_bridge_optimizer(s->fit_context());
    iterations = s->work.parameter_block->shown_iteration;
    calls = s->work.bridge.state->counters->evaluations;
    EXPECT_EQ(s->work.iter_history_open, 0);
    EXPECT_EQ(s->work.parameter_block->running, 0);
  });
  ASSERT_GE(iterations, 1);
  ASSERT_EQ(static_cast<int>(g_rows.size()), iterations + 1);
  EXPECT_EQ(g_table_ends, 1);
  EXPECT_TRUE(is_missing(g_rows[0].change));
  int evaluations = 0;
  for (std::size_t i = 0; i < g_rows.size(); ++i) {
    EXPECT_EQ(g_rows[i].iteration, static_cast<int>(i));
    EXPECT_GE(g_rows[i].evaluations, 1);
    evaluations += g_rows[i].evaluations;
    if (i > 0) {
      EXPECT_DOUBLE_EQ(g_rows[i].change, g_rows[i - 1].objective - g_rows[i].objective);
    }
  }
  // The rows count callback evaluations; a point asked for again is not solved again.
  EXPECT_LE(evaluations, calls);
  EXPECT_LE(model.solves, calls);
  EXPECT_GE(model.solves, static_cast<int>(g_rows.size()));
  EXPECT_NEAR(g_rows.back().objective, data.reml_criterion, kCriterionTolerance * data.reml_criterion);
}

TEST_F(History, QuietOptionsWriteNoHistory) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  for (int option = 0; option < 3; ++option) {
    run_fit_step([&](ProcState* s) {
      prepare_fit(s, layout_for(false));
      (option == 0 ? s->options.noprint : option == 1 ? s->options.nlprint : s->options.noitprint) = 1;
      ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
      EXPECT_EQ(run_bridge_optimizer(s->fit_context()), 0);
      EXPECT_EQ(s->results.convergence_status, 0);
    });
  }
  EXPECT_EQ(g_history_calls, 0);
  EXPECT_EQ(g_table_ends, 0);
}

// NOITER: technique NONE evaluates the start once and reports message 694 with status 0;
// the state left behind is the start's.
TEST_F(BridgeHost, NoiterEvaluatesTheStartAndSays694) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, layout_for(false));
    s->options.noiter = 1;
    s->work.technique = 4;
    s->options.noprint = 1;
    ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
    EXPECT_EQ(s->work.technique, 1);
    EXPECT_EQ(run_bridge_optimizer(s->fit_context()), 0);
    EXPECT_EQ(s->results.convergence_status, 0);
    EXPECT_EQ(model.last_point, std::vector<double>{1.0});
    char expected[200];
    const int n = host_format_message(expected, sizeof expected, 856, 694);
    EXPECT_EQ(std::string(s->work.text_buffers[kConvergenceText], s->results.convergence_text_length),
              std::string(expected, n));
  });
}

// Two BY groups in one step share one load; the clean-up releases the library once.
TEST_F(BridgeHost, TwoGroupsOneLoadOneRelease) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  run_fit_step([&](ProcState* s) {
    for (int group = 0; group < 2; ++group) {
      prepare_fit(s, layout_for(false));
      s->options.noprint = 1;
      ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
      if (group == 0) count_releases(s);
      EXPECT_EQ(run_bridge_optimizer(s->fit_context()), 0);
      EXPECT_NEAR(s->results.fit_sums.minus2_loglik, data.reml_criterion, kCriterionTolerance * data.reml_criterion);
    }
    EXPECT_EQ(release_count(), 0);
  });
  EXPECT_EQ(release_count(), 1);
  EXPECT_FALSE(issued(1, 10)) << log.str();
}

// A failed matrix operation inside a callback ends the step from within the library's run:
// the host unwinds through the library, and the clean-up releases it once.
TEST_F(BridgeHost, StepEndedInsideACallbackReleasesTheLibraryOnce) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  model.inverse_diagonal_result = qor::abi::kMatrixMissing;
  bool returned = false;
  const StepResult result = run_fit_step([&](ProcState* s) {
    prepare_fit(s, layout_for(false));
    s->options.noprint = 1;
    s->work.mme_matrix = reinterpret_cast<qor::abi::MatrixObject*>(s);
    ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
    count_releases(s);
    run_bridge_optimizer(s->fit_context());
    returned = true;
  });
  EXPECT_FALSE(returned);
  EXPECT_TRUE(result.ended_by_host);
  EXPECT_EQ(result.status, 1012);
  EXPECT_TRUE(issued(kCatalog, kMatrixMessageBase + qor::abi::kMatrixMissing));
  EXPECT_EQ(release_count(), 1);
}

}  // namespace

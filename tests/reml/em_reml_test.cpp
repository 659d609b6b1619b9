// EM-REML iterations: the fit of METHOD=EMREML reaches lme4's REML estimates and criterion on
// the one-way data sets (balanced, unbalanced, a zero component), and a stationary point of
// the objective (central differences) on crossed and SUBJECT= models; the iteration history,
// the stop codes, held parameters and the preliminary mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "estimate/bridge_neighbours.h"
#include "estimate/fit_steps.h"
#include "levelize_harness.h"
#include "qor/abi/missing_value.h"
#include "vc_problem.h"

namespace {

struct PeerFit {
  VcData data;
  double sigma2_group = 0, sigma2_residual = 0, criterion = 0;
};

// tests/bridge/references: the one-way data sets and lme4's REML fits.
std::map<std::string, PeerFit> one_way_fits() {
  std::map<std::string, PeerFit> out;
  for (const OneWayData& r : one_way_references()) {
    out[r.name] = PeerFit{one_way_problem(r), r.sigma2_group, r.sigma2_residual, r.reml_criterion};
  }
  return out;
}

// Records the iteration-history rows the iterations write.
struct HistoryRecorder {
  static inline std::vector<std::pair<int, double>> rows;  // shown iteration, objective
  static inline int tables = 0;
  static int write(const FitContext& fit) {
    if (!fit.work.iter_history_open) {
      fit.work.iter_history_open = 1;
      ++tables;
      return 0;
    }
    rows.push_back({fit.work.parameter_block->shown_iteration, fit.work.parameter_block->objective_value});
    return 0;
  }
  static void end(OutputSession*) {}
  HistoryRecorder() {
    rows.clear();
    tables = 0;
    static const BridgeNeighbours table{write, end, nullptr};
    set_bridge_neighbours(&table);
  }
  ~HistoryRecorder() { set_bridge_neighbours(nullptr); }
};

// METHOD=EMREML as the fit driver starts it: NOPROFILE, every parameter 1, sigma^2 1.
void start_emreml(VcProblem& problem, double xconv, int maxiter) {
  std::vector<double> ones(static_cast<std::size_t>(problem.parameter_count()), 1.0);
  problem.evaluate(ones);
  ProcState& s = problem.state();
  s.results.residual_variance = 1.0;
  s.options.em_xconv = xconv;
  s.options.em_maxiter = maxiter;
}

// At XCONV=1e-10 the variances are within 4.3e-9 of lme4's, relative to the larger variance
// of the set (EM converges linearly), and the criterion within 1.2e-14: the tolerances are 1e-7
// and 1e-12. With the group variance at its bound the iterations evaluate the criterion with
// that variance at the smallest admitted value, not 0 (the fit driver recomputes the reported
// criterion at 0): 2.7e-7 from lme4's, held to 1e-6.
TEST(EmReml, ReachesPeerEstimatesOnOneWayData) {
  HistoryRecorder history;
  for (const auto& [name, fit] : one_way_fits()) {
    SCOPED_TRACE(name);
    VcProblem problem(fit.data, true);
    start_emreml(problem, 1e-10, 100000);
    ASSERT_EQ(run_em_iterations(problem.state().fit_context(), 100000, 0), 0);
    const ProcState& s = problem.state();
    EXPECT_EQ(s.results.convergence_status, 0);
    const double scale = std::max(fit.sigma2_group, fit.sigma2_residual);
    EXPECT_NEAR(s.work.covparm_work[0], fit.sigma2_group, 1e-7 * scale);
    EXPECT_NEAR(s.work.covparm_work[1], fit.sigma2_residual, 1e-7 * scale);
    EXPECT_NEAR(s.results.residual_variance, fit.sigma2_residual, 1e-7 * scale);
    const double criterion_tolerance = name == "zero_component" ? 1e-6 : 1e-12;
    EXPECT_NEAR(s.results.fit_sums.minus2_loglik, fit.criterion, criterion_tolerance * std::fabs(fit.criterion));
    EXPECT_EQ(s.work.noprofile, 1);
  }
}

TEST(EmReml, EndsAtAStationaryPointOfTheObjective) {
  HistoryRecorder history;
  for (const char* name : {"crossed", "subjects"}) {
    for (bool weighted : {false, true}) {
      SCOPED_TRACE(std::string(name) + (weighted ? " weighted" : ""));
      VcProblem problem(vc_data(name, weighted), true);
      start_emreml(problem, 1e-11, 200000);
      ASSERT_EQ(run_em_iterations(problem.state().fit_context(), 200000, 0), 0);
      const int n = problem.parameter_count();
      std::vector<double> theta(problem.state().work.covparm_work, problem.state().work.covparm_work + n);
      const double at = problem.state().results.fit_sums.minus2_loglik;
      EXPECT_NEAR(problem.evaluate(theta), at, 1e-9 * std::fabs(at)) << "the objective belongs to the estimates";
      for (int k = 0; k < n; ++k) {
        if (theta[k] < 1e-6) continue;  // a component at the boundary
        const double h = 1e-5 * theta[k];
        std::vector<double> up = theta, down = theta;
        up[k] += h;
        down[k] -= h;
        const double slope = (problem.evaluate(up) - problem.evaluate(down)) / (2 * h);
        EXPECT_NEAR(slope * theta[k], 0.0, 1e-4) << "parameter " << k;
      }
    }
  }
}

// MAXITER=n allows n updates, as NLOPTIONS MAXITER=n allows the optimizer n iterations: the
// history shows iterations 0 to n, the last one that of the parameters left behind, and the
// limit is no convergence (the fit's result says so). MAXITER=0 asks for no update, as
// NLOPTIONS MAXITER=0 asks for no iteration: the starting values are the results.
TEST(EmReml, HistoryRowsAndStopCodes) {
  const auto fits = one_way_fits();
  struct Case {
    const char* what;
    double xconv;
    int maxiter;
    int result;        // of run_em_iterations
    int status;        // convergence status
    bool final_row;    // a row after the last update
    const char* text;  // convergence text
  };
  const Case cases[] = {
      {"XCONV holds", 1e-6, 1000, 0, 0, true, "Convergence criteria met (XCONV=1e-06)."},
      {"MAXITER=0: no update asked for", 1e-12, 0, 0, 0, false,
       "No optimization was performed; the values at the starting point are the results."},
      {"pass limit", 1e-12, 3, 4, 1, false,
       "The EM-REML iterations reached the MAXITER= limit before a convergence criterion was met."},
  };
  levelize_test::LevelizeHarness live_host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryRecorder history;
    VcProblem problem(fits.at("unbalanced").data, true);
    start_emreml(problem, c.xconv, c.maxiter);
    char text[256] = {};
    problem.state().work.text_buffers[5] = text;
    problem.state().work.text_capacity = sizeof text;
    ASSERT_EQ(run_em_iterations(problem.state().fit_context(), c.maxiter, 0), c.result);
    EXPECT_EQ(problem.state().results.convergence_status, c.status);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(problem.state().results.convergence_text_length)), c.text);
    EXPECT_EQ(HistoryRecorder::tables, 1);
    ASSERT_FALSE(HistoryRecorder::rows.empty());
    for (std::size_t i = 0; i < HistoryRecorder::rows.size(); ++i) EXPECT_EQ(HistoryRecorder::rows[i].first, static_cast<int>(i));
    for (std::size_t i = 1; i < HistoryRecorder::rows.size(); ++i) {
      EXPECT_LE(HistoryRecorder::rows[i].second, HistoryRecorder::rows[i - 1].second + 1e-9) << "EM never goes up";
    }
    if (c.maxiter >= 0 && !c.final_row) { EXPECT_EQ(HistoryRecorder::rows.size(), static_cast<std::size_t>(c.maxiter + 1)); }
    EXPECT_EQ(problem.state().work.iter_history_open, 0);
    // Whatever ended the passes, the objective left behind is that of the parameters left behind:
    // the fit statistics, the solution and the OUTPUT rows belong to the estimates reported.
    const int n = problem.parameter_count();
    std::vector<double> theta(problem.state().work.covparm_work, problem.state().work.covparm_work + n);
    const double at = problem.state().results.fit_sums.minus2_loglik;
    EXPECT_NEAR(problem.evaluate(theta), at, 1e-12 * std::fabs(at));
    EXPECT_NEAR(HistoryRecorder::rows.back().second, at, 1e-12 * std::fabs(at)) << "the last row is theirs too";
  }
}

TEST(EmReml, ZeroComponentStaysAtTheBoundaryWithoutClaimingConvergence) {
  HistoryRecorder history;
  // Group effects exactly opposite to the noise: the REML estimate of the group variance is 0.
  VcData d;
  const int n = 12;
  d.x = Dense(n, 1);
  d.z = Dense(n, 3);
  const double y[n] = {5, 7, 6, 6, 5.5, 6.5, 6, 6, 4.8, 7.2, 6.1, 5.9};
  for (int i = 0; i < n; ++i) {
    d.x(i, 0) = 1;
    d.z(i, i / 4) = 1;
    d.y.push_back(y[i]);
  }
  d.terms = {VcTerm{{3}, 1}};
  VcProblem problem(d, true);
  start_emreml(problem, 1e-8, 5000);
  problem.state().options.singres = 1e-3;  // reach the boundary in a few passes
  ASSERT_EQ(run_em_iterations(problem.state().fit_context(), 5000, 0), 0);
  EXPECT_EQ(problem.state().work.covparm_work[0], 0.0);
  EXPECT_EQ(problem.state().results.variances_positive, 0);
  // The residual variance of the model without the group effect, the sample variance, up to
  // what the clamped columns still carry (their variance is held at the SINGRES floor).
  double mean = 0, ss = 0;
  for (double v : d.y) mean += v / n;
  for (double v : d.y) ss += (v - mean) * (v - mean);
  EXPECT_NEAR(problem.state().work.covparm_work[1], ss / (n - 1), 2e-3);
}

TEST(EmReml, HeldVarianceIsNotUpdated) {
  HistoryRecorder history;
  VcProblem problem(vc_data("crossed", false), true);
  problem.hold(1);
  start_emreml(problem, 1e-9, 10000);
  problem.state().work.covparm_work[1] = 1.0;
  ASSERT_EQ(run_em_iterations(problem.state().fit_context(), 10000, 0), 0);
  EXPECT_EQ(problem.state().work.covparm_work[1], 1.0);
  EXPECT_NE(problem.state().work.covparm_work[0], 1.0);
}

TEST(EmReml, PreliminaryModeRestoresTheProfiledScale) {
  levelize_test::LevelizeHarness live_host;  // the passes of the starting values note their progress
  HistoryRecorder history;
  VcProblem problem(vc_data("oneway", false), false);
  problem.evaluate({1.0});
  ProcState& s = problem.state();
  s.results.residual_variance = 1.0;
  s.work.covparm_work[0] = s.work.covparm_work[1] = 1.0;
  const std::int32_t counted = s.work.optimized_param_count;
  ASSERT_EQ(run_em_iterations(s.fit_context(), 4, 1), 0);
  EXPECT_EQ(s.work.noprofile, 0);
  EXPECT_EQ(s.work.optimized_param_count, counted);
  EXPECT_TRUE(HistoryRecorder::rows.empty());
  EXPECT_EQ(HistoryRecorder::tables, 0);
  EXPECT_NE(s.work.covparm_work[0], 1.0);
  EXPECT_GT(s.work.covparm_work[1], 0.0);
}

}  // namespace

// The gradient of the objective against central finite differences of the objective itself,
// and the average-information matrix against the dense expected-information formula
// y'P V_i P V_j P y, on small variance-component models: profiled and NOPROFILE, with
// WEIGHT, with SUBJECT=, with two terms, with a held parameter; and scoring steps with both
// reaching lme4's REML estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "estimate/likelihood_routines.h"
#include "levelize_harness.h"
#include "vc_problem.h"

namespace {

struct DerivativeCase {
  const char* data;
  bool weighted;
  bool noprofile;
  std::vector<double> theta;  // parameters the derivatives cover
  int held = -1;              // parameter held, or -1
};

const DerivativeCase kCases[] = {
    {"oneway", false, false, {0.8}},
    {"oneway", true, false, {1.7}},
    {"oneway", false, true, {1.5, 2.2}},
    {"oneway", true, true, {0.6, 1.1}},
    {"crossed", false, false, {0.4, 1.9}},
    {"crossed", true, true, {0.9, 0.5, 1.6}},
    {"crossed", false, true, {0.9, 0.5, 1.6}, 1},
    {"crossed", false, true, {0.9, 0.5, 1.6}, 2},
    {"subjects", false, false, {1.3, 0.2}},
    {"subjects", true, true, {1.1, 0.3, 1.4}},
    {"subjects", false, false, {1.3, 0.2}, 0},
};

std::string label(const DerivativeCase& c) {
  return std::string(c.data) + (c.weighted ? " weighted" : "") + (c.noprofile ? " noprofile" : " profiled") +
         (c.held >= 0 ? " held " + std::to_string(c.held) : "");
}

TEST(Gradient, EqualsCentralDifferencesOfTheObjective) {
  for (const DerivativeCase& c : kCases) {
    SCOPED_TRACE(label(c));
    VcProblem problem(vc_data(c.data, c.weighted), c.noprofile);
    ASSERT_EQ(problem.parameter_count(), static_cast<int>(c.theta.size()));
    if (c.held >= 0) problem.hold(c.held);
    ASSERT_TRUE(std::isfinite(problem.evaluate(c.theta)));
    ASSERT_EQ(compute_gradient(problem.state().fit_context()), 0);
    const std::vector<double> gradient = problem.gradient();

    int row = 0;
    for (std::size_t k = 0; k < c.theta.size(); ++k) {
      if (static_cast<int>(k) == c.held) continue;
      const double h = 1e-5 * c.theta[k];
      std::vector<double> up = c.theta, down = c.theta;
      up[k] += h;
      down[k] -= h;
      const double difference = (problem.evaluate(up) - problem.evaluate(down)) / (2 * h);
      EXPECT_NEAR(gradient[row], difference, 1e-6 * (1 + std::fabs(difference))) << "parameter " << k;
      ++row;
    }
    for (std::size_t i = row; i < gradient.size(); ++i) EXPECT_EQ(gradient[i], 0.0) << "beyond the free rows";
  }
}

TEST(Gradient, NonPositiveVarianceAndVarianceBelowSingres) {
  struct Case {
    const char* what;
    double variance;  // written over the first variance after the solve
    bool held;
    int result;
  };
  const Case cases[] = {
      {"zero", 0.0, false, 12},
      {"negative", -0.5, false, 12},
      {"zero and held: a component fixed at zero is passed over", 0.0, true, 0},
      {"below SINGRES", 1e-13, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VcProblem problem(vc_data("crossed", false), false);
    if (c.held) problem.hold(0);
    problem.evaluate({0.7, 1.2});
    problem.state().work.covparm_work[0] = c.variance;
    EXPECT_EQ(compute_gradient(problem.state().fit_context()), c.result);
    if (c.result == 0 && !c.held) { EXPECT_EQ(problem.gradient()[0], 0.0); }
    if (c.held) { EXPECT_NE(problem.gradient()[0], 0.0) << "the second variance's entry moved up"; }
  }
}

// Both ways of forming the sums: from the solved equations (C, Z'Z and the solution), and
// from a pass over the records, which serves when Z'Z is not at hand.
TEST(AverageInformation, EqualsDenseExpectedInformation) {
  levelize_test::LevelizeHarness live_host;
  for (const bool from_records : {false, true}) {
    for (const DerivativeCase& c : kCases) {
      SCOPED_TRACE(label(c) + (from_records ? " from the records" : " from the equations"));
      VcProblem problem(vc_data(c.data, c.weighted), c.noprofile);
      if (c.held >= 0) problem.hold(c.held);
      problem.write_spill_file();
      problem.evaluate(c.theta);
      auto* zz = problem.state().work.zz_matrix;
      if (from_records) problem.state().work.zz_matrix = nullptr;
      ASSERT_EQ(compute_average_information(problem.state().fit_context()), 0);
      problem.state().work.zz_matrix = zz;
      const std::vector<double> expected = problem.dense_average_information();
      const std::vector<double> ai = problem.ai();
      ASSERT_EQ(expected.size(), static_cast<std::size_t>(problem.free_count() * (problem.free_count() + 1) / 2));
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(ai[i], expected[i], 1e-8 * (1 + std::fabs(expected[i]))) << "packed element " << i;
      }
    }
  }
}

TEST(AverageInformation, ZeroVarianceInAUsedColumnFails) {
  levelize_test::LevelizeHarness live_host;
  VcProblem problem(vc_data("crossed", false), false);
  problem.write_spill_file();
  problem.evaluate({0.7, 1.2});
  problem.state().work.covparm_work[1] = 0.0;
  EXPECT_EQ(compute_average_information(problem.state().fit_context()), 13);
  problem.state().work.covparm_work[1] = 1e-13;  // below SINGRES: a zero row and column
  ASSERT_EQ(compute_average_information(problem.state().fit_context()), 0);
  EXPECT_EQ(problem.ai()[1], 0.0);
  EXPECT_EQ(problem.ai()[2], 0.0);
  EXPECT_GT(problem.ai()[0], 0.0);
}

}  // namespace

namespace {

// lme4's one-way fits (tests/bridge/references) as dense problems.
struct OneWayFit {
  std::string name;
  VcData data;
  double sigma2_group = 0, sigma2_residual = 0, criterion = 0;
};

std::vector<OneWayFit> one_way_fits() {
  std::vector<OneWayFit> fits;
  for (const OneWayData& r : one_way_references()) {
    fits.push_back(OneWayFit{r.name, one_way_problem(r), r.sigma2_group, r.sigma2_residual, r.reml_criterion});
  }
  return fits;
}

// Solves the packed symmetric system AI x = g (order 1 or 2).
std::vector<double> solve_packed(const std::vector<double>& ai, const std::vector<double>& g, int n) {
  if (n == 1) return {g[0] / ai[0]};
  const double det = ai[0] * ai[2] - ai[1] * ai[1];
  return {(ai[2] * g[0] - ai[1] * g[1]) / det, (ai[0] * g[1] - ai[1] * g[0]) / det};
}

// Scoring steps theta -= AI^-1 gradient reach lme4's REML estimates, profiled and NOPROFILE:
// the gradient vanishes at the peer's optimum and the average information is a Hessian good
// enough to get there. The steps end at the optimum itself: the variances are within 4.3e-9 of
// lme4's (lme4's own precision) and the criterion within 3.3e-15; the tolerances are 1e-7 and
// 1e-12.
TEST(AverageInformation, ScoringStepsReachPeerEstimates) {
  levelize_test::LevelizeHarness live_host;
  for (const OneWayFit& fit : one_way_fits()) {
    if (fit.sigma2_group < 1e-8) continue;  // an estimate on the boundary: no interior step
    for (bool noprofile : {false, true}) {
      SCOPED_TRACE(fit.name + (noprofile ? " noprofile" : " profiled"));
      VcProblem problem(fit.data, noprofile);
      problem.write_spill_file();
      std::vector<double> theta = noprofile ? std::vector<double>{1.0, 1.0} : std::vector<double>{1.0};
      double objective = 0;
      for (int step = 0; step < 100; ++step) {
        objective = problem.evaluate(theta);
        ASSERT_EQ(compute_gradient(problem.state().fit_context()), 0);
        ASSERT_EQ(compute_average_information(problem.state().fit_context()), 0);
        const int n = static_cast<int>(theta.size());
        const std::vector<double> delta = solve_packed(problem.ai(), problem.gradient(), n);
        double largest = 0;
        for (int k = 0; k < n; ++k) {
          theta[k] = std::max(theta[k] - delta[k], 0.5 * theta[k]);
          largest = std::max(largest, std::fabs(delta[k]) / theta[k]);
        }
        if (largest < 1e-12) break;
      }
      objective = problem.evaluate(theta);
      const double sigma2 = problem.state().results.residual_variance;
      const double group = noprofile ? theta[0] : theta[0] * sigma2;
      EXPECT_NEAR(group, fit.sigma2_group, 1e-7 * fit.sigma2_group);
      EXPECT_NEAR(sigma2, fit.sigma2_residual, 1e-7 * fit.sigma2_residual);
      EXPECT_NEAR(objective, fit.criterion, 1e-12 * std::fabs(fit.criterion));
    }
  }
}

}  // namespace

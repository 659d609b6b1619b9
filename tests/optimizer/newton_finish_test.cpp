// The end of a run at the default settings: Newton steps on the problem's Hessian (or on
// differences of its gradients) take a flat objective of large magnitude to its minimiser,
// where the criteria relative to |f| stop far from it; a search without decrease at a
// stationary point is convergence even with GCONV off; NRRIDG's first step is bounded.
#include <gtest/gtest.h>

#include <cmath>

#include "bridge_harness.h"

namespace {

constexpr int kSlotGconv = 20, kSlotAbsgconv = 3;

// 1e4 + (e^(x0 - 1) - x0) + 1e-4 (e^(x1 - 2) - x1) on [-5, 5]^2 from (0, 0): minimiser (1, 2),
// a direction of curvature 1e-4 beside one of curvature 1, under a constant of 1e4.
TestObjective large_and_flat() {
  TestObjective t;
  t.name = "large_and_flat";
  t.start = {0, 0};
  t.lower = {-5, -5};
  t.upper = {5, 5};
  t.value = [](const double* x) {
    return 1e4 + (std::exp(x[0] - 1) - x[0]) + 1e-4 * (std::exp(x[1] - 2) - x[1]);
  };
  t.gradient = [](const double* x, double* g) {
    g[0] = std::exp(x[0] - 1) - 1;
    g[1] = 1e-4 * (std::exp(x[1] - 2) - 1);
  };
  t.hessian = [](const double* x, double* h) {
    h[0] = std::exp(x[0] - 1);
    h[1] = 0;
    h[2] = 1e-4 * std::exp(x[1] - 2);
  };
  t.fails = [](const double*) { return false; };
  t.solution = {1, 2};
  t.minimum = 1e4 + 1e-4 * (1 - 2);
  t.tolerance = 1e-8;
  return t;
}

// 1e6 + 5000 (x - 1)^2 from 1 + 2e-7: no step changes the value above its rounding.
TestObjective stationary_start() {
  TestObjective t;
  t.name = "stationary_start";
  t.start = {1 + 2e-7};
  t.lower = {-5};
  t.upper = {5};
  t.value = [](const double* x) { return 1e6 + 0.5e4 * (x[0] - 1) * (x[0] - 1); };
  t.gradient = [](const double* x, double* g) { g[0] = 1e4 * (x[0] - 1); };
  t.hessian = [](const double*, double* h) { h[0] = 1e4; };
  t.fails = [](const double*) { return false; };
  t.solution = {1};
  t.minimum = 1e6;
  t.tolerance = 1e-12;
  return t;
}

TEST(NewtonFinish, FlatObjectiveReachesTheMinimiserAtTheDefaults) {
  const struct {
    const char* name;
    int technique;
    Installed installed;
  } cases[] = {
      {"QUANEW with Hessian", kTechniqueQuasiNewton, Installed::WithHessian},
      {"QUANEW with gradient", kTechniqueQuasiNewton, Installed::WithGradient},
      {"CONGRA", kTechniqueConjugateGradient, Installed::WithGradient},
      {"DBLDOG", kTechniqueDoubleDogleg, Installed::WithGradient},
      {"TRUREG", kTechniqueTrustRegion, Installed::WithHessian},
      {"NRRIDG", kTechniqueNewtonRidge, Installed::WithHessian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestObjective t = large_and_flat();
    ModuleSide m(t, c.installed);
    ASSERT_EQ(m.set_technique(c.technique), 0);
    ASSERT_EQ(m.run(), 0);
    ASSERT_NE(m.criterion(), nullptr);
    EXPECT_NEAR(m.free_values[0], 1, 1e-8);
    EXPECT_NEAR(m.free_values[1], 2, 2e-8);
    for (std::size_t i = 0; i < m.reports.size(); ++i) EXPECT_EQ(m.reports[i].iteration, static_cast<int>(i));
    EXPECT_EQ(m.reports.back().x, m.free_values) << "the last iteration reported is the solution";
  }
}

// A criterion that NLOPTIONS gives is obeyed: the run stops where it says, which on this
// objective is far from the minimiser along the flat direction.
TEST(NewtonFinish, AGivenCriterionStopsWithoutNewtonSteps) {
  ModuleSide m(large_and_flat());
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotGconv, 1e-8)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  ASSERT_NE(m.criterion(), nullptr);
  EXPECT_STREQ(m.criterion(), "GCONV");
  EXPECT_GT(std::fabs(m.free_values[1] - 2), 1e-3);
}

TEST(NewtonFinish, NoDecreaseAtAStationaryPointIsConvergenceEvenWithGconvOff) {
  for (int technique : {kTechniqueQuasiNewton, kTechniqueNewtonRaphson}) {
    SCOPED_TRACE(technique);
    ModuleSide m(stationary_start());
    ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotGconv, 0).slot(kSlotAbsgconv, 0)), 0);
    ASSERT_EQ(m.set_technique(technique), 0);
    EXPECT_EQ(m.run(), 0);
    ASSERT_NE(m.criterion(), nullptr);
    EXPECT_STREQ(m.criterion(), "GCONV");
    EXPECT_EQ(m.state().criterion->value, 0.0);
    EXPECT_NEAR(m.free_values[0], 1.0, 1e-12);
  }
}

// From (-5, -5) the full Newton step of sum sqrt(1 + (x_i - 1)^2) is about 220 long and ends
// where evaluations fail; the first trial point lies within max(1, |x0|) of the start.
TEST(NewtonFinish, RidgeNewtonBoundsItsFirstStep) {
  const TestObjective t = failing_region();
  ModuleSide m(t);
  ASSERT_EQ(m.set_technique(kTechniqueNewtonRidge), 0);
  ASSERT_EQ(m.run(), 0);
  ASSERT_GE(m.calls.size(), 2u);
  const double radius = std::hypot(t.start[0], t.start[1]);
  EXPECT_LE(std::hypot(m.calls[1].x[0] - t.start[0], m.calls[1].x[1] - t.start[1]), radius * (1 + 1e-12));
  EXPECT_EQ(m.calls[1].code, 0) << "the first trial point is evaluated";
  EXPECT_NEAR(m.free_values[0], 1, 1e-8);
  EXPECT_NEAR(m.free_values[1], 1, 1e-8);
}

}  // namespace

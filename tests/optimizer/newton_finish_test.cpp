// The end of a run at the default settings: Newton steps on the problem's Hessian (or on
// differences of its gradients) take a flat objective of large magnitude to its minimiser,
// where the criteria relative to |f| stop far from it; a search without decrease at a
// stationary point is convergence even with GCONV off; NRRIDG's first step is bounded.
// Without an analytic gradient the same steps on central differences of values take a run
// its forward differences stopped early to the minimiser, or say they could not confirm it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "bridge_harness.h"

namespace {

using namespace statement_names::nloptions;  // the NLOPTIONS slots and bits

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

// Rounding of a value summed over many records: a fixed function of the point's bits, uniform
// in [-1, 1], jumping between points a rounding apart.
double jagged(const double* x, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    for (int b = 0; b < 8; ++b) {
      h ^= (bits >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return static_cast<double>(h >> 11) * 0x1.0p-52 - 1.0;
}

// A criterion of 7e5 whose value carries rounding of 3e-12 of its size (the size a restricted
// likelihood over 100,000 records shows), with an exact gradient: three parameters of
// curvatures 3e4 to 1e6, coupled, minimiser c. Near c a Newton step lowers the value by far
// less than its rounding, and only the gradient tells progress.
TestObjective rounded_criterion() {
  static const double c[3] = {0.63, 0.0057, 0.124};
  static const double a[3] = {3e4, 6e5, 1e6};
  TestObjective t;
  t.name = "rounded_criterion";
  t.start = {0.645, 1e-6, 0.126};
  t.lower = {1e-3, -5, 1e-3};
  t.upper = {5, 5, 5};
  t.value = [](const double* x) {
    double v = 7e5 + 0.2 * a[1] * (x[0] - c[0]) * (x[1] - c[1]) + 2e-6 * jagged(x, 3);
    for (int i = 0; i < 3; ++i) v += a[i] * (std::exp(x[i] - c[i]) - (x[i] - c[i]));
    return v;
  };
  t.gradient = [](const double* x, double* g) {
    for (int i = 0; i < 3; ++i) g[i] = a[i] * (std::exp(x[i] - c[i]) - 1);
    g[0] += 0.2 * a[1] * (x[1] - c[1]);
    g[1] += 0.2 * a[1] * (x[0] - c[0]);
  };
  t.hessian = [](const double* x, double* h) {
    h[0] = a[0] * std::exp(x[0] - c[0]);
    h[1] = 0.2 * a[1];
    h[2] = a[1] * std::exp(x[1] - c[1]);
    h[3] = 0;
    h[4] = 0;
    h[5] = a[2] * std::exp(x[2] - c[2]);
  };
  t.fails = [](const double*) { return false; };
  t.solution = {c[0], c[1], c[2]};
  t.minimum = 7e5;
  t.tolerance = 1e-9;
  return t;
}

// Where the value no longer shows progress, the Newton steps go on as the gradients lead them
// (a rise within the value's rounding, a decrease by the gradients' account, a falling Newton
// decrement), instead of halving each step into the rounding; with the gradient alone, QUANEW
// starts from its differences and the steps at the end update that approximation. The run
// reaches the minimiser in few evaluations, and no iteration raises the value beyond its
// rounding.
TEST(NewtonFinish, RoundingOfTheValueLeavesTheStepsToTheGradient) {
  const struct {
    const char* name;
    Installed installed;
    std::size_t most_calls;
  } cases[] = {{"gradient", Installed::WithGradient, 12}, {"Hessian", Installed::WithHessian, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestObjective t = rounded_criterion();
    ModuleSide m(t, c.installed);
    ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
    ASSERT_EQ(m.run(), 0);
    ASSERT_NE(m.criterion(), nullptr);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(m.free_values[i], t.solution[i], t.tolerance) << i;
    EXPECT_LE(m.calls.size(), c.most_calls);
    for (std::size_t i = 1; i < m.reports.size(); ++i)
      EXPECT_LE(m.reports[i].objective, m.reports[i - 1].objective + 1e-10 * 7e5) << i;
    EXPECT_EQ(m.reports.back().x, m.free_values);
  }
}

// 40 + 3 (e^(x - c) - (x - c)), one parameter, whose Hessian the problem gives 1.3 times the
// true one: a model of the curvature like the average information of a fit on few groups.
// Newton steps on it alone gain a fixed share (0.23) at each step.
TestObjective biased_hessian() {
  static const double c = 0.52;
  TestObjective t;
  t.name = "biased_hessian";
  t.start = {0.9};
  t.lower = {1e-3};
  t.upper = {5};
  t.value = [](const double* x) { return 40 + 3 * (std::exp(x[0] - c) - (x[0] - c)); };
  t.gradient = [](const double* x, double* g) { g[0] = 3 * (std::exp(x[0] - c) - 1); };
  t.hessian = [](const double* x, double* h) { h[0] = 1.3 * 3 * std::exp(x[0] - c); };
  t.fails = [](const double*) { return false; };
  t.solution = {c};
  t.minimum = 43;
  t.tolerance = 1e-9;
  return t;
}

// Where the problem's Hessian misses the curvature by a fixed share, the run corrects it from
// the gradient's change over the steps, and the digits double again instead of growing by a
// fixed share; the value never rises.
TEST(NewtonFinish, BiasedHessianStillEndsInFewSteps) {
  const TestObjective t = biased_hessian();
  ModuleSide m(t, Installed::WithHessian);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  ASSERT_NE(m.criterion(), nullptr);
  EXPECT_NEAR(m.free_values[0], t.solution[0], t.tolerance);
  EXPECT_LE(m.calls.size(), 10u);  // 16 on the Hessian alone
  for (std::size_t i = 1; i < m.reports.size(); ++i)
    EXPECT_LE(m.reports[i].objective, m.reports[i - 1].objective) << i;
  EXPECT_EQ(m.reports.back().x, m.free_values);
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

// The Newton steps are iterations of the run: MAXITER= bounds them as it bounds the technique's
// own. At every limit short of the whole run the history ends by iteration MAXITER, and the run
// reports its iteration limit there unless the point it stopped at is already stationary.
TEST(NewtonFinish, MaxiterBoundsTheNewtonStepsToo) {
  const struct {
    const char* name;
    int technique;
    Installed installed;
  } cases[] = {
      {"QUANEW with Hessian", kTechniqueQuasiNewton, Installed::WithHessian},
      {"CONGRA", kTechniqueConjugateGradient, Installed::WithGradient},
      {"TRUREG", kTechniqueTrustRegion, Installed::WithHessian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestObjective t = large_and_flat();
    std::size_t whole = 0;  // iterations of the run without a limit
    {
      ModuleSide m(t, c.installed);
      ASSERT_EQ(m.set_technique(c.technique), 0);
      ASSERT_EQ(m.run(), 0);
      ASSERT_GE(m.reports.size(), 2u);
      whole = m.reports.size() - 1;
    }
    for (std::size_t limit = 1; limit < whole; ++limit) {
      SCOPED_TRACE("MAXITER=" + std::to_string(limit));
      ModuleSide m(t, c.installed);
      ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotMaxiter, static_cast<double>(limit))), 0);
      ASSERT_EQ(m.set_technique(c.technique), 0);
      const int code = m.run();
      ASSERT_FALSE(m.reports.empty());
      EXPECT_LE(m.reports.back().iteration, static_cast<int>(limit));
      EXPECT_EQ(m.reports.back().x, m.free_values) << "the last iteration reported is the point returned";
      if (code == 0) {
        EXPECT_NE(m.criterion(), nullptr) << "a converged run names its criterion";
      } else {
        EXPECT_EQ(code, kRunIterationLimit);
        EXPECT_EQ(m.reports.back().iteration, static_cast<int>(limit));
      }
    }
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

// 100 + (x0 - 3)^2 + (s - 1)^2 with s the sum of five copies on [0, 5]: the Hessian is
// singular, and the optimum (x0 = 3, s = 1) leaves the copies' split open. The first copy
// starts on its bound, where its gradient carries an error of 1e-3 (as a variance's gradient
// taken at its floor does); the others agree.
TestObjective copy_on_bound_with_noise() {
  constexpr std::size_t n = 5;
  TestObjective t;
  t.name = "copy_on_bound_with_noise";
  t.start = {2.9, 0, 0.3, 0.2, 0.25, 0.24};
  t.lower = {-10, 0, 0, 0, 0, 0};
  t.upper = {10, 5, 5, 5, 5, 5};
  auto sum = [](const double* x) {
    double s = 0;
    for (std::size_t i = 1; i <= n; ++i) s += x[i];
    return s;
  };
  t.value = [sum](const double* x) { return 100 + (x[0] - 3) * (x[0] - 3) + (sum(x) - 1) * (sum(x) - 1); };
  t.gradient = [sum](const double* x, double* g) {
    g[0] = 2 * (x[0] - 3);
    for (std::size_t i = 1; i <= n; ++i) g[i] = 2 * (sum(x) - 1) - (x[i] == 0 ? 1e-3 : 0.0);
  };
  t.hessian = [](const double*, double* h) {
    std::size_t k = 0;
    for (std::size_t r = 0; r <= n; ++r)
      for (std::size_t c = 0; c <= r; ++c) h[k++] = r == 0 ? (c == 0 ? 2.0 : 0.0) : (c == 0 ? 0.0 : 2.0);
  };
  t.fails = [](const double*) { return false; };
  t.minimum = 100;
  return t;
}

// The copy on its bound depends on the others, which reach every point it could: it is held
// there, and its gradient's error neither sends the Newton steps along the Hessian's null
// space nor keeps the run from converging.
TEST(NewtonFinish, ADependentParameterOnItsBoundIsHeldThere) {
  for (int technique : {kTechniqueQuasiNewton, kTechniqueNewtonRaphson, kTechniqueNewtonRidge}) {
    SCOPED_TRACE(technique);
    const TestObjective t = copy_on_bound_with_noise();
    ModuleSide m(t);
    ASSERT_EQ(m.set_technique(technique), 0);
    ASSERT_EQ(m.run(), 0);
    ASSERT_NE(m.criterion(), nullptr);
    double s = 0;
    for (std::size_t i = 1; i < m.free_values.size(); ++i) s += m.free_values[i];
    EXPECT_NEAR(m.free_values[0], 3, 1e-6);
    EXPECT_NEAR(s, 1, 1e-6);
    EXPECT_NEAR(t.value(m.free_values.data()), t.minimum, 1e-10);
  }
}

// Without the problem's gradient a technique steps by forward differences, whose rounding on
// a value of 1e4 (1e-4 at the default step) is the whole gradient along the flat direction:
// the runs once stopped there up to 0.5 from the minimiser, "converged". The Newton steps on
// central differences at the end (steps fitted to each parameter's curvature) take them to
// it: 1.1e-9 and 3.3e-6 from (1, 2) at worst, held to 1e-8 and 2e-5, in at most 287 objectives.
// Each step is an iteration reported, the last one the solution, and no callback but the
// objective's is made.
TEST(NewtonFinish, WithoutTheGradientValueDifferencesReachTheMinimiser) {
  for (int technique : {kTechniqueQuasiNewton, kTechniqueConjugateGradient, kTechniqueDoubleDogleg,
                        kTechniqueTrustRegion, kTechniqueNelderMead}) {
    SCOPED_TRACE(technique);
    const TestObjective t = large_and_flat();
    ModuleSide m(t, Installed::ObjectiveOnly);
    ASSERT_EQ(m.set_technique(technique), 0);
    ASSERT_EQ(m.run(), 0) << m.output().failure_text;
    ASSERT_NE(m.criterion(), nullptr);
    EXPECT_NEAR(m.free_values[0], 1, 1e-8);
    EXPECT_NEAR(m.free_values[1], 2, 2e-5);
    for (std::size_t i = 0; i < m.reports.size(); ++i) EXPECT_EQ(m.reports[i].iteration, static_cast<int>(i));
    EXPECT_EQ(m.reports.back().x, m.free_values);
    for (const RecordedCall& c : m.calls) EXPECT_EQ(c.kind, CallbackKind::Objective);
  }
}

// (x0 - 1)^2 + (x1 - 2)^2 near 1e4, whose evaluations fail past x1 = 2 + 1e-4: the forward
// differences converge at (1, 2), but the central differences there reach into the failing
// region. The run cannot confirm its point and says so: not converged, with the reason.
TEST(NewtonFinish, WithoutTheGradientAnUnconfirmedPointIsNoConvergence) {
  TestObjective t;
  t.name = "cliff_beyond_the_minimiser";
  t.start = {0.5, 1.5};
  t.lower = {-5, -5};
  t.upper = {5, 5};
  t.value = [](const double* x) { return 1e4 + (x[0] - 1) * (x[0] - 1) + (x[1] - 2) * (x[1] - 2); };
  t.fails = [](const double* x) { return x[1] > 2 + 1e-4; };
  t.minimum = 1e4;
  ModuleSide m(t, Installed::ObjectiveOnly);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  EXPECT_EQ(m.run(), kRunNoProgress);
  EXPECT_EQ(m.criterion(), nullptr);
  const std::string text(m.output().failure_text, static_cast<std::size_t>(m.output().failure_text_length));
  EXPECT_EQ(text.rfind("Convergence could not be confirmed", 0), 0u) << text;
  EXPECT_EQ(m.reports.back().x, m.free_values) << "the point returned is the last one reported";
}

}  // namespace

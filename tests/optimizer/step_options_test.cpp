// Options that shape the steps and the stopping of a run: MAXSTEP bounds every step, INSTEP the
// first trust region, MINITER defers the criteria, ABSCONV stops on a small enough objective;
// and a callback that reports success with a non-finite gradient is still a failed evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge_harness.h"

namespace {

using namespace statement_names::nloptions;  // the NLOPTIONS slots and bits

double distance(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

TEST(Maxstep, BoundsEveryStepOfEveryGradientTechnique) {
  const struct {
    const char* name;
    int technique;
  } cases[] = {{"QUANEW", kTechniqueQuasiNewton}, {"NEWRAP", kTechniqueNewtonRaphson},
               {"NRRIDG", kTechniqueNewtonRidge},  {"TRUREG", kTechniqueTrustRegion},
               {"DBLDOG", kTechniqueDoubleDogleg}, {"CONGRA", kTechniqueConjugateGradient}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSide m(bounded_quadratic());
    ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotMaxstep, 0.5)), 0);
    ASSERT_EQ(m.set_technique(c.technique), 0);
    ASSERT_EQ(m.run(), 0);
    ASSERT_GT(m.reports.size(), 10u) << "the start is more than 5 away from the minimiser";
    for (std::size_t i = 1; i < m.reports.size(); ++i)
      EXPECT_LE(distance(m.reports[i].x, m.reports[i - 1].x), 0.5 + 1e-12) << "step " << i;
    EXPECT_NEAR(m.free_values[0], 1, 1e-4);
  }
}

TEST(Instep, SetsTheFirstTrustRadius) {
  ModuleSide m(bounded_quadratic());
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotInstep, 0.01)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueTrustRegion), 0);
  ASSERT_EQ(m.run(), 0);
  ASSERT_GE(m.calls.size(), 2u);
  const double radius = 0.01 * std::hypot(-3.0, 4.0);
  EXPECT_LE(distance(m.calls[1].x, m.calls[0].x), radius + 1e-12);
}

TEST(Miniter, DefersEveryCriterion) {
  ModuleSide m(bounded_rosenbrock());
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotAbsgconv, 1e6).slot(kSlotMiniter, 3)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(m.reports.size(), 4u);
  ASSERT_NE(m.criterion(), nullptr);
  EXPECT_STREQ(m.criterion(), "ABSGCONV");
}

TEST(Absconv, StopsOnceTheObjectiveIsSmallEnough) {
  const TestObjective t = bounded_quadratic();
  ModuleSide m(t);
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotAbsconv, 20)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  ASSERT_NE(m.criterion(), nullptr);
  EXPECT_STREQ(m.criterion(), "ABSCONV");
  EXPECT_LE(t.value(m.free_values.data()), 20);
  EXPECT_GT(t.value(m.free_values.data()), t.minimum) << "it stopped early, not at the minimiser";
}

TEST(NonFiniteDerivatives, AreFailedEvaluationsEvenWithCodeZero) {
  TestObjective t = failing_region();
  t.fails = [](const double*) { return false; };
  const auto value = t.value;
  const auto gradient = t.gradient;
  auto poisoned = [](const double* x) { return x[0] > 3 || x[1] > 3; };
  t.gradient = [gradient, poisoned](const double* x, double* g) {
    gradient(x, g);
    if (poisoned(x)) g[0] = std::numeric_limits<double>::quiet_NaN();
  };
  t.hessian = [h = t.hessian, poisoned](const double* x, double* packed) {
    h(x, packed);
    if (poisoned(x)) packed[1] = std::numeric_limits<double>::infinity();
  };
  for (int technique : {kTechniqueNewtonRaphson, kTechniqueNewtonRidge, kTechniqueTrustRegion, kTechniqueQuasiNewton}) {
    SCOPED_TRACE(technique);
    ModuleSide m(t);
    ASSERT_EQ(m.set_technique(technique), 0);
    ASSERT_EQ(m.run(), 0);
    for (const RecordedReport& r : m.reports) EXPECT_FALSE(poisoned(r.x.data())) << "accepted a poisoned point";
    EXPECT_NEAR(m.free_values[0], 1, 2e-3);
    EXPECT_NEAR(m.free_values[1], 1, 2e-3);
  }
}

}  // namespace

namespace {

TEST(StartAndRestartOptions, KeepQuasiNewtonConverging) {
  const struct {
    const char* name;
    NloptionsNode node;
  } cases[] = {
      {"INHESSIAN", NloptionsNode().bit(kBitInhessian)},
      {"INHESSIAN=50", NloptionsNode().bit(kBitInhessian).slot(kSlotInhessian, 50)},
      {"RESTART=3", NloptionsNode().slot(kSlotRestart, 3)},
      {"DAMPSTEP", NloptionsNode().bit(kBitDampstep)},
      {"DAMPSTEP=0.5", NloptionsNode().bit(kBitDampstep).slot(kSlotDampstep, 0.5)},
      {"INSTEP=0.01", NloptionsNode().slot(kSlotInstep, 0.01)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestObjective t = bounded_rosenbrock();
    ModuleSide m(t);
    ASSERT_EQ(m.apply_options(c.node), 0);
    ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
    ASSERT_EQ(m.run(), 0);
    EXPECT_NEAR(m.free_values[0], t.solution[0], t.tolerance);
    EXPECT_NEAR(m.free_values[1], t.solution[1], t.tolerance);
  }
}

TEST(StartAndRestartOptions, InhessianStartsFromTheExactHessian) {
  // On a quadratic the exact starting Hessian makes the first direction the Newton step: the
  // minimiser (1, 0) is reached in two iterations (onto the bound, then along it). Without a
  // Hessian callback INHESSIAN takes it from differences of the gradients, and so does the
  // default start of a problem this small; INHESSIAN=50 starts from 50 I, which takes
  // longer. With the callback the default start is that Hessian.
  ModuleSide m(bounded_quadratic(), Installed::WithGradient);
  ASSERT_EQ(m.apply_options(NloptionsNode().bit(kBitInhessian)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  EXPECT_LE(m.reports.size(), 4u);
  ModuleSide plain(bounded_quadratic(), Installed::WithGradient);
  ASSERT_EQ(plain.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(plain.run(), 0);
  EXPECT_LE(plain.reports.size(), 4u);
  ModuleSide from_identity(bounded_quadratic(), Installed::WithGradient);
  ASSERT_EQ(from_identity.apply_options(NloptionsNode().bit(kBitInhessian).slot(kSlotInhessian, 50)), 0);
  ASSERT_EQ(from_identity.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(from_identity.run(), 0);
  EXPECT_GT(from_identity.reports.size(), m.reports.size());
  ModuleSide with_hessian(bounded_quadratic());
  ASSERT_EQ(with_hessian.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(with_hessian.run(), 0);
  EXPECT_LE(with_hessian.reports.size(), 4u);
}

}  // namespace

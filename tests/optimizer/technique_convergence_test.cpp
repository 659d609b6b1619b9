// Every technique on every bounded test objective: converges to the analytic minimiser,
// reports iterations 0, 1, 2, ... to the module, evaluates only inside the box, never
// accepts a failed evaluation, and ends with a call at the returned solution made with the
// richest installed callback, leaving the solution in the free values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "bridge_harness.h"

namespace {

struct TechniqueCase {
  const char* name;
  int technique;
  Installed installed;
  // For a few parameters only: the Hessian from values costs 2 n (n + 1) evaluations, past
  // the default MAXFUNC= at twenty parameters, and the simplex needs more than its MAXITER=.
  bool few_parameters = false;
};

constexpr std::size_t kFewParameters = 10;

const TechniqueCase kTechniques[] = {
    {"QUANEW", kTechniqueQuasiNewton, Installed::WithHessian},
    {"QUANEW_differences", kTechniqueQuasiNewton, Installed::ObjectiveOnly},
    {"NRRIDG", kTechniqueNewtonRidge, Installed::WithHessian},
    {"NRRIDG_gradient_differences", kTechniqueNewtonRidge, Installed::WithGradient},
    {"NEWRAP", kTechniqueNewtonRaphson, Installed::WithHessian},
    {"TRUREG", kTechniqueTrustRegion, Installed::WithHessian},
    {"TRUREG_value_differences", kTechniqueTrustRegion, Installed::ObjectiveOnly, true},
    {"DBLDOG", kTechniqueDoubleDogleg, Installed::WithGradient},
    {"CONGRA", kTechniqueConjugateGradient, Installed::WithGradient},
    {"NMSIMP", kTechniqueNelderMead, Installed::WithHessian, true},
};

CallbackKind richest(Installed installed) {
  switch (installed) {
    case Installed::ObjectiveOnly: return CallbackKind::Objective;
    case Installed::WithGradient: return CallbackKind::Gradient;
    case Installed::WithHessian: return CallbackKind::Hessian;
  }
  return CallbackKind::Objective;
}

bool inside(const ModuleSide& m, const std::vector<double>& x) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] < m.lower[i] || x[i] > m.upper[i]) return false;
  return true;
}

bool evaluated_successfully(const ModuleSide& m, const std::vector<double>& x) {
  return std::any_of(m.calls.begin(), m.calls.end(),
                     [&](const RecordedCall& c) { return c.code == 0 && c.x == x; });
}

void expect_contract(const ModuleSide& m, Installed installed) {
  ASSERT_FALSE(m.reports.empty());
  for (std::size_t i = 0; i < m.reports.size(); ++i) {
    EXPECT_EQ(m.reports[i].iteration, static_cast<int>(i)) << "report cadence";
    EXPECT_TRUE(evaluated_successfully(m, m.reports[i].x)) << "iterate " << i << " was not a good evaluation";
  }
  for (const RecordedCall& c : m.calls) EXPECT_TRUE(inside(m, c.x)) << "evaluation outside the box";
  ASSERT_FALSE(m.calls.empty());
  const RecordedCall& last = m.calls.back();
  EXPECT_EQ(last.kind, richest(installed)) << "closing call not made with the richest callback";
  EXPECT_EQ(last.code, 0);
  EXPECT_EQ(last.x, m.free_values) << "closing call not at the returned solution";
  EXPECT_EQ(m.state().counters->evaluations, static_cast<int>(m.calls.size()));
}

using Objective = TestObjective (*)();
const Objective kObjectives[] = {bounded_quadratic, bounded_rosenbrock, failing_region, flat, crowded_bound,
                                 copies_at_bound};

class EveryTechnique : public ::testing::TestWithParam<std::tuple<TechniqueCase, Objective>> {};

TEST_P(EveryTechnique, ConvergesInsideTheBoxAndEndsAtTheSolution) {
  const auto& [technique, make] = GetParam();
  const TestObjective t = make();
  if (technique.few_parameters && t.start.size() > kFewParameters) GTEST_SKIP() << "too many parameters";
  ModuleSide m(t, technique.installed);
  ASSERT_EQ(m.set_technique(technique.technique), 0);
  const int code = m.run();
  ASSERT_EQ(code, 0) << t.name;
  EXPECT_TRUE(m.criterion() != nullptr || m.output().bound_list_count > 0) << "no reason for stopping";
  expect_contract(m, technique.installed);
  const bool simplex = technique.technique == kTechniqueNelderMead;
  const double tolerance = simplex ? std::max(t.tolerance, 1e-2) : t.tolerance;
  if (!(simplex && t.name == "flat")) {
    for (std::size_t i = 0; i < t.solution.size(); ++i) {
      EXPECT_NEAR(m.free_values[i], t.solution[i], tolerance) << t.name << " coordinate " << i;
    }
  }
  EXPECT_NEAR(t.value(m.free_values.data()), t.minimum, simplex ? 1e-3 : 1e-6);
}

std::string case_name(const ::testing::TestParamInfo<EveryTechnique::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param)().name;
}

INSTANTIATE_TEST_SUITE_P(Techniques, EveryTechnique,
                         ::testing::Combine(::testing::ValuesIn(kTechniques), ::testing::ValuesIn(kObjectives)),
                         case_name);

TEST(FailingRegion, LongStepsMeetFailedEvaluationsAndBackOff) {
  // From (-5, -5) the first Newton-type and gradient steps overshoot into x_i > 3, where every
  // evaluation fails; the fixture is only useful if that happens. NRRIDG bounds its first step
  // by INSTEP max(1, |x0|): a large INSTEP lets it overshoot.
  using statement_names::nloptions::kSlotInstep;
  for (int technique : {kTechniqueNewtonRaphson, kTechniqueNewtonRidge, kTechniqueQuasiNewton,
                        kTechniqueConjugateGradient}) {
    SCOPED_TRACE(technique);
    ModuleSide m(failing_region());
    if (technique == kTechniqueNewtonRidge) {
      ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotInstep, 100)), 0);
    }
    ASSERT_EQ(m.set_technique(technique), 0);
    ASSERT_EQ(m.run(), 0);
    const auto failed = std::count_if(m.calls.begin(), m.calls.end(), [](const RecordedCall& c) { return c.code != 0; });
    EXPECT_GT(failed, 0);
    EXPECT_NEAR(m.free_values[0], 1, 2e-3);
  }
}

TEST(FlatObjective, StopsAtIterationZeroOnTheAbsoluteGradientCriterion) {
  ModuleSide m(flat());
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  ASSERT_NE(m.criterion(), nullptr);
  EXPECT_STREQ(m.criterion(), "ABSGCONV");
  EXPECT_DOUBLE_EQ(m.state().criterion->value, 1e-5);
  EXPECT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(m.free_values, flat().start);
}

}  // namespace

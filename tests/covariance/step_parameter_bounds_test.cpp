// Bounds from the step's options inside a stand-in host step: crossed LOWERB=/UPPERB= values
// end the step with message 100 and status 1012; lists in range leave the step running.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "../foundation/host_fixture.h"
#include "estimate/step_parameter_bounds.h"
#include "state/proc_state.h"

namespace {

// Runs apply_parameter_bounds inside a host step and inspects the bounds it leaves. The step
// functions take no arguments, so input and results travel through variables at namespace scope:
// current_run for the single variance, the g_ vectors for the BY groups. The returned flag tells a
// call that came back from one during which the host ended the step.
struct BoundsRun {
  std::vector<double> lowerb, upperb;
  std::vector<double> lower, upper;
  bool returned = false;
};
// Points at a BoundsRun on the running test's stack, so each test that uses bound_one_vc_variance
// sets it before run_step.
BoundsRun* current_run = nullptr;

int bound_one_vc_variance() {
  CovTermRequest vc;
  vc.effect_columns = {1};
  vc.effect_names = {"A"};
  CovParameterLayout layout;
  if (lay_out_cov_parameters({vc}, nullptr, true, false, &layout) != LayoutStatus::ok) return 1;
  ProcState state{};
  state.options.singres = 1.110223024625157e-12;
  state.options.lowerb_values = current_run->lowerb.data();
  state.options.lowerb_count = static_cast<std::int32_t>(current_run->lowerb.size());
  state.options.upperb_values = current_run->upperb.data();
  state.options.upperb_count = static_cast<std::int32_t>(current_run->upperb.size());
  // Two entries: the variance of A, then the residual.
  current_run->lower.assign(2, 0.0);
  current_run->upper.assign(2, 0.0);
  apply_parameter_bounds(state.options, state.results, false, layout, {}, current_run->lower, current_run->upper);
  current_run->returned = true;
  return 0;
}

// The REPEATED VC variances of two BY groups with LOWERB=0,0: the first group's response
// variance 100, the second's 1. Their lower bounds scale with the group's own variance.
std::vector<double> g_first_group_lower, g_second_group_lower, g_second_group_alone;

int bound_repeated_groups() {
  RepeatedRequest rep;
  rep.cov_type = kCovVc;
  rep.band = 1;
  rep.block_order = 2;
  rep.effect_name = "Time";
  rep.group_count = 2;
  CovParameterLayout layout;
  if (lay_out_cov_parameters({}, &rep, true, false, &layout) != LayoutStatus::ok) return 1;
  std::vector<double> given = {0.0, 0.0};
  // One state and one given list serve all three calls below, so a call that changed the LOWERB=
  // values in place would spoil the bounds of the next group.
  ProcState state{};
  state.options.singres = 1.110223024625157e-12;
  state.options.lowerb_values = given.data();
  state.options.lowerb_count = 2;
  const auto bound_group = [&](double variance, std::vector<double>& lower) {
    state.results.obs_used = 101;
    // Dividing by 101 - 1 observations gives back the wanted variance: for 100, 10000 / 100 = 100.
    state.results.response_sums.corrected_ss = 100 * variance;
    lower.assign(static_cast<std::size_t>(layout.total), 0.0);
    std::vector<double> upper(lower.size(), 0.0);
    apply_parameter_bounds(state.options, state.results, false, layout, {}, lower, upper);
  };
  // The group with variance 1 is bounded first on its own as the reference, then again after the
  // group with variance 100. The order matters: the last result must equal the first.
  bound_group(1.0, g_second_group_alone);
  bound_group(100.0, g_first_group_lower);
  bound_group(1.0, g_second_group_lower);
  return 0;
}

class StepParameterBounds : public HostFixture {};

TEST_F(StepParameterBounds, EachByGroupRangesTheGivenLists) {
  ASSERT_EQ(run_step(bound_repeated_groups).status, 0);
  ASSERT_EQ(g_second_group_lower.size(), 2u);
  EXPECT_EQ(g_first_group_lower[0], 100 * g_second_group_alone[0]);
  EXPECT_GT(g_second_group_alone[0], 0.0);
  for (std::size_t i = 0; i < g_second_group_lower.size(); ++i)
    EXPECT_EQ(g_second_group_lower[i], g_second_group_alone[i]) << i;
}

TEST_F(StepParameterBounds, CrossedValuesEndTheStep) {
  // LOWERB=5 lies above UPPERB=2 for the same parameter. The flag checked at the end shows that
  // control never came back from apply_parameter_bounds.
  BoundsRun run{{5.0}, {2.0}, {}, {}};
  current_run = &run;
  const StepResult result = run_step(bound_one_vc_variance);
  EXPECT_TRUE(issued(856, 100));
  EXPECT_EQ(result.status, 1012);
  EXPECT_TRUE(result.ended_by_host);
  EXPECT_FALSE(run.returned);
}

TEST_F(StepParameterBounds, ValuesInRangeReplaceTheBounds) {
  // The lists may differ in length. LOWERB=0 on the variance becomes 100 times singres, about
  // 1.11e-10, while the residual, which has no LOWERB= value, gets singres itself. Both upper
  // bounds are taken as given.
  BoundsRun run{{0.0}, {2.0, 9.0}, {}, {}};
  current_run = &run;
  const StepResult result = run_step(bound_one_vc_variance);
  EXPECT_FALSE(issued(856, 100));
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.lower[0], 100 * 1.110223024625157e-12);
  EXPECT_EQ(run.upper[0], 2.0);
  EXPECT_EQ(run.lower[1], 1.110223024625157e-12);
  EXPECT_EQ(run.upper[1], 9.0);
}

}  // namespace

// Bounds from the step's options inside a stand-in host step: crossed LOWERB=/UPPERB= values
// end the step with message 100 and status 1012; lists in range leave the step running.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "../foundation/host_fixture.h"
#include "estimate/step_parameter_bounds.h"
#include "state/proc_state.h"

namespace {

struct BoundsRun {
  std::vector<double> lowerb, upperb;
  std::vector<double> lower, upper;
  bool returned = false;
};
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
  current_run->lower.assign(2, 0.0);
  current_run->upper.assign(2, 0.0);
  apply_parameter_bounds(state.options, state.results, false, layout, current_run->lower, current_run->upper);
  current_run->returned = true;
  return 0;
}

class StepParameterBounds : public HostFixture {};

TEST_F(StepParameterBounds, CrossedValuesEndTheStep) {
  BoundsRun run{{5.0}, {2.0}, {}, {}};
  current_run = &run;
  const StepResult result = run_step(bound_one_vc_variance);
  EXPECT_TRUE(issued(856, 100));
  EXPECT_EQ(result.status, 1012);
  EXPECT_TRUE(result.ended_by_host);
  EXPECT_FALSE(run.returned);
}

TEST_F(StepParameterBounds, ValuesInRangeReplaceTheBounds) {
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

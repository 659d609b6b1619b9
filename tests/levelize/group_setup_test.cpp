// A whole procedure step with PERFORMANCE LEVELIZEONLY over a BY-grouped CSV: the statement
// readers are scripted (they fill the procedure state as the CLASS, MODEL, BY and PERFORMANCE
// readers would), the group set-up levelizes the fixed design of every group, a group without
// usable observations is skipped with 856/10, and the levels view shows each group.
#include <gtest/gtest.h>

#include <sstream>

#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "state/proc_state.h"
#include "levelize_harness.h"
#include "qor/host/level_dump.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

LevelizeHarness* g_harness = nullptr;
PerformanceRecord g_performance{};

void scripted_statements(StepOptions& options, GroupWork& work, StepStatus&) {
  set_option_defaults(options, work);
  options.input_data_set = g_harness->data_set();
  work.designs.fixed = &g_harness->design();  // as the MODEL reader builds it
  options.fixed_design = work.designs.fixed;
  options.by_count = 1;
  g_performance.levelize_only = 1;
  options.performance = &g_performance;
}

DesignDescription* scripted_fixed_design(const GroupWork&) { return &g_harness->design(); }
// The output tables belong to the table system, which this step does not need.

TEST(GroupSetup, LevelizeOnlyStepOverEveryByGroup) {
  LevelizeHarness h;
  DesignPlan plan;
  plan.classes = {{"a"}};
  plan.continuous = {"x"};
  plan.effects = {EffectPlan{"a", {"a"}}, EffectPlan{"x", {}, {}, {"x"}}};
  plan.flags |= kDesignNoIntercept;
  ASSERT_TRUE(h.open("by_skip", {"g"}, plan));
  g_harness = &h;
  ProcedureNeighbours neighbours = default_procedure_neighbours();
  neighbours.parse_statements = &scripted_statements;
  neighbours.fixed_design = &scripted_fixed_design;
  neighbours.create_output_manager = [](GroupWork&, void*) { return 0; };
  neighbours.close_output_manager = [](const GroupWork&) { return 0; };
  set_procedure_neighbours(&neighbours);
  std::ostringstream view;
  host_set_level_dump(&view);

  const StepResult result = host_run_step(h.runtime(), HostStep{"TOVARIN", "", 1, {}}, &run_procedure);

  host_set_level_dump(nullptr);
  set_procedure_neighbours(nullptr);
  h.forget_data_set();
  EXPECT_EQ(result.status, 108);  // a BY group without usable observations
  // Group 2 has no value of a: the note names it.
  EXPECT_EQ(h.message_ids(), (std::vector<std::pair<int, int>>{{856, 2620}}));
  EXPECT_EQ(host_live_closure_count(h.runtime()), 0u);
  EXPECT_EQ(view.str(),
            "BY group 1\n"
            "  CLASS a: 2 levels, ORDER M\n"
            "    1  p  frequency 1\n"
            "    2  q  frequency 1  REF\n"
            "  Effect a: 2 combinations, 2 columns from column 1\n"
            "    p\n"
            "    q\n"
            "  Effect x: 1 combinations, 1 columns from column 3\n"
            "  Columns: 3\n"
            "    1  ap\n"
            "    2  aq\n"
            "    3  x\n"
            "BY group 3\n"
            "  CLASS a: 2 levels, ORDER M\n"
            "    1  p  frequency 1\n"
            "    2  r  frequency 1  REF\n"
            "  Effect a: 2 combinations, 2 columns from column 1\n"
            "    p\n"
            "    r\n"
            "  Effect x: 1 combinations, 1 columns from column 3\n"
            "  Columns: 3\n"
            "    1  ap\n"
            "    2  ar\n"
            "    3  x\n");
}

}  // namespace

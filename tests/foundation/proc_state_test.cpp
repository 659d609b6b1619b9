// The procedure state's initial values: after the zero fill, init_proc_state and the
// option defaults, every field a step without optional statements reads has its stated value.
#include <gtest/gtest.h>

#include <type_traits>

#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host_fixture.h"
#include "state/proc_state.h"

namespace {

static_assert(std::is_same_v<decltype(GroupResults::obs_read), std::int64_t>);
static_assert(std::is_same_v<decltype(GroupResults::obs_used), std::int64_t>);
static_assert(std::is_same_v<decltype(StepStatus::value), std::int32_t>);

ProcState g_seen;

void copy_state(StepOptions& options, GroupWork& work, StepStatus& status) {
  set_option_defaults(options, work);
  g_seen.status = status;
  g_seen.options = options;
  g_seen.work = work;
}

class ProcStateDefaults : public HostFixture {};

TEST_F(ProcStateDefaults, StepWithoutStatementsHasTheStatedValues) {
  ProcedureNeighbours n = default_procedure_neighbours();
  n.parse_statements = &copy_state;
  // The output manager belongs to the table system, which this test does not attach.
  n.create_output_manager = [](GroupWork&, void*) { return 0; };
  n.close_output_manager = [](const GroupWork&) { return 0; };
  set_procedure_neighbours(&n);
  StepResult r = run_step(&run_procedure);
  // Without an input data set no BY group comes, and a step that fits none fails.
  ASSERT_EQ(r.status, 1008) << log.str();
  const ProcState& s = g_seen;
  struct IntField {
    const char* name;
    long long value, expected;
  } ints[] = {
      {"method", code_of(s.options.method), 1},          {"ic", s.options.ic, 3},
      {"order", s.options.order, 2},            {"namelen", s.options.namelen, 20},
      {"maxclprint", s.options.maxclprint, 20}, {"noclprint", s.options.noclprint, 2147483647},
      {"technique", s.work.technique, -1},   {"iteration_limit", s.options.iteration_limit, -1},
      {"truncate", s.options.truncate, -1},     {"em_maxiter", s.options.em_maxiter, 200},
      {"blup_method", code_of(s.options.blup_method), 0}, {"step_status", s.status.value, 0},
  };
  for (const IntField& f : ints) EXPECT_EQ(f.value, f.expected) << f.name;
  struct DoubleField {
    const char* name;
    double value, expected;
  } doubles[] = {
      {"zero_tolerance", s.options.zero_tolerance, 1e-13}, {"statement_singular", s.options.statement_singular, 1e-4},
      {"singular", s.options.singular, 1.110223024625157e-12}, {"singchol", s.options.singchol, 1.110223024625157e-10},
      {"singres", s.options.singres, 1.110223024625157e-12}, {"zeta", s.options.zeta, 1e-08},
      {"alpha", s.options.alpha, 0.05}, {"em_xconv", s.options.em_xconv, 1e-06},
  };
  for (const DoubleField& f : doubles) EXPECT_EQ(f.value, f.expected) << f.name;
  // Records allocated by init_proc_state; statement records stay null.
  EXPECT_NE(s.options.print_options, nullptr);
  EXPECT_NE(s.options.summary, nullptr);
  EXPECT_NE(s.work.spill_files, nullptr);
  EXPECT_NE(s.work.derivative_buffers, nullptr);
  EXPECT_NE(s.work.row_workspace, nullptr);
  EXPECT_NE(s.work.carry_over, nullptr);
  EXPECT_NE(s.work.parameter_block, nullptr);
  EXPECT_NE(s.work.matrix_extension, nullptr);
  EXPECT_EQ(s.options.lsmeans, nullptr);
  EXPECT_EQ(s.options.random_statements, nullptr);
  EXPECT_EQ(s.options.repeated_statement, nullptr);
  EXPECT_EQ(s.options.output_request, nullptr);
  EXPECT_EQ(s.options.performance, nullptr);
  EXPECT_EQ(s.options.parms, nullptr);
}

}  // namespace

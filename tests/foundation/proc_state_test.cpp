// The procedure state's initial values: after the zero fill, init_proc_state and the
// option defaults, every field a step without optional statements reads has its stated value.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host_fixture.h"

namespace {

static_assert(std::is_same_v<decltype(ProcState::obs_read), std::int64_t>);
static_assert(std::is_same_v<decltype(ProcState::obs_used), std::int64_t>);
static_assert(std::is_same_v<decltype(ProcState::step_status), std::int32_t>);

ProcState g_seen;

void copy_state(ProcState* s) {
  set_option_defaults(s);
  std::memcpy(&g_seen, s, sizeof g_seen);
}

class ProcStateDefaults : public HostFixture {};

TEST_F(ProcStateDefaults, StepWithoutStatementsHasTheStatedValues) {
  ProcedureNeighbours n = default_procedure_neighbours();
  n.parse_statements = &copy_state;
  // The output manager belongs to the table system, which this test does not attach.
  n.create_output_manager = [](ProcState*) { return 0; };
  n.close_output_manager = [](ProcState*) { return 0; };
  set_procedure_neighbours(&n);
  StepResult r = run_step(&run_procedure);
  ASSERT_EQ(r.status, 0) << log.str();
  const ProcState& s = g_seen;
  struct IntField {
    const char* name;
    long long value, expected;
  } ints[] = {
      {"method", s.method, 1},          {"ic", s.ic, 3},
      {"order", s.order, 2},            {"namelen", s.namelen, 20},
      {"maxclprint", s.maxclprint, 20}, {"noclprint", s.noclprint, 2147483647},
      {"technique", s.technique, -1},   {"iteration_limit", s.iteration_limit, -1},
      {"truncate", s.truncate, -1},     {"em_maxiter", s.em_maxiter, 200},
      {"blup_method", s.blup_method, 0}, {"step_status", s.step_status, 0},
  };
  for (const IntField& f : ints) EXPECT_EQ(f.value, f.expected) << f.name;
  struct DoubleField {
    const char* name;
    double value, expected;
  } doubles[] = {
      {"zero_tolerance", s.zero_tolerance, 1e-13}, {"statement_singular", s.statement_singular, 1e-4},
      {"singular", s.singular, 1.110223024625157e-12}, {"singchol", s.singchol, 1.110223024625157e-10},
      {"singres", s.singres, 1.110223024625157e-12}, {"zeta", s.zeta, 1e-08},
      {"alpha", s.alpha, 0.05}, {"em_xconv", s.em_xconv, 1e-06},
  };
  for (const DoubleField& f : doubles) EXPECT_EQ(f.value, f.expected) << f.name;
  // Records allocated by init_proc_state; statement records stay null.
  EXPECT_NE(s.print_options, nullptr);
  EXPECT_NE(s.summary, nullptr);
  EXPECT_NE(s.spill_files, nullptr);
  EXPECT_NE(s.derivative_buffers, nullptr);
  EXPECT_NE(s.row_workspace, nullptr);
  EXPECT_NE(s.carry_over, nullptr);
  EXPECT_NE(s.parameter_block, nullptr);
  EXPECT_NE(s.matrix_extension, nullptr);
  EXPECT_EQ(s.lsmeans, nullptr);
  EXPECT_EQ(s.random_statements, nullptr);
  EXPECT_EQ(s.repeated_statement, nullptr);
  EXPECT_EQ(s.output_request, nullptr);
  EXPECT_EQ(s.performance, nullptr);
  EXPECT_EQ(s.parms, nullptr);
}

}  // namespace

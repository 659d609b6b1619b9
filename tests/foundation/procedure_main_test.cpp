// The BY-group loop of the procedure main against scripted neighbours: which tables, data
// passes, fits and OUTPUT rows each combination of options and neighbour results leads to,
// which messages the loop issues, and the step status it hands to the host.
#include <gtest/gtest.h>

#include "entry/procedure_main.h"
#include "host_fixture.h"
#include "scripted_neighbours.h"

namespace {

struct LoopCase {
  const char* name;
  NeighbourScript script;
  const char* calls;  // the neighbour calls between the statement reader and the clean-up
  int no_usable_messages = 0;   // 856/10 issued in the step
  int one_usable_messages = 0;  // 856/27 issued in the step
  int status = 0;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

NeighbourScript with(std::function<void(NeighbourScript&)> edit) {
  NeighbourScript s;
  edit(s);
  return s;
}

const LoopCase kCases[] = {
    {"plain_fit", {}, "setup info class pass nobs dims alloc fit results"},
    {"noprint_writes_no_tables", with([](auto& s) { s.noprint = true; }), "setup pass alloc fit"},
    {"noinfo_keeps_class_levels_and_results", with([](auto& s) { s.noinfo = true; }),
     "setup class pass alloc fit results"},
    {"nofit_stops_after_dimensions", with([](auto& s) { s.nofit = true; }), "setup info class pass nobs dims"},
    {"nofit_writes_no_output_rows", with([](auto& s) { s.nofit = true; s.output = true; }),
     "setup info class pass nobs dims"},
    {"noinfo_nofit_reports_status_before_loop", with([](auto& s) { s.noinfo = true; s.nofit = true; }),
     "status0 setup class pass"},
    {"levelizeonly_skips_data_pass_and_output",
     with([](auto& s) { s.levelize_only = true; s.output = true; }), "setup info class timing"},
    {"levelizeonly_under_noprint_still_times", with([](auto& s) { s.levelize_only = true; s.noprint = true; }),
     "setup timing"},
    {"performance_writes_timing_after_loop", with([](auto& s) { s.performance = true; }),
     "setup info class pass nobs dims alloc fit results timing"},
    {"blup_writes_no_results_but_output_with_fit", with([](auto& s) { s.blup = true; s.output = true; }),
     "setup info class pass nobs dims alloc fit out1"},
    {"output_after_success", with([](auto& s) { s.output = true; }),
     "setup info class pass nobs dims alloc fit results out1"},
    {"fit_failure_1_writes_rows_without_fit", with([](auto& s) { s.output = true; s.fit_result = FitOutcome::kSkipGroup; }),
     "setup info class pass nobs dims alloc fit out0"},
    // A fit that ended without reportable results (no residual variance, a run that did not
    // converge) writes no result tables but rows with the statistics of its last point.
    {"fit_not_reportable_writes_rows_with_fit", with([](auto& s) { s.output = true; s.fit_result = FitOutcome::kNotReportable; }),
     "setup info class pass nobs dims alloc fit out1"},
    {"fit_not_reportable_without_output", with([](auto& s) { s.fit_result = FitOutcome::kNotReportable; }),
     "setup info class pass nobs dims alloc fit"},
    {"setup_1_skips_group_with_output",
     with([](auto& s) { s.output = true; s.setup_result = SetupResult::kSkipGroup; s.setup_raises = 108; }), "setup out0", 0, 0, 1008},
    {"setup_1_skips_group_without_output", with([](auto& s) { s.setup_result = SetupResult::kSkipGroup; s.setup_raises = 1008; }),
     "setup", 0, 0, 1008},
    {"setup_ready_goes_on_to_the_data_pass",
     with([](auto& s) { s.setup_result = SetupResult::kReady; s.output = true; s.obs_used = 0; }),
     "setup info class pass nobs out0", 1, 0, 1008},
    // A step whose only group has fewer than two usable observations fitted nothing: it fails.
    {"no_usable_observation_but_some_read", with([](auto& s) { s.output = true; s.obs_read = 5; s.obs_used = 0; }),
     "setup info class pass nobs out0", 1, 0, 1008},
    {"one_usable_observation", with([](auto& s) { s.output = true; s.obs_read = 1; s.obs_used = 1; }),
     "setup info class pass nobs out0", 0, 1, 1008},
    {"nothing_read_writes_no_output_rows", with([](auto& s) { s.output = true; s.obs_read = 0; s.obs_used = 0; }),
     "setup info class pass nobs", 1, 0, 1008},
    {"fewer_than_two_under_noprint", with([](auto& s) { s.noprint = true; s.obs_used = 1; }), "setup pass out0", 0, 1, 1008},
    {"data_pass_1_skips_group", with([](auto& s) { s.output = true; s.pass_result = PassResult::kSkipGroup; }),
     "setup info class pass out0"},
    {"data_pass_done_without_usable_rows",
     with([](auto& s) { s.pass_result = PassResult::kDone; s.obs_read = 3; s.obs_used = 0; }),
     "setup info class pass nobs out0", 1, 0, 1008},
    // A group skipped beside a fitted one keeps its note, and the step its status.
    {"one_of_two_groups_without_usable_observations", with([](auto& s) { s.groups = 2; s.usable_from_group = 2; }),
     "setup info class pass nobs out0 setup info class pass nobs dims alloc fit results", 1, 0, 0},
    {"simple_statistics", with([](auto& s) { s.simple = true; }),
     "setup info class pass nobs dims simple alloc fit results"},
    {"constructed_effect_tables", with([](auto& s) { s.constructed = true; }),
     "setup info class ce pass nobs dims alloc fit results"},
    {"constructed_effect_tables_not_under_noprint", with([](auto& s) { s.constructed = true; s.noprint = true; }),
     "setup pass alloc fit"},
    {"two_groups", with([](auto& s) { s.groups = 2; s.output = true; }),
     "setup info class pass nobs dims alloc fit results out1 setup info class pass nobs dims alloc fit results out1"},
    // No BY group at all (a data set without a row, with BY): nothing was fitted either.
    {"no_group", with([](auto& s) { s.groups = 0; s.performance = true; }), "timing", 1, 0, 1008},
};

// The calls between the statement reader ("parse") and the clean-up ("close_om").
std::string loop_calls(const std::string& log) {
  std::size_t from = log.find("parse");
  std::size_t to = log.find("close_om");
  if (from == std::string::npos || to == std::string::npos || to < from) return "<" + log + ">";
  std::string mid = log.substr(from + 5, to - from - 5);
  std::size_t b = mid.find_first_not_of(' ');
  std::size_t e = mid.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : mid.substr(b, e - b + 1);
}

int count_issued(HostRuntime* rt, int set, int number) {
  int n = 0;
  for (const IssuedMessage& m : host_issued_messages(rt)) n += m.message_set == set && m.number == number;
  return n;
}

class ByGroupLoop : public HostFixture, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ByGroupLoop, CallsNeighboursAsTheOptionsAndResultsSay) {
  const LoopCase& c = GetParam();
  install_script(rt, c.script);
  StepResult r = run_step(&run_procedure);
  EXPECT_EQ(loop_calls(script_log()), c.calls);
  EXPECT_EQ(count_issued(rt, 856, 10), c.no_usable_messages);
  EXPECT_EQ(count_issued(rt, 856, 27), c.one_usable_messages);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.ended_by_host, c.status != 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ByGroupLoop, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

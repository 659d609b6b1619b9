// Failure paths shared by the report tables: a message without a text ends the step with
// the lookup's status, a failed table operation ends it with its own status and nothing of
// the table follows, the host's benign status is a success, an empty pool ends it with 1016.
#include <string>

#include "output/report_text.h"
#include "qor/host/op_registry.h"
#include "report_fixture.h"

namespace report_test {
namespace {

int write_fixed_fit_statistics(ProcState* s) {
  s->work.model_kind = ModelKind::kRandom;
  s->results.obs_used = 20;
  s->results.rank_x = 2;
  s->work.param_count = 2;
  s->work.subjects = 4;
  s->results.fit_sums.minus2_loglik = 80;
  return write_fit_statistics_table(s->options, s->work, s->results);
}

TEST(ReportFailures, MessageWithoutTextEndsTheStepWithTheLookupStatus) {
  ReportHarness h;
  const int status = h.run([](ProcState*) { return message_length(99999); });
  EXPECT_LT(status, 0);
  EXPECT_TRUE(h.issued(1, 3));  // the host's report of the status
}

TEST(ReportFailures, FailedTableOperationEndsTheStepWithItsStatus) {
  qt::TableFailureSwitches failure;
  failure.fail_operation = kTableOpAddRow;
  failure.status = -77;
  ReportHarness h(failure);
  EXPECT_EQ(h.run(write_fixed_fit_statistics), -77);
  h.system_.end_step(-77);
  const auto& t = std::get<qt::DocTable>(h.system_.document().steps.at(0).groups.at(0).items.at(0).content);
  EXPECT_TRUE(t.incomplete);
  EXPECT_TRUE(t.rows.empty());
}

TEST(ReportFailures, BenignStatusIsASuccess) {
  qt::TableFailureSwitches failure;
  failure.fail_operation = kTableOpAddRow;
  failure.status = kHostBenignStatus;
  ReportHarness h(failure);
  EXPECT_EQ(h.run(write_fixed_fit_statistics), 0);
  EXPECT_EQ(h.table().rows.size(), 6u);
}

// A host whose message lookups succeed with a positive status.
std::int32_t lookup_with_positive_status(std::int32_t, std::int32_t, const char** text, std::int32_t* length) {
  static const char kText[] = "Some row text";
  if (text != nullptr) *text = kText;
  if (length != nullptr) *length = 13;
  return 5;
}

TEST(ReportFailures, PositiveLookupStatusIsNotAFailure) {
  ReportHarness h;
  host_register_op<qor::host::op::host_message_text>(h.runtime_, &lookup_with_positive_status);
  h.state_.work.p = 2;
  h.state_.work.q = 4;
  h.state_.work.model_kind = ModelKind::kRandom;
  h.state_.options.ic = 3;
  h.state_.options.ranks = 1;
  h.state_.results.obs_used = 20;
  h.state_.results.fit_sums.minus2_loglik = 50;
  PerformanceRecord performance{};
  h.state_.options.performance = &performance;
  EXPECT_EQ(h.run(write_results_tables), 0);
  EXPECT_EQ(h.run(write_timing_table), 0);
  EXPECT_EQ(h.table_names(), (std::vector<std::string>{"FitStatistics", "Ranks", "Timing"}));
}

TEST(ReportFailures, EmptyPoolEndsTheStepWith1016) {
  ReportHarness h;
  h.state_.work.text_capacity = 4;  // the row labels need a buffer of the writer's own
  host_fail_nth_allocation(h.runtime_, 1);
  EXPECT_EQ(h.run(write_fixed_fit_statistics), 1016);
}

}  // namespace
}  // namespace report_test

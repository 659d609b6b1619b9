// Failure paths of the table protocol, driven by the stand-in's failure switches: a
// failing operation ends the step with its own status and nothing after it is sent; a
// failing close of the manager is reported and ends the step with 120; the benign
// status counts as success; an unhandled operation ends the step; malformed requests
// are refused with a logged reason; an aborted step keeps open tables, marked.
#include <gtest/gtest.h>

#include <algorithm>

#include "hosted_tables.h"
#include "protocol_fixture.h"
#include "qor/host/tables/table_render.h"
#include "state/group_work.h"

namespace qt = qor::tables;

namespace {

constexpr std::int32_t kChosenStatus = -77;
constexpr std::int64_t kOperationsOfOneTable = 11;

// One step with one table of one row: 147 and 439 (manager), 147 and 316 (begin), 338,
// 298, 422, 329, 299, 428, then the manager's close handler: eleven operations.
void write_one_table_step() {
  OutputSession session{};
  open_output_session(&session, nullptr);
  double value = 2.5;
  begin_table(&session, "Ranks", nullptr, 103, 0);
  define_double_column(&session, "Value", &value, 132);
  end_columns(&session);
  bind_table_template(&session, "Stat.Tovarin.Ranks");
  add_row(&session);
  end_table(&session);
  close_output_session(&session);
}

struct RunResult {
  bool ended = false;
  std::int32_t status = 0;
  std::int64_t operations = 0;
  qt::TableDocument document;
  std::vector<IssuedMessage> messages;
};

RunResult run_with(qt::TableFailureSwitches failure) {
  HostedTables host(fixture_options(failure));
  RunResult result;
  try {
    write_one_table_step();
  } catch (const HostStepEnd& ended) {
    result.ended = true;
    result.status = ended.status;
  }
  result.operations = host.system().operation_count();
  host.system().end_step(result.status);
  result.document = host.system().document();
  result.messages = host_issued_messages(host.runtime());
  return result;
}

// The host's report of a status: message 3 (or 4 for the benign one) of the host catalog.
int host_status_reports(const RunResult& result) {
  return static_cast<int>(std::count_if(result.messages.begin(), result.messages.end(), [](const IssuedMessage& m) {
    return m.message_set == 1 && (m.number == 3 || m.number == 4);
  }));
}

TEST(TableFailurePaths, EveryFailingOperationEndsTheStepAndNothingFollows) {
  for (std::int64_t n = 1; n <= kOperationsOfOneTable; ++n) {
    RunResult result = run_with({n, 0, kChosenStatus});
    ASSERT_TRUE(result.ended) << "operation " << n;
    EXPECT_EQ(result.operations, n) << "operations sent after the failure of operation " << n;
    if (n < kOperationsOfOneTable) {
      EXPECT_EQ(result.status, kChosenStatus) << "operation " << n;
      EXPECT_EQ(host_status_reports(result), 0) << "operation " << n;
    } else {
      // The manager's close goes through report_host_status, which ends the step with 120.
      EXPECT_EQ(result.status, 120);
      ASSERT_EQ(host_status_reports(result), 1);
      EXPECT_NE(result.messages.back().text.find("FFFFFFB3"), std::string::npos) << result.messages.back().text;
    }
  }
}

TEST(TableFailurePaths, BenignStatusCountsAsSuccessEverywhere) {
  RunResult clean = run_with({});
  ASSERT_FALSE(clean.ended);
  for (std::int64_t n = 1; n <= kOperationsOfOneTable; ++n) {
    RunResult result = run_with({n, 0, kHostBenignStatus});
    EXPECT_FALSE(result.ended) << "operation " << n;
    EXPECT_EQ(result.operations, kOperationsOfOneTable);
    EXPECT_EQ(qt::render_json(result.document), qt::render_json(clean.document)) << "operation " << n;
  }
  // A positive status from a writer is a success, not an error.
  RunResult positive = run_with({0, kTableOpAddRow, 42});
  EXPECT_FALSE(positive.ended);
}

TEST(TableFailurePaths, FailingRowLeavesTheTableMarkedIncomplete) {
  RunResult result = run_with({0, kTableOpAddRow, kChosenStatus});
  ASSERT_TRUE(result.ended);
  EXPECT_EQ(result.status, kChosenStatus);
  const auto& table = std::get<qt::DocTable>(result.document.steps.at(0).groups.at(0).items.at(0).content);
  EXPECT_TRUE(table.incomplete);
  EXPECT_TRUE(table.rows.empty());
  EXPECT_EQ(result.document.steps[0].status, kChosenStatus);
  EXPECT_NE(qt::render_listing(result.document).find("(table incomplete)"), std::string::npos);
  EXPECT_NE(qt::render_json(result.document).find("\"incomplete\":true"), std::string::npos);
}

TEST(TableFailurePaths, UnhandledOperationEndsTheStep) {
  HostedTables host(fixture_options());
  OutputSession session{};
  open_output_session(&session, nullptr);
  begin_table(&session, "T", "T", 1, 0);
  try {
    send_table_operation(session.table, 345, 0, nullptr);
    ADD_FAILURE() << "the step went on";
  } catch (const HostStepEnd& ended) {
    EXPECT_EQ(ended.status, kTableStatusUnhandled);
  }
}

TEST(TableFailurePaths, ClosingWithoutSessionOrManagerSendsNothing) {
  HostedTables host(fixture_options());
  OutputSession empty{};
  static const GroupWork no_session{};
  EXPECT_EQ(close_output_session(nullptr), 0);
  EXPECT_EQ(close_output_session(&empty), 0);
  EXPECT_EQ(close_output_manager(no_session), 0);
  EXPECT_EQ(host.system().operation_count(), 0);
}

// Malformed requests that a writer could send by mistake: each is refused with a
// negative status (which ends the step) and a reason in the step's log.
struct MalformedCase {
  const char* what;
  void (*write)(OutputSession* session);
  std::int32_t status;
};

TEST(TableFailurePaths, MalformedRequestsAreRefusedWithAReason) {
  static double value = 0;
  static char text[4];
  const MalformedCase cases[] = {
      {"column without a buffer",
       [](OutputSession* s) {
         TableAttribute cells[] = {int_cell(kTableAttrColumnType, kTableColumnDouble),
                                   string_cell(kTableAttrName, table_text_string("X"))};
         send_table_operation(s->table, kTableOpDefineColumn, 2, cells);
       },
       qt::kTableStatusBadAttribute},
      {"character column without a width",
       [](OutputSession* s) { define_raw_column(s, "C", kTableColumnChars, text, 100); },
       qt::kTableStatusBadAttribute},
      {"unknown column type", [](OutputSession* s) { define_raw_column(s, "C", 9, &value, 100); },
       qt::kTableStatusBadAttribute},
      {"row before the end of the columns",
       [](OutputSession* s) {
         define_double_column(s, "V", &value, 100);
         add_row(s);
       },
       qt::kTableStatusOutOfOrder},
      {"template bound twice",
       [](OutputSession* s) {
         end_columns(s);
         bind_table_template(s, "Stat.Tovarin.X");
         bind_table_template(s, "Stat.Tovarin.X");
       },
       qt::kTableStatusOutOfOrder},
      {"column after the end of the columns",
       [](OutputSession* s) {
         end_columns(s);
         define_double_column(s, "V", &value, 100);
       },
       qt::kTableStatusOutOfOrder},
  };
  for (const MalformedCase& c : cases) {
    HostedTables host(fixture_options());
    OutputSession session{};
    open_output_session(&session, nullptr);
    begin_table(&session, "T", "T", 1, 0);
    std::int32_t status = 0;
    try {
      c.write(&session);
    } catch (const HostStepEnd& ended) {
      status = ended.status;
    }
    EXPECT_EQ(status, c.status) << c.what;
    host.system().end_step(status);
    const auto& log = host.system().document().steps.at(0).log;
    ASSERT_FALSE(log.empty()) << c.what;
    EXPECT_EQ(log.back().severity, "ERROR") << c.what;
  }
}

TEST(TableFailurePaths, AbortedStepKeepsRowsThatArrivedBeforeBinding) {
  HostedTables host(fixture_options());
  qt::TableSystem& system = host.system();
  OutputSession session{};
  open_output_session(&session, nullptr);
  double estimate = 1.25;
  begin_table(&session, "Estimates", nullptr, 120, 2);
  define_double_column(&session, "Estimate", &estimate, 103);
  end_columns(&session);
  add_row(&session);
  system.end_step(1012);
  const auto& table = std::get<qt::DocTable>(system.document().steps.at(0).groups.at(0).items.at(0).content);
  EXPECT_TRUE(table.incomplete);
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(std::get<double>(table.rows[0][0]), 1.25);
  EXPECT_EQ(system.document().steps[0].status, 1012);
}

}  // namespace

// The writers' small operations against the stand-in: the title forms and row modes of
// begin_table, a null table name, and the status text with and without a log echo.
#include <gtest/gtest.h>

#include "state/proc_state.h"
#include "hosted_tables.h"
#include "protocol_fixture.h"

namespace qt = qor::tables;

namespace {

struct BeginCase {
  const char* what;
  const char* name;
  const char* title_text;
  std::int64_t title;
  std::int32_t row_mode;
  const char* expected_name;
  const char* expected_title;
  bool title_variable;
  std::int64_t expected_operations;  // 147, then 316 for "Title", then one direct call
};

TEST(TableOperations, BeginTableTitleFormsAndRowModes) {
  const BeginCase cases[] = {
      {"positive message id", "CovParms", nullptr, 120, 0, "CovParms", "Estimates", true, 2},
      {"negative message id", "FitStatistics", nullptr, -130, 0, "FitStatistics", "Fit Statistics", false, 1},
      {"message id 0", "T", nullptr, 0, 0, "T", "Message 856-0", false, 1},
      {"text cut to its length", "Tests3", "Type III Tests of Fixed Effects", 8, 0, "Tests3", "Type III", true, 2},
      {"null table name", nullptr, "Title", 5, 0, "", "Title", true, 2},
      {"streamed rows", "IterHistory", nullptr, 120, -1, "IterHistory", "Estimates", true, 3},
      {"announced rows", "Estimates", nullptr, 120, 4, "Estimates", "Estimates", true, 3},
      {"row mode -2 announces nothing", "T", nullptr, -130, -2, "T", "Fit Statistics", false, 1},
  };
  for (const BeginCase& c : cases) {
    HostedTables host(fixture_options());
    qt::TableSystem& system = host.system();
    OutputSession session{};
    open_output_session(&session, nullptr);
    std::int64_t before = system.operation_count();
    begin_table(&session, c.name, c.title_text, c.title, c.row_mode);
    EXPECT_EQ(system.operation_count() - before, c.expected_operations) << c.what;
    system.end_step(1012);
    const auto& table = std::get<qt::DocTable>(system.document().steps.at(0).groups.at(0).items.at(0).content);
    EXPECT_EQ(table.name, c.expected_name) << c.what;
    EXPECT_EQ(table.title, c.expected_title) << c.what;
    bool has_title_variable = !table.dynamics.empty() && table.dynamics[0].name == "Title";
    EXPECT_EQ(has_title_variable, c.title_variable) << c.what;
  }
}

struct StatusTextCase {
  const char* what;
  const char* text;
  std::int64_t length_or_id;
  std::int32_t mode;
  const char* expected_note;
  const char* expected_log_line;  // null: nothing written to the log
  bool expected_message;          // catalog 856 message issued
};

TEST(TableOperations, StatusTextGoesToTheManagerAndOptionallyToTheLog) {
  const StatusTextCase cases[] = {
      {"text, indented log", "Converged!", 9, -1, "Converged", "NOTE: Converged\n", false},
      {"text, plain log", "Converged", 9, 1, "Converged", "NOTE: Converged\n", false},
      {"text, no log", "Converged", 9, 0, "Converged", nullptr, false},
      {"message, logged", nullptr, 130, 1, "Fit Statistics", nullptr, true},
      {"message, no log", nullptr, 130, 0, "Fit Statistics", nullptr, false},
  };
  for (const StatusTextCase& c : cases) {
    HostedTables host(fixture_options());
    OutputSession session{};
    open_output_session(&session, nullptr);
    report_status_text(&session, c.length_or_id, c.text, 'c', c.mode);
    host.system().end_step(0);
    const auto& note = std::get<qt::DocNote>(host.system().document().steps.at(0).groups.at(0).items.at(0).content);
    EXPECT_EQ(note.text, c.expected_note) << c.what;
    EXPECT_EQ(note.code, 'c') << c.what;
    const auto& messages = host_issued_messages(host.runtime());
    bool issued = !messages.empty() && messages.back().message_set == 856 && messages.back().number == 130;
    EXPECT_EQ(issued, c.expected_message) << c.what;
    if (c.expected_log_line != nullptr) {
      EXPECT_EQ(host.log(), c.expected_log_line) << c.what;
    } else if (!c.expected_message) {
      EXPECT_EQ(host.log(), "") << c.what;
    }
  }
}

ProcState g_state;
bool g_session_bound = false;  // the session pointed back to the state and held a manager

// A step as the procedure runs it: the initialiser creates the manager on the state, a table
// is written through the state's session, and the clean-up closes the manager.
int run_one_table_step() {
  create_output_manager(&g_state);
  OutputSession* session = g_state.work.output_session;
  g_session_bound = session != nullptr && session->state == &g_state && session->manager != nullptr;
  double value = 3;
  begin_table(session, "NObs", nullptr, -130, 0);
  define_double_column(session, "N", &value, 132);
  end_columns(session);
  bind_table_template(session, "Stat.Tovarin.NObs");
  add_row(session);
  end_table(session);
  return close_output_manager(&g_state);
}

TEST(TableOperations, OutputManagerLivesOnTheProcedureState) {
  HostedTables host(fixture_options());
  g_state = ProcState{};
  g_session_bound = false;
  HostStep step{"TOVARIN", "", 1};
  StepResult result = host_run_step(host.runtime(), step, &run_one_table_step);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(g_session_bound);
  host.system().end_step(result.status);
  const auto& table = std::get<qt::DocTable>(host.system().document().steps.at(0).groups.at(0).items.at(0).content);
  EXPECT_EQ(table.name, "NObs");
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(std::get<double>(table.rows[0][0]), 3.0);
}

}  // namespace

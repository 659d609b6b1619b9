// The writers' small operations against the stand-in: the title forms and row modes of
// begin_table, a null table name, the status text with and without a log echo, the
// spanning header and row rules a template takes from a table's dynamic variables, and the
// columns the procedure marks not to print.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/detail_tables.h"
#include "state/proc_state.h"
#include "hosted_tables.h"
#include "qor/host/tables/table_render.h"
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

struct SpanBindCase {
  const char* what;
  const char* table;   // bound to "Stat.QUENTARIS." followed by this
  const char* start;   // "spans" on the first period column (null: not sent)
  const char* end;     // "spane"
  const char* label;   // "PeriodVarLabel" given when binding (null: not sent)
  bool control;        // a Control column comes first
  std::vector<std::string> expected;  // label, first and last column names; empty: no header
};

// A lag design table sent as the module's writers send it: the "spans"/"spane" variables come
// with the first period column, the header's text with the binding. The template places the
// header; a header without both ends, its text or the template's support is left out.
TEST(TableOperations, TemplateSpanningHeaderFromTheTablesDynamicVariables) {
  const SpanBindCase cases[] = {
      {"lag design", "LagDesign", "Period1", "Period3", "Week", true, {"Week", "Period1", "Period3"}},
      {"lag design levels", "LagDesignLevels", "Period1", "Period3", "t", false, {"t", "Period1", "Period3"}},
      {"inner run of columns", "LagDesign", "Period2", "Period3", "t", false, {"t", "Period2", "Period3"}},
      {"no end", "LagDesign", "Period1", nullptr, "t", false, {}},
      {"end names no column", "LagDesign", "Period1", "Period9", "t", false, {}},
      {"ends reversed", "LagDesign", "Period3", "Period1", "t", false, {}},
      {"no text", "LagDesign", "Period1", "Period3", nullptr, false, {}},
      {"template without spanning headers", "SplineKnots", "Period1", "Period3", "t", true, {}},
  };
  for (const SpanBindCase& c : cases) {
    HostedTables host(fixture_options());
    OutputSession session{};
    open_output_session(&session, nullptr);
    DetailTable table = begin_detail_table(session.manager, c.table, detail_text("Lag Design", 10), detail_text("Title", 5));
    char control = ' ';
    double cells[3] = {1, 2, 3};
    if (c.control) {
      add_detail_column(table, {detail_name_cell("Control"), detail_type_cell(kTableColumnChar1), buffer_cell(&control)});
    }
    for (int k = 0; k < 3; ++k) {
      const std::string name = "Period" + std::to_string(k + 1);
      std::vector<TableAttribute> column = {detail_type_cell(kTableColumnDouble), detail_name_cell(name.c_str())};
      if (k == 0 && c.start != nullptr) {
        column.push_back(detail_text_cell(kTableAttrDynamicName, "spans"));
        column.push_back(detail_text_cell(kTableAttrDynamicValue, c.start));
      }
      if (k == 0 && c.end != nullptr) {
        column.push_back(detail_text_cell(kTableAttrDynamicName, "spane"));
        column.push_back(detail_text_cell(kTableAttrDynamicValue, c.end));
      }
      column.push_back(buffer_cell(&cells[k]));
      add_detail_column(table, std::move(column));
    }
    std::vector<TableAttribute> dynamics;
    if (c.label != nullptr) {
      dynamics = {detail_text_cell(kTableAttrDynamicName, "PeriodVarLabel"), detail_text_cell(kTableAttrDynamicValue, c.label)};
    }
    bind_detail_table(table, c.table, dynamics);
    add_detail_row(table);
    finish_detail_table(table);
    host.system().end_step(0);
    const auto& doc = std::get<qt::DocTable>(host.system().document().steps.at(0).groups.at(0).items.at(0).content);
    std::vector<std::string> found;
    for (const qt::DocSpanningHeader& header : doc.spanning_headers) {
      found = {header.label, doc.columns.at(header.first).name, doc.columns.at(header.last).name};
    }
    EXPECT_EQ(found, c.expected) << c.what;
    EXPECT_LE(doc.spanning_headers.size(), 1U) << c.what;
    EXPECT_EQ(doc.rule_column.has_value(), c.control) << c.what;
    if (c.control) {
      EXPECT_EQ(*doc.rule_column, 0U) << c.what;
    }
  }
}

// A column the procedure marks not to print ("prt" 0; the CLASS variable of another effect in
// LSMeans, Diffs and Slices) is left out of the listing and the HTML, which then read exactly as
// for the table without it, also when the template styles a column of that name; the JSON keeps
// the column with "hidden" true. "prt" 1 and no flag print the column.
TEST(TableOperations, ColumnsMarkedNotToPrintAreHidden) {
  struct Column {
    const char* name;
    int printed;  // -1: no "prt" given
  };
  const std::vector<Column> all = {{"Effect", -1}, {"a", 1}, {"b", 0}, {"Estimate", 0}, {"StdErr", -1}};
  struct Rendered {
    std::string listing, html, json;
  };
  auto write = [](const std::vector<Column>& columns) {
    HostedTables host(fixture_options());
    OutputSession session{};
    open_output_session(&session, nullptr);
    DetailTable table = begin_detail_table(session.manager, "LSMeans", detail_text("Effect a", 8), detail_text("Title", 5));
    std::vector<double> cells(columns.size(), 1.5);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      std::vector<TableAttribute> column = {detail_type_cell(kTableColumnDouble), detail_name_cell(columns[k].name)};
      if (columns[k].printed >= 0) {
        column.push_back(detail_text_cell(kTableAttrDynamicName, "prt"));
        column.push_back(int_cell(kTableAttrDynamicValue, columns[k].printed));
      }
      column.push_back(buffer_cell(&cells[k]));
      add_detail_column(table, std::move(column));
    }
    bind_detail_table(table, "LSMeans");
    add_detail_row(table);
    finish_detail_table(table);
    host.system().end_step(0);
    const qt::TableDocument& document = host.system().document();
    return Rendered{qt::render_listing(document), qt::render_html(document), qt::render_json(document)};
  };
  const Rendered marked = write(all);
  std::vector<Column> printed_only;
  for (const Column& c : all) {
    if (c.printed != 0) printed_only.push_back(c);
  }
  const Rendered without = write(printed_only);
  EXPECT_EQ(marked.listing, without.listing);
  EXPECT_EQ(marked.html, without.html);

  const nlohmann::json json = nlohmann::json::parse(marked.json);
  std::vector<std::pair<std::string, bool>> columns;
  for (const auto& column : json["steps"][0]["groups"][0]["items"][0]["columns"])
    columns.emplace_back(column["name"].get<std::string>(), column["hidden"].get<bool>());
  EXPECT_EQ(columns, (std::vector<std::pair<std::string, bool>>{
                         {"Effect", false}, {"a", false}, {"b", true}, {"Estimate", true}, {"StdErr", false}}));
}

ProcState g_state;
bool g_session_bound = false;  // the session pointed back to the state and held a manager

// A step as the procedure runs it: the initialiser creates the manager on the state, a table
// is written through the state's session, and the clean-up closes the manager.
int run_one_table_step() {
  create_output_manager(g_state.work, &g_state);
  OutputSession* session = g_state.work.output_session;
  g_session_bound = session != nullptr && session->state == &g_state && session->manager != nullptr;
  double value = 3;
  begin_table(session, "NObs", nullptr, -130, 0);
  define_double_column(session, "N", &value, 132);
  end_columns(session);
  bind_table_template(session, "Stat.Tovarin.NObs");
  add_row(session);
  end_table(session);
  return close_output_manager(g_state.work);
}

TEST(TableOperations, OutputManagerLivesOnTheProcedureState) {
  HostedTables host(fixture_options());
  g_state = ProcState{};
  g_session_bound = false;
  HostStep step{"TOVARIN", "", 1, {}};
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

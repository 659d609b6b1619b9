// Drives the stand-in the way the module does: a table with every column type and
// special missing values, a table whose rows arrive before its binding through a second
// session while a Coef table is written in full, a factoid, nested groups, a status
// text and two BY groups. The document's JSON and listing are compared with golden
// files written by hand from the protocol's rules.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hosted_tables.h"
#include "qor/abi/missing_value.h"
#include "protocol_fixture.h"
#include "qor/host/tables/table_render.h"

namespace qt = qor::tables;

namespace {

// Golden files live beside this source file.
std::string golden_path(const char* name) { return std::string(QOR_SOURCE_DIR) + "/tests/tables/golden/" + name; }

// The columns are defined with the addresses of these locals, and each add_row sends what they
// hold at that moment. The buffers must outlive the last add_row, and a row is written by filling
// them first.
void write_solution_table(OutputSession* s) {
  char flag = ' ', control = ' ';
  std::int32_t count = 0, levels = 0;
  double estimate = 0, dose = 0, probt = 0;
  // Fixed-width texts, padded with blanks and without a terminator. The widths 8 and 3 are
  // repeated in the column definitions and in the memcpy calls, and must agree.
  char effect[8], treatment[3];
  const void* variable = nullptr;
  // 17 is the title's length: it cuts the text to "Every column type", which the dynamics test
  // expects.
  begin_table(s, "Solution", "Every column type and more", 17, 0);
  define_raw_column(s, "Flag", kTableColumnChar1, &flag, 100);
  define_raw_column(s, "Count", kTableColumnInt, &count, 101);
  define_best_column(s, "Levels", &levels, 102);
  define_double_column(s, "Estimate", &estimate, 103);
  define_char_column(s, "Effect", effect, 8, 104);
  define_raw_column(s, "Variable", kTableColumnString, &variable, 105);
  define_class_column(s, &kDoseVariable, true, &dose, 4);
  define_class_column(s, &kTreatmentVariable, false, treatment, 3);
  define_template_column(s, "Probt", &probt, "Pr > |t|", 8, 0, "Probt");
  define_raw_column(s, "Control", kTableColumnChar1, &control, 107);
  // Name and value travel as a pair of cells in one operation. The pair becomes the table's second
  // dynamic, after Title.
  TableAttribute print_effect[] = {string_cell(kTableAttrDynamicName, table_text_string("printeffect")),
                                   int_cell(kTableAttrDynamicValue, 1)};
  send_table_operation(s->table, kTableOpSetDynamics, 2, print_effect);
  // The order matters: the table system refuses a row sent before end_columns, a column sent after
  // it, and a second binding.
  end_columns(s);
  bind_table_template(s, "Stat.Tovarin.ParameterEstimates");
  struct Row {
    char flag;
    std::int32_t count, levels;
    double estimate;
    const char* effect;
    const char* variable;
    double dose;
    const char* treatment;
    double probt;
    char control;
  };
  // The later rows carry the edge values: a null text, zero counts, missing values, infinity, and
  // 0.1 and 0.00001, whose 17-digit forms the JSON test looks for. Effect and treatment must be at
  // least 8 and 3 characters long, as memcpy reads that many.
  const Row rows[] = {
      {'x', 3, 12, 1.5, "Trt     ", "Age", 1.0, "a  ", 0.5, 'H'},
      {' ', -7, 0, 0.1, "Trt     ", nullptr, missing_underscore(), "b  ", 0.00001, ' '},
      {'y', 0, 1, missing_value(), "Intercep", "x<y", missing_a(), "   ", INFINITY, ' '},
  };
  for (const Row& row : rows) {
    flag = row.flag;
    count = row.count;
    levels = row.levels;
    estimate = row.estimate;
    std::memcpy(effect, row.effect, 8);
    // The column holds a pointer to a text object, so an absent text is a null pointer and not an
    // empty string.
    variable = row.variable ? table_text_string(row.variable) : nullptr;
    dose = row.dose;
    std::memcpy(treatment, row.treatment, 3);
    probt = row.probt;
    control = row.control;
    add_row(s);
  }
  end_table(s);
}

// Estimates keeps its table open in a second session sharing the manager while the
// Coef table of its first row is written in full through the main session.
void write_estimates_with_coef(OutputSession* main) {
  // Only the manager is shared, so each session has its own current table and two tables can be
  // open at once. The fixture closes the manager through its own session.
  OutputSession second{};
  second.manager = main->manager;
  char label[6];
  double estimate = 0, coefficient = 0;
  begin_table(&second, "Estimates", nullptr, 120, 2);
  define_char_column(&second, "Label", label, 6, 121);
  define_double_column(&second, "Estimate", &estimate, 103);
  end_columns(&second);
  std::memcpy(label, "a - b ", 6);
  estimate = 2.5;
  // This row is sent before the table has a template. The binding comes only after the second row,
  // so both rows arrive unbound.
  add_row(&second);

  begin_table(main, "Coef", "Coefficients for a - b", 22, 0);
  define_template_column(main, "Row1", &coefficient, nullptr, 110, 1, "Row");
  end_columns(main);
  bind_table_template(main, "Stat.Tovarin.Coef");
  for (double value : {1.0, -1.0}) {
    coefficient = value;
    add_row(main);
  }
  // Coef ends while Estimates is still open, so it comes first in the document although it was
  // begun second.
  end_table(main);

  // Overwrites all six bytes, so nothing of "a - b " is left behind.
  std::memcpy(label, "a     ", 6);
  estimate = 4;
  add_row(&second);
  bind_table_template(&second, "Stat.Tovarin.Estimates");
  end_table(&second);
}

void write_constructed_effect_groups(OutputSession* s) {
  // The first cell goes in empty and receives the group object from the call; it is read back at
  // the end to close the group. The count passed with the cells has to match the array.
  TableAttribute outer[] = {object_cell(kTableAttrReturnedObject, nullptr),
                            string_cell(kTableAttrName, table_text_string("ConstructedEffectInfo")),
                            high_int_cell(kTableAttrGroupFlag, 0),
                            string_cell(kTableAttrLabel, table_text_string("Constructed Effect Information"))};
  send_table_operation(s->manager, kTableOpOpenGroup, 4, outer);
  // The returned object is cell 2 and is read by that index after the call, so a cell inserted
  // before it means changing the index as well. The number given to text_cell is the length of the
  // text.
  TableAttribute factoid_cells[] = {
      text_cell(kTableAttrNamespace, "ktv", 3),
      text_cell(kTableAttrClassName, "factoid", 7),
      object_cell(kTableAttrReturnedObject, nullptr),
      string_cell(kTableAttrTemplate, table_text_string("Stat.QUENTARIS.PolynomialDetails")),
      int_cell(kTableAttrMinusOne, -1),
      string_cell(kTableAttrName, table_text_string("PolynomialDetails")),
      string_cell(kTableAttrFactoidLabel, table_text_string("Details for poly")),
      string_cell(kTableAttrLabel, table_text_string("Polynomial Details")),
      string_cell(kTableAttrHeading, table_text_string("Effect poly")),
  };
  send_table_operation(s->manager, kTableOpCreateObject, 9, factoid_cells);
  void* factoid = table_cell_pointer(factoid_cells[2]);
  // The value attribute takes an integer in this row and a string in the next, so both kinds of
  // factoid value are covered.
  TableAttribute degree[] = {string_cell(kTableAttrLabel, table_text_string("Degree")), int_cell(kTableAttrDynamicValue, 2)};
  send_table_operation(factoid, kTableOpAddFactoidRow, 2, degree);
  TableAttribute name[] = {string_cell(kTableAttrLabel, table_text_string("Variable")),
                           string_cell(kTableAttrDynamicValue, table_text_string("x"))};
  send_table_operation(factoid, kTableOpAddFactoidRow, 2, name);
  // The end operation goes to the factoid before it is closed. The close returns its status, which
  // require_table_status then checks.
  send_table_operation(factoid, kTableOpEndTable, 0, nullptr);
  require_table_status(close_table_object(factoid));

  TableAttribute inner[] = {object_cell(kTableAttrReturnedObject, nullptr),
                            string_cell(kTableAttrName, table_text_string("Inner")),
                            high_int_cell(kTableAttrGroupFlag, 1),
                            string_cell(kTableAttrGroupKind, table_text_string("ConstructedEffect"))};
  send_table_operation(s->manager, kTableOpOpenGroup, 4, inner);
  double knot = 0.25;
  // begin_table is given no group; the table is written between the opening and the closing of
  // Inner, while both groups are open.
  begin_table(s, "Knots", "Knots", 5, 0);
  define_double_column(s, "Knot", &knot, 103);
  end_columns(s);
  bind_table_template(s, "Stat.QUENTARIS.SplineKnots");
  add_row(s);
  end_table(s);
  // Groups close in the reverse of the order they were opened, the inner one first.
  require_table_status(close_table_object(table_cell_pointer(inner[0])));
  require_table_status(close_table_object(table_cell_pointer(outer[0])));
}

void write_fit_statistics(OutputSession* s) {
  char description[24];
  double value = 0;
  begin_table(s, "FitStatistics", nullptr, -130, 0);
  define_char_column(s, "Descr", description, 24, 131);
  define_double_column(s, "Value", &value, 132);
  end_columns(s);
  bind_table_template(s, "Stat.Tovarin.FitStatistics");
  const std::pair<const char*, double> rows[] = {{"-2 Res Log Likelihood", 123.456}, {"AIC", 127.456}};
  for (const auto& [text, number] : rows) {
    // memcpy copies only the text itself, so the blanks must be renewed for each row: otherwise
    // "AIC" written over "-2 Res Log Likelihood" would read "AICRes Log Likelihood". A text may
    // have at most 24 characters.
    std::memset(description, ' ', sizeof description);
    std::memcpy(description, text, std::strlen(text));
    value = number;
    add_row(s);
  }
  end_table(s);
}

// Each test gets a fresh host and the same complete step, written before its body runs; the tests
// only read the finished document.
class ProtocolDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::TableSystem& system = host_.system();
    system.begin_step("TOVARIN");
    // Items go to the BY group begun last: the first three writers and the status text land under
    // North, the fit statistics under South. The session stays open across the change.
    system.begin_by_group(std::vector<qt::ByValue>{{"Site", std::string("North")}});
    open_output_session(&session_, nullptr);
    write_solution_table(&session_);
    write_estimates_with_coef(&session_);
    write_constructed_effect_groups(&session_);
    report_status_text(&session_, 25, "Convergence criteria met.", 'c', -1);
    system.begin_by_group(std::vector<qt::ByValue>{{"Site", std::string("South")}});
    write_fit_statistics(&session_);
    EXPECT_EQ(close_output_session(&session_), 0);
    system.end_step(0);
  }
  const qt::TableDocument& document() { return host_.system().document(); }

  HostedTables host_{fixture_options()};
  OutputSession session_{};
};

TEST_F(ProtocolDocument, JsonMatchesTheGoldenFile) {
  std::string json = qt::render_json(document());
  // Both sides are parsed, so spacing does not matter, but ordered_json keeps the order of keys
  // and a reordered object counts as a difference.
  auto expected = nlohmann::ordered_json::parse(read_text_file(golden_path("walkthrough.json")));
  EXPECT_EQ(nlohmann::ordered_json::parse(json), expected) << json;
  // Doubles carry 17 significant digits.
  EXPECT_NE(json.find("0.10000000000000001"), std::string::npos);
  // Searched in the raw text, since 0.1 and 0.10000000000000001 parse to the same double and the
  // comparison above could not tell them apart.
  EXPECT_NE(json.find("1.0000000000000001e-05"), std::string::npos);
}

TEST_F(ProtocolDocument, ListingMatchesTheGoldenFile) {
  // Compared as plain text, so blanks and line ends in the golden file count.
  EXPECT_EQ(qt::render_listing(document()), read_text_file(golden_path("walkthrough.txt")));
}

TEST_F(ProtocolDocument, DocumentKeepsDynamicsAndCloseOrder) {
  const auto& group = document().steps.at(0).groups.at(0);
  // The five items are Solution, Coef, Estimates, the outer group with its contents, and the
  // status text. The assertion guards the indexes below.
  ASSERT_EQ(group.items.size(), 5u);
  const auto& solution = std::get<qt::DocTable>(group.items[0].content);
  ASSERT_EQ(solution.dynamics.size(), 2u);
  EXPECT_EQ(solution.dynamics[0].name, "Title");
  EXPECT_EQ(std::get<std::string>(solution.dynamics[0].value), "Every column type");
  EXPECT_EQ(solution.dynamics[1].name, "printeffect");
  EXPECT_EQ(std::get<std::int64_t>(solution.dynamics[1].value), 1);
  EXPECT_EQ(std::get<qt::DocTable>(group.items[1].content).name, "Coef");
  EXPECT_EQ(std::get<qt::DocTable>(group.items[2].content).name, "Estimates");
  // The ._ of a numeric CLASS cell is kept raw; only the display turns it blank.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(solution.rows[1][6])), 0xffffd20000000000ULL);
}

TEST_F(ProtocolDocument, HtmlOfEveryItemKindIsWellFormed) {
  std::string html = qt::render_html(document());
  xmlDoc* parsed = xmlReadMemory(html.data(), static_cast<int>(html.size()), "out.html", "UTF-8",
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(parsed, nullptr) << html;
  // The tree only shows that the page parses; the searches below use the raw text, so it can go
  // first.
  xmlFreeDoc(parsed);
  for (const char* text : {"Polynomial Details", "<h4>Inner</h4>", "Convergence criteria met.", "Site=South",
                           "(table incomplete)"}) {
    // The last text must be absent, because each table was ended before the step; one comparison
    // covers both directions.
    bool expected = std::string(text) != "(table incomplete)";
    EXPECT_EQ(html.find(text) != std::string::npos, expected) << text;
  }
}

}  // namespace

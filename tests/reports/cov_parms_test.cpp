// CovParms: rows of RANDOM terms group by group, then REPEATED, then the residual; UN
// blocks shown as L L' (checked against lme4's VarCorr of the same fit); SUBJECT= and
// GROUP= cells; and the displayed values left in the second parameter vector.
#include <string>
#include <vector>

#include "design/design_description.h"
#include "parse/statements/statement_records.h"
#include "report_fixture.h"

namespace report_test {
namespace {

// Trims each cell so that a comparison does not depend on column padding. The index c goes
// unchecked, so it must be a column that every row has.
std::vector<std::string> column(const qt::DocTable& t, std::size_t c) {
  std::vector<std::string> texts;
  for (const auto& row : t.rows) texts.push_back(trimmed(text_of(row[c])));
  return texts;
}

// A RANDOM statement with the layout its BY group gave it.
struct RandomTerm {
  // attach() copies this statement, so its effect pointers have to be set before that call.
  RandomStatement statement;
  GroupTerm layout;
};

// Owns the arrays that a procedure state only points to. It must outlive the run, and current must
// not grow after attach(), because both the layouts and the state hold pointers into it.
struct CovModel {
  std::vector<double> current, second;
  std::vector<RandomTerm> randoms;
  RepeatedStatement repeated{};
  GroupTerm repeated_term{};
  std::vector<RandomStatement> statements;
  std::vector<GroupTerm> layouts;
  DesignDescription subject_design{}, group_design{};
  void attach(ProcState& s, bool with_repeated) {
    // No test expects a shown value of -1, so an entry the table code leaves unwritten stands out.
    second.assign(current.size(), -1);
    // The terms share one packed array, and each takes param_total values in the order of randoms.
    // Two UN groups of three parameters move the position by 6.
    double* position = current.data();
    statements.clear();
    layouts.clear();
    for (auto& r : randoms) {
      r.layout.values = position;
      position += r.layout.param_total;
      statements.push_back(r.statement);
      layouts.push_back(r.layout);
    }
    // The REPEATED parameters start where the last RANDOM term ended. Without any, this points one
    // past the end of current, and nothing may be read through it.
    repeated_term.values = position;
    // The addresses are taken only after the loop, since push_back can move the vectors' storage.
    s.options.random_statements = statements.data();
    s.options.random_statement_count = static_cast<int>(statements.size());
    s.work.random_terms = layouts.data();
    // A null statement pointer means a model without REPEATED. The term itself is assigned either
    // way, so tests fill repeated_term before attach().
    s.options.repeated_statement = with_repeated ? &repeated : nullptr;
    s.work.repeated_term = repeated_term;
    s.work.covparm_work = current.data();
    s.results.covparm_values = second.data();
    s.work.param_count = static_cast<int>(current.size());
    s.work.covparm_name_width = 8;
    s.work.label_widths[3] = 8;  // label widths of this BY group are computed
  }
};

// Lower triangle by rows, the same order as the packed parameters of a block.
const char* const kUnNames[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)"};
const char* const kIntercept[] = {"Subject"};
const char* const kSlope[] = {"Days"};

// Builds a term whose values pointer stays null until attach() sets it. An unstructured block of
// order 2 has 2 * 3 / 2 = 3 parameters per group.
RandomTerm term(int type, int order, int groups, int per_group, const char* const* names) {
  RandomTerm r{};
  r.statement.type = type;
  r.layout.block_order = order;
  r.layout.group_count = groups;
  r.layout.params_per_group = per_group;
  r.layout.param_total = groups * per_group;
  r.layout.param_names = names;
  return r;
}

// The residual is not among the current parameters here: the third row comes from
// results.residual_variance.
TEST(CovParmsTable, VarianceComponentsAndResidualFromLme4) {
  ReportHarness h;
  CovModel m;
  m.current = {reference("vc_subject"), 100.0};
  m.randoms = {term(kCovVc, 1, 1, 1, kIntercept), term(kCovVc, 1, 1, 1, kSlope)};
  m.attach(h.state_, false);
  h.state_.results.residual_variance = reference("vc_residual");
  ASSERT_EQ(h.run(write_cov_parms_table), 0);
  const auto& t = h.table();
  EXPECT_EQ(t.title, "Covariance Parameter Estimates");
  EXPECT_EQ(t.columns.size(), 2u);  // no Subject or Group column
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"Subject", "Days", "Residual"}));
  EXPECT_EQ(number_of(t.rows[0][1]), reference("vc_subject"));
  EXPECT_EQ(number_of(t.rows[2][1]), reference("vc_residual"));
}

TEST(CovParmsTable, UnstructuredBlockMatchesVarCorr) {
  ReportHarness h;
  CovModel m;
  // lme4's Cholesky factor of G for (Days | Subject), packed by rows.
  m.current = {reference("un_l11"), reference("un_l21"), reference("un_l22")};
  // One group of order 2 with its three packed factor entries. The rows must show l11 * l11, l11 *
  // l21 and l21 * l21 + l22 * l22.
  m.randoms = {term(kCovUn, 2, 1, 3, kUnNames)};
  ModelEffect subject{};
  char subject_name[] = "Subject";
  subject.name = subject_name;
  m.randoms[0].statement.subject_effect = &subject;
  m.attach(h.state_, false);
  h.state_.work.designs.subject = &m.subject_design;
  h.state_.results.residual_variance = reference("un_residual");
  ASSERT_EQ(h.run(write_cov_parms_table), 0);
  const auto& t = h.table();
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}));
  // A SUBJECT= effect adds a second column, which moves the estimates to column 2. The residual
  // belongs to no subject, so its cell is blank.
  EXPECT_EQ(column(t, 1), (std::vector<std::string>{"Subject", "Subject", "Subject", ""}));
  const double expected[] = {reference("un_g11"), reference("un_g21"), reference("un_g22")};
  for (std::size_t r = 0; r < 3; ++r) {
    // The tolerance is relative to the expected value itself and so needs positive references, the
    // covariance included.
    EXPECT_NEAR(number_of(t.rows[r][2]), expected[r], 1e-9 * expected[r]) << r;
    EXPECT_EQ(m.second[r], number_of(t.rows[r][2]));  // the displayed values
  }
  EXPECT_EQ(m.current[0], reference("un_l11"));  // the factor itself is kept
}

TEST(CovParmsTable, GroupLabelsOfEachBlock) {
  ReportHarness h;
  CovModel m;
  m.current = {2, 1, 3, 1, 0, 2};  // two groups, L = [[2,0],[1,3]] and [[1,0],[0,2]]
  m.randoms = {term(kCovUn, 2, 2, 3, kUnNames)};
  // GROUP=G with the CLASS values a and b.
  VariableDescriptor g_variable{};
  // The name is stored without relying on a terminator; name_length gives its extent.
  std::memcpy(g_variable.name, "G", 1);
  g_variable.name_length = 1;
  std::string texts[] = {"a   ", "b   "};
  char* level_texts[] = {texts[0].data(), texts[1].data()};
  ClassVariable g_class{};
  g_class.descriptor = &g_variable;
  g_class.level_count = 2;
  g_class.level_texts = level_texts;
  g_class.display_width = 4;
  std::int32_t classes[] = {0};
  // One class index per combination: the first group is level 0 (a), the second level 1 (b).
  std::int32_t combinations[] = {0, 1};
  ModelEffect group{};
  char group_name[] = "G";
  group.name = group_name;
  group.class_count = 1;
  group.classes = classes;
  group.combination_count = 2;
  group.combination_table = combinations;
  m.group_design.class_count = 1;
  m.group_design.classes = &g_class;
  m.group_design.total_width = 4;
  m.randoms[0].statement.group_effect = &group;
  m.attach(h.state_, false);
  h.state_.work.designs.group = &m.group_design;
  // attach() sets only the width at index 3, so the width of the group label has to be supplied
  // here.
  h.state_.work.label_widths[7] = 3;  // "G a"
  h.state_.results.residual_variance = 1.5;
  ASSERT_EQ(h.run(write_cov_parms_table), 0);
  const auto& t = h.table();
  EXPECT_EQ(column(t, 1), (std::vector<std::string>{"G a", "G a", "G a", "G b", "G b", "G b", ""}));
  // First block: 2 * 2 = 4, 1 * 2 = 2, 1 * 1 + 3 * 3 = 10. Second block: 1, 0, 2 * 2 = 4. The
  // residual comes last.
  const double shown[] = {4, 2, 10, 1, 0, 4, 1.5};
  for (std::size_t r = 0; r < 7; ++r) {
    EXPECT_EQ(number_of(t.rows[r][2]), shown[r]) << r;
  }
}

TEST(CovParmsTable, RepeatedTermAndTheResidualRow) {
  const char* const ar1_names[] = {"AR(1)"};
  struct Case {
    const char* name;
    int per_group;
    int noprofile;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"profiled residual follows the REPEATED parameter", 1, 0, {"Subject", "AR(1)", "Residual"}},
      {"NOPROFILE: the residual is a REPEATED parameter", 1, 1, {"Subject", "AR(1)"}},
      {"REPEATED without parameters of its own", 0, 0, {"Subject", "Residual"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    CovModel m;
    m.current = {5.0};
    // Keeps the length of current equal to the sum of the terms' param_total, from which attach()
    // derives param_count.
    if (c.per_group > 0) m.current.push_back(0.4);
    m.randoms = {term(kCovVc, 1, 1, 1, kIntercept)};
    m.repeated.type = kCovAr;
    m.repeated_term.group_count = 1;
    m.repeated_term.params_per_group = c.per_group;
    m.repeated_term.param_total = c.per_group;
    m.repeated_term.param_names = ar1_names;
    m.attach(h.state_, true);
    // With this set, no separate residual row may follow, although residual_variance is filled in
    // below in every case.
    h.state_.work.noprofile = static_cast<std::uint8_t>(c.noprofile);
    h.state_.results.residual_variance = 2.0;
    ASSERT_EQ(h.run(write_cov_parms_table), 0);
    EXPECT_EQ(column(h.table(), 0), c.rows);
  }
}

// The product overwrites the packed factor. In the order 3 case the last row becomes 4 * 1 = 4, 4
// * 2 + 5 * 3 = 23 and 16 + 25 + 36 = 77. The order 1 case shows that the sign of a factor is
// lost.
TEST(CovParmsTable, FactorProductInPlace) {
  struct Case {
    std::vector<double> factor, product;
    int order;
  };
  const Case cases[] = {
      {{2, 1, 3}, {4, 2, 10}, 2},
      // L = [[1,0,0],[2,3,0],[4,5,6]]: L L' = [[1,2,4],[2,13,23],[4,23,77]].
      {{1, 2, 3, 4, 5, 6}, {1, 2, 13, 4, 23, 77}, 3},
      {{-2}, {4}, 1},
  };
  for (const auto& c : cases) {
    std::vector<double> packed = c.factor;
    multiply_factor_by_transpose(packed.data(), c.order);
    // Exact comparison is fine because these small integers and their products have exact double
    // representations.
    EXPECT_EQ(packed, c.product);
  }
}

}  // namespace
}  // namespace report_test

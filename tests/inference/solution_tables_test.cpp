// ParameterEstimates, SolutionR, Tests3 and Coef written from a state filled with R's
// solution and generalized inverse (reference/solution_references.R): a two-way model
// with interaction (lm with last-level base coding, car::Anova type 3 with sum contrasts)
// and a one-way model with a random factor at held covariance parameters (Henderson's
// equations, lme4 at the same theta). Cells are read back from the table document.
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../reports/report_fixture.h"
#include "design/design_description.h"
#include "inference/estimability.h"
#include "inference/inference_record.h"
#include "qor/abi/missing_value.h"
#include "output/coef_table.h"
#include "output/report_tables.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/matrix_extension.h"

namespace report_test {
namespace {

// The JSON is parsed on the first call and kept in a static, so the tests share one parsed
// document. The references they take into it, such as r, stay valid until the program ends.
const nlohmann::json& solution_references() {
  static const nlohmann::json values = [] {
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/tests/inference/reference/solution_references.json");
    return nlohmann::json::parse(in);
  }();
  return values;
}
std::vector<double> numbers(const nlohmann::json& j) { return j.get<std::vector<double>>(); }

// C- held densely (order n); L C- L' in packed lower storage by rows.
struct DenseInverse {
  // The full square by rows, with element (i, j) at i * n + j. Both triangles are filled because
  // lcl reads the matrix without using its symmetry.
  std::vector<double> g;
  int n = 0;
  qor::abi::MatrixMethods methods{};
  qor::abi::MatrixObject object{};

  // The object carries a pointer back to this instance and one to its method table, so an instance
  // must stay at its address once built. A copy or a move would leave the new object pointing at
  // the old one.
  explicit DenseInverse(std::vector<double> inverse, int order) : g(std::move(inverse)), n(order) {
    methods.mx_lcl = lcl;
    object.methods = &methods;
    object.internal = this;
  }
  // Each row of l has n coefficients, one for each column of the inverse. For each row pair a >= b
  // the double sum forms l_a C- l_b', and the upper triangle is not written because the product is
  // symmetric. The zero returned stands for success.
  static std::int32_t lcl(qor::abi::MatrixObject* m, const double* l, double* packed, std::int32_t rows,
                          std::int32_t) {
    const auto* self = static_cast<DenseInverse*>(m->internal);
    const int n = self->n;
    for (int a = 0; a < rows; ++a)
      for (int b = 0; b <= a; ++b) {
        double s = 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) s += l[a * n + i] * self->g[i * n + j] * l[b * n + j];
        // Packed position of (a, b): the rows before a take a(a+1)/2 places. Entry (2, 1) goes to
        // 3 + 1 = 4, and three rows need 6 places in all.
        packed[a * (a + 1) / 2 + b] = s;
      }
    return 0;
  }
};

// CLASS variables A (numeric 1 2 3), B (character x y), S (numeric 1 .. 4) and the
// effects Intercept, A, B, A*B of the fixed design; the random design holds S.
struct LabelledDesign {
  VariableDescriptor a{}, b{}, s{};
  // Level texts of A, B and S one after another, each padded to the 8 characters that set_class
  // gives as the display width. The level lists keep pointers into these strings, so the vector
  // must not change after construction and the design must not be copied.
  std::vector<std::string> texts = {"1       ", "2       ", "3       ", "x       ", "y       ",
                                    "1       ", "2       ", "3       ", "4       "};
  std::vector<char*> a_levels, b_levels, s_levels;
  // A numeric level carries its value and no text. A character level, as in b_raw, carries a text
  // pointer and its length, and its number stays 0.
  LevelRawValue a_raw[3] = {{1, nullptr, 0}, {2, nullptr, 0}, {3, nullptr, 0}};
  LevelRawValue b_raw[2] = {{0, "x", 1}, {0, "y", 1}};
  LevelRawValue s_raw[4] = {{1, nullptr, 0}, {2, nullptr, 0}, {3, nullptr, 0}, {4, nullptr, 0}};
  ClassVariable classes[3]{};
  std::int32_t a_list[1] = {0}, b_list[1] = {1}, ab_list[2] = {0, 1}, s_list[1] = {2};
  // Zero-based level indices, one group for each column. The A*B pairs run with B fastest: its
  // column 3 is the pair (1, 1), which is A = 2 and B = y, and lies at column 6 + 3 = 9 of the
  // whole design.
  std::int32_t a_rows[3] = {0, 1, 2}, b_rows[2] = {0, 1}, ab_rows[12] = {0, 0, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1};
  std::int32_t s_rows[4] = {0, 1, 2, 3};
  // Ten characters just hold "Intercept" with its terminating null. A longer effect name needs a
  // wider array.
  char names[5][10] = {"Intercept", "A", "B", "A*B", "S"};
  std::vector<ModelEffect> fixed_effects, random_effects;
  DesignDescription fixed{}, random{};
  // Work space that attach lends to the state: one array of three widths for each class array,
  // three raw values, and room for three texts of 8 characters plus one byte.
  std::int32_t widths[4][3]{};
  double raw[3]{};
  char values[3 * 8 + 1]{};

  // Levels come first, then the effects, and finish last, because finish stores the address of
  // each effect list and a later add could move it. With the interaction the fixed design has 1 +
  // 3 + 2 + 6 = 12 columns. Without it B is left out too, which leaves 1 + 3 = 4.
  LabelledDesign(bool interaction) {
    // Texts 0 to 2 belong to A, 3 and 4 to B, and 5 to 8 to S.
    for (int i = 0; i < 9; ++i) (i < 3 ? a_levels : i < 5 ? b_levels : s_levels).push_back(texts[i].data());
    set_variable(&a, "A", kVariableNumeric);
    set_variable(&b, "B", kVariableCharacter);
    set_variable(&s, "S", kVariableNumeric);
    set_class(0, &a, a_levels, a_raw, 3);
    set_class(1, &b, b_levels, b_raw, 2);
    set_class(2, &s, s_levels, s_raw, 4);
    add(fixed_effects, names[0], 0, 1, nullptr, 0, nullptr);
    add(fixed_effects, names[1], 1, 3, a_list, 1, a_rows);
    if (interaction) {
      add(fixed_effects, names[2], 4, 2, b_list, 1, b_rows);
      add(fixed_effects, names[3], 6, 6, ab_list, 2, ab_rows);
    }
    // The random design counts its columns from 0. In the solution and the inverse the same
    // columns come after the p fixed ones.
    add(random_effects, names[4], 0, 4, s_list, 1, s_rows);
    finish(&fixed, fixed_effects);
    finish(&random, random_effects);
  }
  static void set_variable(VariableDescriptor* v, const char* name, std::int32_t type) {
    // One byte is copied and the length is set to 1, so a variable name here must be a single
    // letter.
    std::memcpy(v->name, name, 1);
    v->name_length = 1;
    v->type = type;
  }
  // The class keeps the address of the level list, so the list must be complete before this call
  // and must not grow afterwards.
  void set_class(int i, VariableDescriptor* v, std::vector<char*>& levels, LevelRawValue* raw_values, int count) {
    classes[i].descriptor = v;
    classes[i].level_count = count;
    classes[i].level_texts = levels.data();
    classes[i].raw_values = raw_values;
    classes[i].display_width = 8;
  }
  // All the class variables of an effect count as crossed, none as nested. Each column stands for
  // one combination of levels, so the combination count equals the column count. The Intercept has
  // one column and no table.
  static void add(std::vector<ModelEffect>& list, char* name, int first, int columns, std::int32_t* classes,
                  int class_count, std::int32_t* rows) {
    ModelEffect e{};
    e.name = name;
    e.first_column = first;
    e.column_count = columns;
    e.class_count = e.crossed_count = class_count;
    e.classes = e.crossed = classes;
    e.combination_count = columns;
    e.combination_table = rows;
    list.push_back(e);
  }
  // Both designs list all three CLASS variables, so the class indices 0, 1 and 2 mean the same in
  // each, although an effect may use just one of them. The effects also get a pointer back to
  // their design.
  void finish(DesignDescription* d, std::vector<ModelEffect>& effects) {
    d->class_count = 3;
    d->classes = classes;
    d->effect_count = static_cast<std::int32_t>(effects.size());
    d->effects = effects.data();
    d->widest_width = 8;
    d->total_width = 24;
    int columns = 0;
    for (auto& e : effects) {
      e.design = d;
      columns += e.column_count;
    }
    d->column_total = columns;
  }
  // The state receives pointers to members of this design and copies nothing, so the design must
  // outlive every run that uses the state.
  void attach(ProcState& st) {
    st.work.levelization.design = &fixed;
    st.work.designs.fixed = &fixed;
    st.work.fixed_columns = fixed.column_total;
    for (int i = 0; i < 4; ++i) st.work.class_arrays[i] = widths[i];
    st.work.class_raw_values = raw;
    st.work.text_buffers[1] = values;
    st.work.value_buffer_length = sizeof values;
    st.work.label_widths[0] = 8;
  }
};

// The fit of one model as the writers read it from the state.
struct FitFixture {
  // The design and the inverse are built in place and hold addresses of their own members. This is
  // why a fit is made on the heap or as a local variable and is not copied.
  LabelledDesign design;
  DenseInverse inverse;
  std::vector<double> solution, diagonal, effect_df;
  std::string pivots;
  InferenceWork work{};
  PrintOptions print{};
  std::vector<double> h;
  std::vector<std::int32_t> kept;
  EstimabilityBasis basis{};
  std::vector<TestStatement> tests;
  std::vector<std::vector<std::int32_t>> matched;

  // The diagonal is taken from inverse.g, since the parameter g has already been moved from.
  // Element i lies at i * order + i, so an order of 12 reads positions 0, 13, 26 and so on.
  FitFixture(bool interaction, std::vector<double> g, int order, std::vector<double> b)
      : design(interaction), inverse(std::move(g), order), solution(std::move(b)) {
    for (int i = 0; i < order; ++i) diagonal.push_back(inverse.g[i * order + i]);
  }
  // p counts the fixed columns and q the random ones, and the solution and the inverse must have
  // order p + q. The same df is given to every fixed effect. A test that needs another value
  // changes effect_df in place afterwards, which keeps the pointer in work valid.
  void attach(ProcState& st, int p, int q, double df) {
    design.attach(st);
    st.work.p = p;
    st.work.q = q;
    st.work.pq = p + q;
    st.results.solution = solution.data();
    st.results.c_inverse_diagonal = diagonal.data();
    st.work.mme_matrix = &inverse.object;
    effect_df.assign(design.fixed.effect_count, df);
    work.effect_df = effect_df.data();
    work.ddf_bound = df;
    pivots.assign(p + q + 1, '0');
    work.pivot_status = pivots.data();
    work.pivot_status_length = p + q + 1;
    st.work.inference_work = &work;
    st.options.print_options = &print;
    st.options.singres = 1.110223024625157e-12;
    st.options.zeta = 1e-8;
    st.options.alpha = 0.05;
  }
  // The estimability basis from X'X given densely by rows.
  void build_basis(ProcState& st, const std::vector<double>& xtx, int p) {
    // The lower triangle by rows, the layout that lcl also writes. For p = 12 this is 78 values.
    // The sweep gets this local copy, so the caller's matrix stays as it was.
    std::vector<double> packed;
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) packed.push_back(xtx[i * p + j]);
    h.assign(p * p, 0.0);
    kept.assign(p, 0);
    std::string aliasing(p, '0');
    std::vector<double> scratch(2 * p);
    // The tolerance is the same number that attach stores as singres. The two halves of scratch
    // serve as two separate work vectors of length p. The results go to h and kept, members of the
    // fixture, because the basis refers to them after this function returns.
    sweep_estimability_basis(packed.data(), p, 1.110223024625157e-12, aliasing.data(), h.data(), kept.data(),
                             scratch.data(), scratch.data() + p);
    basis = EstimabilityBasis{&design.fixed, h.data(), kept.data(), 1e-8};
    st.work.estimability_basis = &basis;
  }
  // The effects are zero-based positions in the fixed design: 1 is A and 3 is A*B in the two-way
  // model. types[2] asks for the Type 3 tests. A missing df leaves the denominator DF to the
  // effect's own value, while a number such as 12 replaces it.
  void add_test(std::vector<std::int32_t> effects, bool chisq, double df, bool show) {
    matched.push_back(std::move(effects));
    TestStatement t{};
    t.effect_count = static_cast<std::int32_t>(matched.back().size());
    t.types[2] = 1;
    t.chisq = chisq;
    t.show_coefficients = show;
    t.df = df;
    tests.push_back(t);
  }
  // Pointers are set here and not in add_test, because adding a statement can move the list. Call
  // this after the last add_test and before the run.
  void attach_tests(ProcState& st) {
    for (std::size_t i = 0; i < tests.size(); ++i) tests[i].matched = matched[i].data();
    st.options.tests = tests.data();
    st.options.test_statement_count = static_cast<std::int32_t>(tests.size());
  }
};

// Maps a column to its position so that the tests do not depend on column order. Since operator[]
// on the result inserts 0 for an unknown name, the tests check with count whether a column exists.
std::map<std::string, std::size_t> column_index(const qt::DocTable& t) {
  std::map<std::string, std::size_t> index;
  // CLASS-value columns by their label: the variable's name.
  for (std::size_t c = 0; c < t.columns.size(); ++c)
    index[t.columns[c].class_values ? t.columns[c].label : t.columns[c].name] = c;
  return index;
}

// Relative agreement with R (absolute for a reference of 0): p-values too are compared to
// their own size, so a p-value of 1e-20 is not passed by any number below 1e-8. Measured worst
// deviations: estimates and standard errors 6.4e-15, statistics and limits 1.9e-13 (a t value
// of 0.027, formed by a cancelling difference), p-values 1.0e-12 (p = 2.8e-94, through the
// tail of the F distribution). The tolerances leave a margin of 50 to 150 over them.
constexpr double kEstimate = 1e-12;     // estimates, standard errors, predictions
constexpr double kStatistic = 1e-11;    // t, F and chi-square values, confidence limits
constexpr double kProbability = 1e-10;  // p-values

// With a relative tolerance of 1e-12, a reference of 250 allows a deviation of 2.5e-10 and a
// reference of 0 allows 1e-12.
void expect_close(double got, double want, double relative, const std::string& what) {
  EXPECT_NEAR(got, want, relative * (want == 0 ? 1.0 : std::fabs(want))) << what;
}

// A model with 12 fixed columns and no random ones. The tests of fixed effects need the residual
// variance set here: a later test makes it missing and then expects no statistics.
std::unique_ptr<FitFixture> twoway_fit(ProcState& st) {
  const auto& r = solution_references()["twoway"];
  auto fit = std::make_unique<FitFixture>(true, numbers(r["ginverse"]), 12, numbers(r["solution"]));
  fit->attach(st, 12, 0, r["df"].get<double>());
  st.work.residual_scale = 1;
  st.results.residual_variance = r["mse"].get<double>();
  st.options.ddfm = Ddfm::kResidual;
  return fit;
}

TEST(ParameterEstimatesTable, TwoWayMatchesLmWithLastLevelBase) {
  ReportHarness h;
  auto fit = twoway_fit(h.state_);
  const auto& r = solution_references()["twoway"];
  fit->print.model_solution = 1;
  h.state_.options.model_cl = 1;
  ASSERT_EQ(h.run(write_parameter_estimates_table), 0) << h.log();
  const qt::DocTable& t = h.table();
  EXPECT_EQ(t.name, "ParameterEstimates");
  auto c = column_index(t);
  for (const char* name : {"Effect", "A", "B", "Estimate", "StdErr", "DF", "tValue", "Probt", "Alpha", "Lower", "Upper"})
    EXPECT_TRUE(c.count(name)) << name;
  ASSERT_EQ(t.rows.size(), 12u);
  const std::vector<double> kept = numbers(r["kept"]);
  const std::vector<std::string> effects = {"Intercept", "A", "A", "A", "B", "B",
                                            "A*B", "A*B", "A*B", "A*B", "A*B", "A*B"};
  // R's lists hold just the estimable columns, while the table has a row for all 12. So j walks
  // the rows and k walks the lists, moving on only at a kept column. With the last level as base
  // A3 (column 3) is aliased, and row 4 is therefore compared with entry 3.
  std::size_t k = 0;
  for (std::size_t j = 0; j < 12; ++j) {
    const auto& row = t.rows[j];
    EXPECT_EQ(trimmed(text_of(row[c["Effect"]])), effects[j]) << j;
    const bool estimable = k < kept.size() && kept[k] == static_cast<double>(j);
    if (!estimable) {
      // An aliased parameter shows an exact zero with no inference. Missing values are NaN and
      // never compare equal, so the other cells are compared by their bits.
      EXPECT_EQ(number_of(row[c["Estimate"]]), 0.0) << "aliased column " << j;
      for (const char* cell : {"StdErr", "DF", "tValue", "Probt", "Alpha", "Lower", "Upper"})
        EXPECT_EQ(bits_of(row[c[cell]]), kDotBits) << cell << " of aliased column " << j;
      continue;
    }
    const std::string what = "column " + std::to_string(j);
    expect_close(number_of(row[c["Estimate"]]), r["estimate"][k].get<double>(), kEstimate, what);
    expect_close(number_of(row[c["StdErr"]]), r["stderr"][k].get<double>(), kEstimate, what);
    expect_close(number_of(row[c["tValue"]]), r["t"][k].get<double>(), kStatistic, what);
    expect_close(number_of(row[c["Probt"]]), r["probt"][k].get<double>(), kProbability, what);
    expect_close(number_of(row[c["Lower"]]), r["lower"][k].get<double>(), kStatistic, what);
    expect_close(number_of(row[c["Upper"]]), r["upper"][k].get<double>(), kStatistic, what);
    EXPECT_EQ(number_of(row[c["DF"]]), r["df"].get<double>());
    EXPECT_EQ(number_of(row[c["Alpha"]]), 0.05);
    ++k;
  }
  // The A*B row of cell (2, y) shows both values; B's rows show only B.
  EXPECT_EQ(number_of(t.rows[9][c["A"]]), 2.0);
  EXPECT_EQ(trimmed(text_of(t.rows[9][c["B"]])), "y");
  // A variable that is not part of the effect shows the underscore missing value, not the dot used
  // for statistics that could not be formed. Comparing bits tells the two apart, which a test for
  // NaN would not.
  EXPECT_EQ(bits_of(t.rows[4][c["A"]]), kUnderscoreBits);
}

TEST(ParameterEstimatesTable, InfiniteDfGivesZStatistics) {
  ReportHarness h;
  auto fit = twoway_fit(h.state_);
  const auto& r = solution_references()["twoway"];
  // The infinite DF is put in after the fit is attached and before the run. It makes the writer
  // use the normal distribution in place of t for p-values and limits.
  for (auto& df : fit->effect_df) df = std::bit_cast<double>(kPlusInfinityBits);
  fit->print.model_solution = 1;
  h.state_.options.model_cl = 1;
  ASSERT_EQ(h.run(write_parameter_estimates_table), 0) << h.log();
  const qt::DocTable& t = h.table();
  auto c = column_index(t);
  // Index 1 serves for both the table row and R's lists, because no aliased column comes before
  // A1.
  const auto& row = t.rows[1];  // A1, the second kept column
  EXPECT_EQ(bits_of(row[c["DF"]]), kPlusInfinityBits);
  expect_close(number_of(row[c["Probt"]]), r["z_p"][1].get<double>(), kProbability, "z p-value");
  expect_close(number_of(row[c["Lower"]]), r["z_lower"][1].get<double>(), kStatistic, "normal lower limit");
  expect_close(number_of(row[c["Upper"]]), r["z_upper"][1].get<double>(), kStatistic, "normal upper limit");
}

TEST(Tests3Table, TwoWayMatchesCarAnovaTypeThree) {
  ReportHarness h;
  auto fit = twoway_fit(h.state_);
  const auto& r = solution_references()["twoway"];
  // The Type 3 hypotheses are built from the estimability basis, so each test of this table builds
  // it before the run. The ParameterEstimates tests do without it.
  fit->build_basis(h.state_, numbers(r["xtx"]), 12);
  fit->add_test({1, 2, 3}, false, missing_value(), false);
  fit->add_test({1}, true, 12.0, false);
  fit->attach_tests(h.state_);
  ASSERT_EQ(h.run(write_type_tests_tables), 0) << h.log();
  const qt::DocTable& t = h.table();
  EXPECT_EQ(t.name, "Tests3");
  EXPECT_EQ(t.title, "Type 3 Tests of Fixed Effects");
  auto c = column_index(t);
  // Three rows come from the first statement and one from the second. Both statements share one
  // table.
  ASSERT_EQ(t.rows.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& want = r["tests"][i];
    const auto& row = t.rows[i];
    const std::string what = want["effect"].get<std::string>();
    // R joins the factors of an interaction with a colon, so the expected name of the third effect
    // is written out here.
    EXPECT_EQ(trimmed(text_of(row[c["Effect"]])), i == 2 ? "A*B" : what);
    EXPECT_EQ(number_of(row[c["NumDF"]]), want["num_df"].get<double>()) << what;
    EXPECT_EQ(number_of(row[c["DenDF"]]), want["den_df"].get<double>()) << what;
    expect_close(number_of(row[c["FValue"]]), want["f"].get<double>(), kStatistic, what);
    expect_close(number_of(row[c["ProbF"]]), want["p"].get<double>(), kProbability, what);
    // The chi-square columns exist because the second statement asks for CHISQ. The rows of the
    // first statement must fill them with missing values.
    EXPECT_EQ(bits_of(row[c["ChiSq"]]), kDotBits) << "no CHISQ in the first statement";
    EXPECT_EQ(bits_of(row[c["ProbChiSq"]]), kDotBits);
  }
  // The second statement: DF=12 and CHISQ.
  const auto& a = r["tests"][0];
  const auto& row = t.rows[3];
  EXPECT_EQ(number_of(row[c["DenDF"]]), 12.0);
  expect_close(number_of(row[c["ChiSq"]]), a["chisq"].get<double>(), kStatistic, "Wald chi-square of A");
  expect_close(number_of(row[c["ProbChiSq"]]), a["p_chisq"].get<double>(), kProbability, "its p-value");
}

TEST(Tests3Table, NoneDdfGivesChiSquareProbabilities) {
  ReportHarness h;
  auto fit = twoway_fit(h.state_);
  const auto& r = solution_references()["twoway"];
  fit->build_basis(h.state_, numbers(r["xtx"]), 12);
  // With infinite denominator DF, NumDF times F follows a chi-square distribution with NumDF
  // degrees of freedom. So ProbF is compared with R's chi-square p-value below.
  for (auto& df : fit->effect_df) df = std::bit_cast<double>(kPlusInfinityBits);
  fit->add_test({3}, false, missing_value(), false);
  fit->attach_tests(h.state_);
  ASSERT_EQ(h.run(write_type_tests_tables), 0) << h.log();
  const qt::DocTable& t = h.table();
  auto c = column_index(t);
  // When no statement asks for CHISQ the column is left out altogether, not filled with missing
  // values.
  EXPECT_FALSE(c.count("ChiSq"));
  const auto& want = r["tests"][2];
  EXPECT_EQ(bits_of(t.rows[0][c["DenDF"]]), kPlusInfinityBits);
  expect_close(number_of(t.rows[0][c["ProbF"]]), want["p_chisq"].get<double>(), kProbability, "chi-square p of A*B");
}

TEST(Tests3Table, MissingResidualVarianceLeavesOnlyTheDf) {
  ReportHarness h;
  auto fit = twoway_fit(h.state_);
  const auto& r = solution_references()["twoway"];
  fit->build_basis(h.state_, numbers(r["xtx"]), 12);
  // This must come after twoway_fit, which stores R's mean square. The degrees of freedom do not
  // need the variance and still appear: A with three levels keeps NumDF 2.
  h.state_.results.residual_variance = missing_value();
  fit->add_test({1}, true, missing_value(), false);
  fit->attach_tests(h.state_);
  ASSERT_EQ(h.run(write_type_tests_tables), 0) << h.log();
  const qt::DocTable& t = h.table();
  auto c = column_index(t);
  EXPECT_EQ(number_of(t.rows[0][c["NumDF"]]), 2.0);
  EXPECT_EQ(number_of(t.rows[0][c["DenDF"]]), r["df"].get<double>());
  for (const char* cell : {"ChiSq", "FValue", "ProbChiSq", "ProbF"})
    EXPECT_EQ(bits_of(t.rows[0][c[cell]]), kDotBits) << cell;
}

TEST(CoefTable, TypeThreeCoefficientsBeforeTheTestsTable) {
  ReportHarness h;
  auto fit = twoway_fit(h.state_);
  const auto& r = solution_references()["twoway"];
  fit->build_basis(h.state_, numbers(r["xtx"]), 12);
  // The last argument asks for the coefficients, so each of the two effects gets a Coef table
  // ahead of the common Tests3 table.
  fit->add_test({1, 3}, false, missing_value(), true);
  fit->attach_tests(h.state_);
  ASSERT_EQ(h.run(write_type_tests_tables), 0) << h.log();
  EXPECT_EQ(h.table_names(), (std::vector<std::string>{"Coef", "Coef", "Tests3"}));
  const qt::DocTable& a = h.table(0);
  EXPECT_EQ(a.title, "Type 3 Coefficients for A");
  auto c = column_index(a);
  // One Row column for each numerator degree of freedom: 3 - 1 = 2 for A, and (3 - 1)(2 - 1) = 2
  // for A*B.
  ASSERT_TRUE(c.count("Row1") && c.count("Row2"));
  EXPECT_FALSE(c.count("Row3"));
  ASSERT_EQ(a.rows.size(), 12u);
  // The Type III rows of A with equal cell weights: a_i - a_3 plus the mean of its A*B cells.
  const double row1[12] = {0, 1, 0, -1, 0, 0, 0.5, 0.5, 0, 0, -0.5, -0.5};
  // Row2 compares A2 with A3 (columns 2 and 3). The A*B cells of A2 are columns 8 and 9 with one
  // half each, those of A3 are 10 and 11 with minus one half. B has the same weight on both sides
  // and cancels to 0.
  const double row2[12] = {0, 0, 1, -1, 0, 0, 0, 0, 0.5, 0.5, -0.5, -0.5};
  for (std::size_t j = 0; j < 12; ++j) {
    EXPECT_EQ(number_of(a.rows[j][c["LMatrix"]]), 1.0);
    EXPECT_NEAR(number_of(a.rows[j][c["Row1"]]), row1[j], 1e-12) << j;
    EXPECT_NEAR(number_of(a.rows[j][c["Row2"]]), row2[j], 1e-12) << j;
  }
  const qt::DocTable& ab = h.table(1);
  auto cab = column_index(ab);
  EXPECT_EQ(number_of(ab.rows[0][cab["LMatrix"]]), 2.0) << "the second Coef table of the BY group";
  EXPECT_TRUE(cab.count("Row2") && !cab.count("Row3"));
}

// The caller owns the statement and the term because the state keeps their addresses, so both must
// live until the run is over. The order 8 is made up of 4 fixed columns (Intercept and three of A)
// and 4 of S, with the solution stored as [b; u].
std::unique_ptr<FitFixture> random_fit(ProcState& st, RandomStatement* statement, GroupTerm* term) {
  const auto& r = solution_references()["random"];
  auto fit = std::make_unique<FitFixture>(false, numbers(r["ginverse"]), 8, numbers(r["solution"]));
  fit->attach(st, 4, 4, r["ddf"].get<double>());
  st.work.designs.random = &fit->design.random;
  *statement = RandomStatement{};
  statement->effect_count = 1;
  *term = GroupTerm{};
  // One subject and one group, so the term covers the four columns of S exactly once.
  term->subject_count = 1;
  term->group_count = 1;
  term->column_count = 4;
  st.work.random_terms = term;
  statement->solution = 1;
  statement->cl = 1;
  // Deliberately unlike the 0.05 that attach sets for the model, so the limits and the Alpha
  // column show which of the two the writer used.
  statement->alpha = 0.1;
  st.options.random_statements = statement;
  st.options.random_statement_count = 1;
  // The switch for the whole table, apart from the cl flag of the statement. The limit columns
  // depend on the former, and which rows are filled depends on the latter.
  st.options.random_cl = 1;
  st.options.ddfm = Ddfm::kResidual;
  return fit;
}

TEST(SolutionRTable, HendersonPredictionsOfTheRandomFactor) {
  ReportHarness h;
  RandomStatement statement;
  GroupTerm term;
  auto fit = random_fit(h.state_, &statement, &term);
  const auto& r = solution_references()["random"];
  fit->print.random_solution = 1;
  ASSERT_EQ(h.run(write_random_solution_table), 0) << h.log();
  const qt::DocTable& t = h.table();
  EXPECT_EQ(t.name, "SolutionR");
  auto c = column_index(t);
  // A is a CLASS variable of the same design but belongs to the fixed effects, so it gets no
  // column here.
  EXPECT_TRUE(c.count("S") && !c.count("A") && !c.count("Subject")) << "only the random effect's variable";
  ASSERT_EQ(t.rows.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& row = t.rows[i];
    const std::string what = "level " + std::to_string(i + 1);
    EXPECT_EQ(trimmed(text_of(row[c["Effect"]])), "S");
    EXPECT_EQ(number_of(row[c["S"]]), static_cast<double>(i + 1));
    expect_close(number_of(row[c["Estimate"]]), r["u"][i].get<double>(), kEstimate, what);
    expect_close(number_of(row[c["StdErrPred"]]), r["se_u"][i].get<double>(), kEstimate, what);
    expect_close(number_of(row[c["tValue"]]), r["t_u"][i].get<double>(), kStatistic, what);
    expect_close(number_of(row[c["Probt"]]), r["p_u"][i].get<double>(), kProbability, what);
    expect_close(number_of(row[c["Lower"]]), r["lower_u"][i].get<double>(), kStatistic, what);
    expect_close(number_of(row[c["Upper"]]), r["upper_u"][i].get<double>(), kStatistic, what);
    EXPECT_EQ(number_of(row[c["Alpha"]]), 0.1);
  }
}

TEST(ParameterEstimatesTable, MixedModelMatchesLme4AtHeldParameters) {
  ReportHarness h;
  RandomStatement statement;
  GroupTerm term;
  auto fit = random_fit(h.state_, &statement, &term);
  const auto& r = solution_references()["random"];
  fit->print.model_solution = 1;
  ASSERT_EQ(h.run(write_parameter_estimates_table), 0) << h.log();
  const qt::DocTable& t = h.table();
  auto c = column_index(t);
  ASSERT_EQ(t.rows.size(), 4u);
  // The aliased A3 is the last fixed column, so the first three rows line up with R's lists and
  // need no separate counter.
  for (std::size_t j = 0; j < 3; ++j) {
    expect_close(number_of(t.rows[j][c["Estimate"]]), r["estimate"][j].get<double>(), kEstimate, "fixed effect");
    expect_close(number_of(t.rows[j][c["StdErr"]]), r["stderr"][j].get<double>(), kEstimate, "its standard error");
  }
  EXPECT_EQ(number_of(t.rows[3][c["Estimate"]]), 0.0) << "A3 is aliased";
}

TEST(Tests3Table, MixedModelWaldChiSquareMatchesCarOnLme4) {
  ReportHarness h;
  RandomStatement statement;
  GroupTerm term;
  auto fit = random_fit(h.state_, &statement, &term);
  const auto& r = solution_references()["random"];
  // X'X of Intercept, A1..A3 from the A counts of the data (7, 6, 7).
  const std::vector<double> xtx = {20, 7, 6, 7, 7, 7, 0, 0, 6, 0, 6, 0, 7, 0, 0, 7};
  // Estimability depends on the fixed columns alone, so the matrix has order 4 and not 8, and no
  // variances enter it. Its corner is the number of observations, 7 + 6 + 7 = 20. The statistics
  // themselves use the inverse of the mixed model equations.
  fit->build_basis(h.state_, xtx, 4);
  fit->add_test({1}, true, missing_value(), false);
  fit->attach_tests(h.state_);
  ASSERT_EQ(h.run(write_type_tests_tables), 0) << h.log();
  const qt::DocTable& t = h.table();
  auto c = column_index(t);
  // The Wald chi-square is NumDF times F, twice F for the three levels of A. The two p-values
  // differ because F also takes the finite denominator DF into account.
  expect_close(number_of(t.rows[0][c["ChiSq"]]), r["a_chisq"].get<double>(), kStatistic, "Wald chi-square");
  expect_close(number_of(t.rows[0][c["ProbChiSq"]]), r["a_p_chisq"].get<double>(), kProbability, "its p-value");
  expect_close(number_of(t.rows[0][c["FValue"]]), r["a_f"].get<double>(), kStatistic, "F");
  expect_close(number_of(t.rows[0][c["ProbF"]]), r["a_p_f"].get<double>(), kProbability, "p of F at the DF");
}


TEST(CoefTable, RandomPartFollowsTheFixedRowsAndSmallCoefficientsShowAsZero) {
  ReportHarness h;
  RandomStatement statement;
  GroupTerm term;
  auto fit = random_fit(h.state_, &statement, &term);
  // One row over p + q = 8 columns: below ZETA (1e-8) shows as 0, above it unchanged.
  std::vector<double> row = {1, 5e-9, -2e-8, 0, 0.25, -0.25, 3e-9, 1};
  LMatrix l{nullptr, 1, row.data()};
  const char title[] = "Coefficients";
  // Wraps the writer in the form that run expects: a function of the state that returns a status,
  // here 0. The 12 is the length of the title without its null.
  const auto write = [&](ProcState* st) {
    write_coef_table(st->options, st->work, title, 12, &l, 1, 1);
    return 0;
  };
  ASSERT_EQ(h.run(write), 0) << h.log();
  const qt::DocTable& t = h.table();
  EXPECT_EQ(t.title, "Coefficients");
  auto c = column_index(t);
  EXPECT_FALSE(c.count("Subject") || c.count("Group")) << "no RANDOM statement has SUBJECT= or GROUP=";
  ASSERT_EQ(t.rows.size(), 8u);
  // The threshold applies to the absolute value: 5e-9 and 3e-9 become 0, while -2e-8 stays
  // although it is negative. Values that are kept must pass through exactly, hence the comparison
  // without a tolerance.
  const double shown[] = {1, 0, -2e-8, 0, 0.25, -0.25, 0, 1};
  const char* effects[] = {"Intercept", "A", "A", "A", "S", "S", "S", "S"};
  for (std::size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(number_of(t.rows[j][c["Row1"]]), shown[j]) << j;
    EXPECT_EQ(trimmed(text_of(t.rows[j][c["Effect"]])), effects[j]) << j;
    EXPECT_EQ(number_of(t.rows[j][c["LMatrix"]]), 1.0);
  }
  // Row 6 follows the four fixed rows as the third level of S, so the table shows the level value
  // 3.
  EXPECT_EQ(number_of(t.rows[6][c["S"]]), 3.0);
}


TEST(SolutionRTable, StatementWithoutClAfterOneWithClShowsMissingLimits) {
  // Two RANDOM statements over the same factor: the second repeats the first's block of
  // [b; u] and of the inverse, has SOLUTION but no CL.
  ReportHarness h;
  const auto& r = solution_references()["random"];
  std::vector<double> g = numbers(r["ginverse"]), wide(12 * 12, 0.0), b = numbers(r["solution"]);
  // The original 8 by 8 inverse goes to the upper left corner, row by row, because the row length
  // grows from 8 to 12.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) wide[i * 12 + j] = g[i * 8 + j];
  // The S block, rows and columns 4 to 7, is repeated at 8 to 11, so g(4, 4) also lands at (8, 8).
  // The second statement then has the same standard errors as the first. The blocks that link the
  // copy to the rest stay 0.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) wide[(8 + i) * 12 + 8 + j] = g[(4 + i) * 8 + 4 + j];
  // The bound is fixed at 8, so the values added here are not read again and b ends with 12
  // entries.
  for (int i = 4; i < 8; ++i) b.push_back(b[i]);
  FitFixture fit(false, wide, 12, b);
  fit.attach(h.state_, 4, 8, r["ddf"].get<double>());
  h.state_.work.designs.random = &fit.design.random;
  RandomStatement statements[2]{};
  GroupTerm terms[2]{};
  for (auto& s : statements) {
    s.effect_count = 1;
    s.solution = 1;
  }
  for (auto& t : terms) {
    t.subject_count = t.group_count = 1;
    t.column_count = 4;
  }
  h.state_.work.random_terms = terms;
  // Just the first statement gets CL and an alpha. The common random_cl set further down still
  // makes the limit columns appear, so the rows of the second statement need something to show in
  // them.
  statements[0].cl = 1;
  statements[0].alpha = 0.1;
  h.state_.options.random_statements = statements;
  h.state_.options.random_statement_count = 2;
  h.state_.options.random_cl = 1;
  h.state_.options.ddfm = Ddfm::kResidual;
  fit.print.random_solution = 1;
  ASSERT_EQ(h.run(write_random_solution_table), 0) << h.log();
  const qt::DocTable& t = h.table();
  auto c = column_index(t);
  ASSERT_EQ(t.rows.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& row = t.rows[i];
    // Rows 4 to 7 repeat the four levels, so i % 4 finds the reference: row 6 is compared with
    // level 3.
    expect_close(number_of(row[c["Estimate"]]), r["u"][i % 4].get<double>(), kEstimate, "prediction");
    expect_close(number_of(row[c["Probt"]]), r["p_u"][i % 4].get<double>(), kProbability, "p-value");
    if (i < 4) {
      expect_close(number_of(row[c["Lower"]]), r["lower_u"][i].get<double>(), kStatistic, "limit of the CL statement");
      continue;
    }
    for (const char* cell : {"Alpha", "Lower", "Upper"})
      EXPECT_EQ(bits_of(row[c[cell]]), kDotBits) << cell << " in row " << i;
  }
}

TEST(Tests3Table, NoTableWhenNoStatementNamesAModelEffect) {
  ReportHarness h;
  auto fit = twoway_fit(h.state_);
  fit->build_basis(h.state_, numbers(solution_references()["twoway"]["xtx"]), 12);
  // A statement whose effects matched nothing has an effect count of 0. CHISQ is set to show that
  // an option alone does not bring about a table.
  fit->add_test({}, true, missing_value(), false);
  fit->attach_tests(h.state_);
  ASSERT_EQ(h.run(write_type_tests_tables), 0) << h.log();
  // The run must still return 0: a statement with nothing to test is no error and leaves the
  // document empty.
  EXPECT_TRUE(h.items().empty());
}

}  // namespace
}  // namespace report_test

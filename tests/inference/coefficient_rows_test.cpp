// ESTIMATE and CONTRAST rows of small designs: where the given coefficients go, how effects
// that contain a given effect are filled in (and which are not), the random part that is
// never filled in, its spread over subjects, and the typed values that name a control level.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../foundation/host_fixture.h"
#include "design_fixture.h"
#include "inference/coefficient_rows.h"
#include "inference/typed_level_values.h"
#include "parse/statements/statement_records.h"
#include "state/proc_state.h"

namespace {

using inference_test::EffectEntry;
using inference_test::TestDesign;
using Rows = std::vector<std::vector<double>>;

std::function<void()> g_body;
int run_body() {
  g_body();
  return 0;
}

class CoefficientRows : public HostFixture {
 protected:
  // Runs `body` inside a host step (so that messages are issued and recorded).
  void in_step(std::function<void()> body) {
    g_body = std::move(body);
    const StepResult result = run_step(run_body);
    EXPECT_EQ(result.status, 0);
  }
};

// One ESTIMATE-like request: per effect term its effect index and coefficients, per row its count
// of terms.
struct RowLayout {
  std::vector<std::int32_t> effects;
  std::vector<std::vector<double>> coefficients;
  std::vector<std::int32_t> terms_per_row;
};

Rows build(const TestDesign& d, const RowLayout& layout, bool fill_in, bool* ok = nullptr) {
  LRowRequest request;
  request.design = &d.design;
  request.term_count = static_cast<std::int32_t>(layout.effects.size());
  request.effect_indexes = layout.effects;
  std::vector<std::int32_t> ends, row_ends;
  std::vector<double> values;
  for (const auto& c : layout.coefficients) {
    values.insert(values.end(), c.begin(), c.end());
    ends.push_back(static_cast<std::int32_t>(values.size()));
  }
  std::int32_t total = 0;
  for (std::int32_t n : layout.terms_per_row) row_ends.push_back(total += n);
  request.coefficient_ends = ends.data();
  request.coefficient_end_count = static_cast<std::int32_t>(ends.size());
  request.coefficients = values.data();
  request.rows = static_cast<std::int32_t>(row_ends.size());
  request.row_ends = row_ends.data();
  request.fill_in = fill_in;
  std::vector<double> flat;
  const bool built = build_estimate_contrast_rows(request, &flat);
  if (ok != nullptr) *ok = built;
  const int p = d.design.column_total;
  Rows out;
  for (int r = 0; built && r < request.rows; ++r) out.emplace_back(flat.begin() + r * p, flat.begin() + (r + 1) * p);
  return out;
}

void expect_rows(const Rows& got, const Rows& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r)
    for (std::size_t j = 0; j < want[r].size(); ++j) EXPECT_NEAR(got[r][j], want[r][j], 1e-15) << "row " << r << " column " << j;
}

const double h = 0.5, t = 1.0 / 3;

// Class variables 0 a, 1 b, 2 c; continuous 0 x.
struct FillInCase {
  const char* name;
  std::vector<EffectEntry> effects;
  std::vector<std::vector<std::vector<std::int32_t>>> combinations;
  RowLayout row;
  bool fill_in;
  Rows want;
};

void PrintTo(const FillInCase& c, std::ostream* os) { *os << c.name; }

class FillIn : public ::testing::TestWithParam<FillInCase> {};

TEST_P(FillIn, SpreadsGivenCoefficientsOverTheEffectsThatContainThem) {
  const FillInCase& c = GetParam();
  TestDesign d(c.effects);
  for (std::size_t i = 0; i < c.combinations.size(); ++i)
    if (!c.combinations[i].empty()) d.combinations(static_cast<int>(i), c.combinations[i]);
  expect_rows(build(d, c.row, c.fill_in), c.want);
}

const std::vector<EffectEntry> kOneWay = {{"Intercept", {}, {}, 1}, {"a", {0}, {}, 3}};
const std::vector<EffectEntry> kTwoWay = {
    {"Intercept", {}, {}, 1}, {"a", {0}, {}, 2}, {"b", {1}, {}, 2}, {"a*b", {0, 1}, {}, 3}};
const std::vector<std::vector<std::vector<std::int32_t>>> kTwoWayCells = {
    {}, {{0}, {1}}, {{0}, {1}}, {{0, 0}, {0, 1}, {1, 0}}};
const std::vector<EffectEntry> kThreeWay = {{"Intercept", {}, {}, 1}, {"a", {0}, {}, 2},
                                           {"a*b", {0, 1}, {}, 4}, {"a*b*c", {0, 1, 2}, {}, 8}};
const std::vector<std::vector<std::vector<std::int32_t>>> kThreeWayCells = {
    {},
    {{0}, {1}},
    {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}};
const std::vector<EffectEntry> kCovariate = {
    {"Intercept", {}, {}, 1}, {"x", {}, {0}, 1}, {"a", {0}, {}, 2}, {"x*a", {0}, {0}, 2}};
const std::vector<std::vector<std::vector<std::int32_t>>> kCovariateCells = {{}, {}, {{0}, {1}}, {{0}, {1}}};

const FillInCase kFillInCases[] = {
    {"intercept_over_a", kOneWay, {{}, {{0}, {1}, {2}}}, {{0}, {{1}}, {1}}, true, {{1, t, t, t}}},
    // a*b has cells a1b1 a1b2 a2b1: a1 spreads over two cells, a2 over one; b stays 0.
    {"a_by_b_from_a", kTwoWay, kTwoWayCells, {{1}, {{1, -1}}, {1}}, true, {{0, 1, -1, 0, 0, h, h, -1}}},
    // a*b is given, so it is not filled from a; a*b*c is filled from a*b, not from a.
    {"a_by_b_by_c_from_a_by_b", kThreeWay, kThreeWayCells, {{1, 2}, {{1, -1}, {1, 0, 0, -1}}, {2}}, true,
     {{0, 1, -1, 1, 0, 0, -1, h, h, 0, 0, 0, 0, -h, -h}}},
    {"x_to_x_by_a", kCovariate, kCovariateCells, {{1}, {{1}}, {1}}, true, {{0, 1, 0, 0, h, h}}},
    // The intercept fills a but neither x nor x*a.
    {"intercept_not_to_covariates", kCovariate, kCovariateCells, {{0}, {{1}}, {1}}, true, {{1, 0, h, h, 0, 0}}},
    // The random part is never filled in.
    {"random_part_not_filled", kTwoWay, kTwoWayCells, {{1}, {{1, -1}}, {1}}, false, {{0, 1, -1, 0, 0, 0, 0, 0}}},
    // Rows take their terms in turn; a row without terms stays zero.
    {"rows_in_turn", kOneWay, {{}, {{0}, {1}, {2}}}, {{1, 1}, {{1, -1}, {0, 1, -1}}, {1, 0, 1}}, true,
     {{0, 1, -1, 0}, {0, 0, 0, 0}, {0, 0, 1, -1}}},
};

INSTANTIATE_TEST_SUITE_P(Designs, FillIn, ::testing::ValuesIn(kFillInCases),
                         [](const ::testing::TestParamInfo<FillInCase>& i) { return std::string(i.param.name); });

TEST_F(CoefficientRows, ALongerListThanTheLevelsKeepsTheFirstValuesAndSaysSo) {
  TestDesign d(kOneWay);
  d.combinations(1, {{0}, {1}, {2}});
  Rows rows;
  in_step([&] { rows = build(d, {{1}, {{1, 2, 3, 4}}, {1}}, true); });
  EXPECT_TRUE(issued(172, 236));
  expect_rows(rows, {{0, 1, 2, 3}});
}

TEST_F(CoefficientRows, AnEffectOutsideTheDesignOrWithoutColumnsBuildsNoRows) {
  TestDesign d({{"Intercept", {}, {}, 1}, {"a", {0}, {}, 0}});
  bool ok = true;
  in_step([&] {
    build(d, {{1}, {{1}}, {1}}, true, &ok);
    EXPECT_FALSE(ok);
    build(d, {{5}, {{1}}, {1}}, true, &ok);
    EXPECT_FALSE(ok);
    build(d, {{-1}, {{1}}, {1}}, true, &ok);
  });
  EXPECT_FALSE(ok);
}

// The random part over a RANDOM design of one effect with three subjects: SUBJECT values
// weight each subject's block; a list shorter than the subjects leaves the last blocks 0;
// without lists the coefficients are averaged over the subjects.
TEST_F(CoefficientRows, SubjectListsWeightTheSubjectBlocks) {
  TestDesign random_design({{"Intercept", {}, {}, 1}});
  TestDesign subject_design({{"s", {0}, {}, 3}});
  RandomStatement r{};
  r.first_effect = 0;
  r.subject_effect = &subject_design.effects[0];
  GroupTerm term{};
  term.block_order = 1;
  term.subject_count = 3;
  term.group_count = 1;
  term.column_count = 3;
  ProcState state{};
  state.work.random_terms = &term;
  state.work.designs.random = &random_design.design;
  state.work.designs.subject = &subject_design.design;
  state.options.random_statements = &r;
  state.options.random_statement_count = 1;
  state.work.q = 3;

  EstimateStatement s{};
  const std::int32_t random_row_ends[] = {1};
  const double subject_values[] = {1, 2};
  const std::int32_t subject_ends[] = {2};
  s.random_row_ends = random_row_ends;
  s.random_row_count = 1;
  s.subject_values = subject_values;
  s.subject_group_ends = subject_ends;
  s.subject_group_count = 1;
  std::vector<double> row = {4};
  expand_subject_group_coefficients(state.options, state.work, s, 1, &row);
  EXPECT_EQ(row, (std::vector<double>{4, 8, 0}));

  EstimateStatement plain{};
  plain.random_row_ends = random_row_ends;
  plain.random_row_count = 1;
  row = {3};
  expand_subject_group_coefficients(state.options, state.work, plain, 1, &row);
  EXPECT_EQ(row, (std::vector<double>{1, 1, 1}));
}

// Levels of a (texts "1", "2", "3") and b ("x", "y"); a*b observed as (1,x), (2,y), (3,x).
struct TypedLevels {
  std::vector<std::vector<std::string>> texts = {{"1", "2", "3"}, {"x", "y"}};
  std::vector<std::vector<char*>> pointers;
  std::vector<ClassVariable> classes;
  TestDesign design{{{"a", {0}, {}, 3}, {"a*b", {0, 1}, {}, 3}}};

  TypedLevels() {
    for (auto& levels : texts) {
      auto& p = pointers.emplace_back();
      for (auto& text : levels) p.push_back(text.data());
    }
    for (std::size_t v = 0; v < texts.size(); ++v) {
      ClassVariable c{};
      c.level_count = static_cast<std::int32_t>(texts[v].size());
      c.level_texts = pointers[v].data();
      c.display_width = 1;
      classes.push_back(c);
    }
    design.design.classes = classes.data();
    design.design.class_count = static_cast<std::int32_t>(classes.size());
    design.combinations(0, {{0}, {1}, {2}});
    design.combinations(1, {{0, 0}, {1, 1}, {2, 0}});
  }
};

TEST(TypedControlValues, NameOneObservedLevelCombination) {
  TypedLevels t;
  const ModelEffect* a = &t.design.effects[0];
  const ModelEffect* ab = &t.design.effects[1];
  EXPECT_EQ(count_effect_values(a), 1);
  EXPECT_EQ(count_effect_values(ab), 2);
  EXPECT_EQ(match_typed_levels(a, 0, {"2"}), 1);
  EXPECT_EQ(match_typed_levels(a, 0, {"4"}), -1);
  EXPECT_EQ(match_typed_levels(ab, 0, {"2", "y"}), 1);
  EXPECT_EQ(match_typed_levels(ab, 0, {"3", "x"}), 2);
  // Each value is a level, but the combination does not occur in the data.
  EXPECT_EQ(match_typed_levels(ab, 0, {"2", "x"}), -1);
  // Case counts; too few values name nothing.
  EXPECT_EQ(match_typed_levels(ab, 0, {"1", "X"}), -1);
  EXPECT_EQ(match_typed_levels(ab, 0, {"1"}), -1);
}

}  // namespace

// Design rows of `a b a*b x x*a a(b) x*x`, with and without the Intercept, over
// fixtures/design.csv, against R's model.matrix with full indicator coding kept to the
// observed level combinations (design_rows_reference.R writes the CSV); and the column names
// and labels that the levelization builds for the same design.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "design/design_row.h"
#include "levelize/row_access.h"
#include "levelize_harness.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

// Opens a harness on a fixture, levelizes its first group and checks two products of that step:
// the design rows, computed observation by observation and compared by position with numeric CSV
// references, and the composed column names and labels. Open, next_group and levelize must succeed
// in that order before the design or the data pass is used. The reference reader drops the header
// line, and a file that can't be opened gives no rows, which then fails the row count check
// against a fixture with observations.
std::vector<std::vector<double>> read_reference(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

// Effects are laid out in this order, so it has to match the column order of the reference files.
// With the Intercept at index 0, x*a is effect 5. Without it, the effect is left out and the flag
// is set as well.
DesignPlan model_plan(bool intercept) {
  DesignPlan plan;
  plan.classes = {{"a"}, {"b"}};
  plan.continuous = {"x"};
  if (intercept) plan.effects.push_back(EffectPlan{"Intercept"});
  else plan.flags |= kDesignNoIntercept;
  plan.effects.insert(plan.effects.end(),
                      {EffectPlan{"a", {"a"}}, EffectPlan{"b", {"b"}}, EffectPlan{"a*b", {"a", "b"}},
                       EffectPlan{"x", {}, {}, {"x"}}, EffectPlan{"x*a", {"a"}, {}, {"x"}},
                       EffectPlan{"a(b)", {"a"}, {"b"}}, EffectPlan{"x*x", {}, {}, {"x", "x"}}});
  plan.responses = {"y"};
  return plan;
}

// Needs a harness that is already levelized. The begin closure starts the pass, and each
// observation has to go through levelize_row before compute_design_row, which is handed only the
// context and not the levels.
std::vector<std::vector<double>> design_rows(LevelizeHarness& h) {
  LevelizationContext& c = h.context();
  std::vector<std::vector<double>> rows;
  double y = 0;
  c.begin_closure.routine(&c);
  while (c.next_row_closure.routine(&c) != 0) {
    // Any bit of 0x27 in the result fails the test, but as an EXPECT it lets the pass go on, so
    // the row is still collected and the row indexes keep matching the reference.
    EXPECT_EQ(levelize_row(&c, &y, nullptr, nullptr) & 0x27, 0);
    // The fill makes a column that compute_design_row leaves unwritten show up as -7 instead of
    // passing for a correct 0.
    std::vector<double> row(static_cast<std::size_t>(h.design().column_total), -7.0);
    compute_design_row(&c, nullptr, nullptr, row.data());
    rows.push_back(row);
  }
  return rows;
}

struct RowCase {
  const char* what;
  bool intercept;
  const char* reference;
};

class DesignRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(DesignRows, MatchIndicatorModelMatrix) {
  const RowCase& k = GetParam();
  LevelizeHarness h;
  ASSERT_TRUE(h.open("design", {}, model_plan(k.intercept)));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  const auto expected = read_reference(k.reference);
  const auto got = design_rows(h);
  // Both size checks are ASSERTs because the loops run to the bounds of got and index expected
  // with them.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), expected[i].size()) << "row " << i;
    for (std::size_t j = 0; j < got[i].size(); ++j) EXPECT_DOUBLE_EQ(got[i][j], expected[i][j]) << "row " << i << " column " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DesignRows,
                         ::testing::Values(RowCase{"intercept", true, "design_rows.csv"},
                                           RowCase{"noint", false, "design_rows_noint.csv"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(DesignRows, OneEffectWritesOnlyItsColumns) {
  LevelizeHarness h;
  ASSERT_TRUE(h.open("design", {}, model_plan(true)));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  LevelizationContext& c = h.context();
  double y = 0;
  c.begin_closure.routine(&c);
  ASSERT_NE(c.next_row_closure.routine(&c), 0);
  levelize_row(&c, &y, nullptr, nullptr);
  std::vector<double> row(static_cast<std::size_t>(h.design().column_total), -7.0);
  compute_effect_design_row(&c, 5, row.data());  // x*a: columns 14..16, row a = p, x = 0.5
  for (std::size_t j = 0; j < row.size(); ++j) {
    // For a = p and x = 0.5 the effect writes 0.5, 0, 0 to columns 14 to 16. The zeros must really
    // be written, and the other columns must keep their -7.
    const double want = j == 14 ? 0.5 : (j == 15 || j == 16 ? 0.0 : -7.0);
    EXPECT_EQ(row[j], want) << j;
  }
}

// Names and labels run parallel, one entry per design column, so labels must be as long as names.
struct NameCase {
  const char* validvarname;
  std::vector<std::string> names;
  std::vector<std::string> labels;
};

class ColumnNames : public ::testing::TestWithParam<NameCase> {};

// Levels of a: -1.5, 2E+3, abc; of b: E-1 (never converted).
TEST_P(ColumnNames, ComposeLevelTexts) {
  const NameCase& k = GetParam();
  LevelizeHarness h;
  std::string error;
  // Set before the harness opens, so that the names are composed under this setting.
  ASSERT_TRUE(host_set_option(h.runtime(), "VALIDVARNAME", k.validvarname, &error)) << error;
  DesignPlan plan;
  plan.classes = {{"a"}, {"b"}};
  plan.continuous = {"x", "z"};
  // The columns add up as 1 + 3 + 1 + 1 + 3 + 3 + 1 = 13, since a has three levels and b one. The
  // second x is there to force a duplicate name.
  plan.effects = {EffectPlan{"Intercept"}, EffectPlan{"a", {"a"}}, EffectPlan{"x", {}, {}, {"x"}},
                  EffectPlan{"x*z", {}, {}, {"x", "z"}}, EffectPlan{"x*a", {"a"}, {}, {"x"}},
                  EffectPlan{"b(a)", {"b"}, {"a"}}, EffectPlan{"x", {}, {}, {"x"}}};
  plan.responses = {"y"};
  plan.flags = kDesignNoStandardizing;
  ASSERT_TRUE(h.open("names", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  const DesignDescription& d = h.design();
  ASSERT_EQ(d.column_total, static_cast<std::int32_t>(k.names.size()));
  for (std::int32_t j = 0; j < d.column_total; ++j) {
    EXPECT_EQ(std::string(d.column_names[j]), k.names[j]) << j;
    EXPECT_EQ(std::string(d.column_labels[j]), k.labels[j]) << j;
  }
  EXPECT_NE(d.flags2 & kDesignNamesAltered, 0);  // the repeated x is numbered
}

// Shared by both settings, because labels keep the level texts unconverted. A column of x alone
// has an empty label, and in x*a the CLASS part comes before x although the effect is named the
// other way round.
const std::vector<std::string> kLabels = {
    "Intercept", "a -1.5", "a 2E+3", "a abc", "", "x * z", "a -1.5 * x", "a 2E+3 * x", "a abc * x",
    "b E-1 * a -1.5", "b E-1 * a 2E+3", "b E-1 * a abc", ""};

INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnNames,
    ::testing::Values(
        NameCase{"ANY",
                 {"Intercept", "a-1.5", "a2E+3", "aabc", "x", "xz", "a-1.5x", "a2E+3x", "aabcx", "bE-1a-1.5",
                  "bE-1a2E+3", "bE-1aabc", "x2"},
                 kLabels},
        NameCase{"STANDARD",
                 {"Intercept", "aN1D5", "a2EP3", "aabc", "x", "xz", "aN1D5x", "a2EP3x", "aabcx", "bE-1aN1D5",
                  "bE-1a2EP3", "bE-1aabc", "x2"},
                 kLabels}),
    [](const auto& info) { return std::string(info.param.validvarname); });

}  // namespace

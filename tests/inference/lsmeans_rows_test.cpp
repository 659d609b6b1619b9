// LS-means coefficient rows of small designs whose balanced averages are known by hand: a
// one-way model, an unbalanced a*b with an empty cell, b nested in d, a covariate x with x*a,
// and a model without an intercept. Also the order and rows of LS-means differences.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "design_fixture.h"
#include "inference/lsmeans_coefficients.h"
#include "inference/lsmeans_differences.h"

namespace {

using inference_test::EffectEntry;
using inference_test::TestDesign;
using Rows = std::vector<std::vector<double>>;

Rows lsmeans_rows(TestDesign& d, int effect, bool noint, const std::vector<double>& averages) {
  std::vector<double> flat;
  const int rows = build_balanced_lsmeans_rows(d.design, effect, noint, averages.data(), &flat);
  const int p = d.design.column_total;
  Rows out;
  for (int r = 0; r < rows; ++r) out.emplace_back(flat.begin() + r * p, flat.begin() + (r + 1) * p);
  return out;
}

void expect_rows(const Rows& got, const Rows& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (std::size_t j = 0; j < want[r].size(); ++j) EXPECT_NEAR(got[r][j], want[r][j], 1e-15) << "row " << r << " column " << j;
  }
}

// Class variables: 0 a, 1 b, 2 d; continuous: 0 x.
struct LsmeansCase {
  const char* name;
  std::vector<EffectEntry> effects;
  std::vector<std::vector<std::vector<std::int32_t>>> combinations;  // per effect (empty: none)
  std::vector<int> nested;                                           // nested CLASS variables per effect
  bool noint;
  std::vector<double> averages;
  int effect;
  Rows want;
};

void PrintTo(const LsmeansCase& c, std::ostream* os) { *os << c.name; }

class LsmeansRows : public ::testing::TestWithParam<LsmeansCase> {};

TEST_P(LsmeansRows, AverageTheDesignInABalancedWay) {
  const LsmeansCase& c = GetParam();
  TestDesign d(c.effects, c.noint);
  for (std::size_t i = 0; i < c.combinations.size(); ++i)
    if (!c.combinations[i].empty()) d.combinations(static_cast<int>(i), c.combinations[i], c.nested.empty() ? 0 : c.nested[i]);
  expect_rows(lsmeans_rows(d, c.effect, c.noint, c.averages), c.want);
}

const double h = 0.5, t = 1.0 / 3, q = 0.25, s = 1.0 / 6;

const LsmeansCase kCases[] = {
    {"one_way",
     {{"Intercept", {}, {}, 1}, {"a", {0}, {}, 3}},
     {{}, {{0}, {1}, {2}}},
     {},
     false,
     {1, 1},
     1,
     {{1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}}},
    // Cells a1b1, a1b2, a2b1 observed; a2b2 empty.
    {"unbalanced_a_by_b_levels_of_a",
     {{"Intercept", {}, {}, 1}, {"a", {0}, {}, 2}, {"b", {1}, {}, 2}, {"a*b", {0, 1}, {}, 3}},
     {{}, {{0}, {1}}, {{0}, {1}}, {{0, 0}, {0, 1}, {1, 0}}},
     {},
     false,
     {1, 1, 1, 1},
     1,
     {{1, 1, 0, h, h, h, h, 0}, {1, 0, 1, h, h, 0, 0, 1}}},
    {"unbalanced_a_by_b_levels_of_b",
     {{"Intercept", {}, {}, 1}, {"a", {0}, {}, 2}, {"b", {1}, {}, 2}, {"a*b", {0, 1}, {}, 3}},
     {{}, {{0}, {1}}, {{0}, {1}}, {{0, 0}, {0, 1}, {1, 0}}},
     {},
     false,
     {1, 1, 1, 1},
     2,
     {{1, h, h, 1, 0, h, 0, h}, {1, h, h, 0, 1, 0, 1, 0}}},
    // b(d): d1 holds b1 b2, d2 holds b1 b2 b3; LS-means of a, unrelated to both.
    {"nested_b_within_d",
     {{"Intercept", {}, {}, 1}, {"a", {0}, {}, 2}, {"d", {2}, {}, 2}, {"b(d)", {1, 2}, {}, 5}},
     {{}, {{0}, {1}}, {{0}, {1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1}}},
     {0, 0, 0, 1},
     false,
     {1, 1, 1, 1},
     1,
     {{1, 1, 0, h, h, q, q, s, s, s}, {1, 0, 1, h, h, q, q, s, s, s}}},
    {"nested_b_within_d_levels_of_d",
     {{"Intercept", {}, {}, 1}, {"d", {2}, {}, 2}, {"b(d)", {1, 2}, {}, 5}},
     {{}, {{0}, {1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1}}},
     {0, 0, 1},
     false,
     {1, 1, 1},
     1,
     {{1, 1, 0, h, h, 0, 0, 0}, {1, 0, 1, 0, 0, t, t, t}}},
    // x at its mean 2.5, x*a at the mean of x in its level of a.
    {"covariate_and_its_interaction",
     {{"Intercept", {}, {}, 1}, {"x", {}, {0}, 1}, {"a", {0}, {}, 2}, {"x*a", {0}, {0}, 2}},
     {{}, {}, {{0}, {1}}, {{0}, {1}}},
     {},
     false,
     {1, 2.5, 1, 2.5},
     2,
     {{1, 2.5, 1, 0, 2.5, 0}, {1, 2.5, 0, 1, 0, 2.5}}},
    // NOINT: nothing preset; the first effect is averaged like the others.
    {"no_intercept",
     {{"a", {0}, {}, 2}, {"b", {1}, {}, 2}},
     {{{0}, {1}}, {{0}, {1}}},
     {},
     true,
     {1, 1},
     1,
     {{h, h, 1, 0}, {h, h, 0, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Designs, LsmeansRows, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LsmeansCase>& i) { return std::string(i.param.name); });

TEST(LsmeansDifferences, ComeInTheTableOrderOfEachKind) {
  using D = LsmeansDifference;
  auto pairs = [](const std::vector<D>& v) {
    std::vector<std::pair<int, int>> out;
    for (const D& d : v) out.emplace_back(d.first, d.second);
    return out;
  };
  using P = std::vector<std::pair<int, int>>;
  EXPECT_EQ(pairs(list_lsmeans_differences(DiffKind::kAll, 4, 0)), (P{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(pairs(list_lsmeans_differences(DiffKind::kControl, 3, 1)), (P{{0, 1}, {2, 1}}));
  EXPECT_EQ(pairs(list_lsmeans_differences(DiffKind::kControlUpper, 3, 0)), (P{{1, 0}, {2, 0}}));
  EXPECT_EQ(pairs(list_lsmeans_differences(DiffKind::kControlLower, 3, 1)), (P{{1, 0}, {1, 2}}));
  EXPECT_EQ(pairs(list_lsmeans_differences(DiffKind::kAnom, 3, 0)), (P{{0, -1}, {1, -1}, {2, -1}}));
  EXPECT_TRUE(list_lsmeans_differences(DiffKind::kAll, 1, 0).empty());
  EXPECT_EQ(count_lsmeans_differences(DiffKind::kAnom, 1), 1);

  const std::vector<double> rows = {1, 2, 10, 20, 100, 200};
  const std::vector<double> average = {5, 5};
  std::vector<double> out(2);
  form_difference_row(rows.data(), 2, 2, {2, 0}, nullptr, out.data());
  EXPECT_EQ(out, (std::vector<double>{99, 198}));
  form_difference_row(rows.data(), 2, 2, {1, kAnomAverage}, average.data(), out.data());
  EXPECT_EQ(out, (std::vector<double>{5, 15}));
}

}  // namespace

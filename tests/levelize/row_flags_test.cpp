// Row indexing over flags.csv, whose `expect` column holds each row's exclusion flags as
// worked out from the flag rules (weight 0x01, placement 0x02, response 0x04, unknown level
// 0x08, missing continuous 0x10, missing product or unobserved combination 0x20).
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "levelize/row_access.h"
#include "reference_file.h"
#include "levelize_harness.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

struct FixtureRow {
  std::string what;
  int expect;
};

std::vector<FixtureRow> read_expectations() {
  std::vector<FixtureRow> rows;
  std::ifstream in = qor::testing::open_reference("tests/levelize/fixtures/flags.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::string what = line.substr(0, line.find(','));
    rows.push_back({what, std::stoi(line.substr(line.rfind(',') + 1))});
  }
  qor::testing::require_rows(rows.size(), 12, "flags.csv");
  return rows;
}

DesignPlan flags_design() {
  DesignPlan plan;
  plan.classes = {{"a"}, {"b"}};
  plan.continuous = {"x"};
  plan.effects = {EffectPlan{"Intercept"}, EffectPlan{"a", {"a"}}, EffectPlan{"a*b", {"a", "b"}},
                  EffectPlan{"x", {}, {}, {"x"}}};
  plan.responses = {"y"};
  plan.weight = "w";
  return plan;
}

// Flags of every row of the group, in data order.
std::vector<int> index_rows(LevelizeHarness& h) {
  LevelizationContext& c = h.context();
  std::vector<int> flags;
  double y = 0;
  double w = 0;
  c.begin_closure.routine(&c);
  while (c.next_row_closure.routine(&c) != 0) flags.push_back(levelize_row(&c, &y, &w, nullptr));
  return flags;
}

TEST(RowFlags, EveryFixtureRowGetsItsFlags) {
  const auto rows = read_expectations();
  // Reading by read request delivers the same observations as the data set's reader.
  for (const std::uint8_t form : {std::uint8_t{0}, kDesignRequestReading}) {
    SCOPED_TRACE(form != 0 ? "request form" : "reader form");
    DesignPlan plan = flags_design();
    plan.flags |= form;
    LevelizeHarness h;
    ASSERT_TRUE(h.open("flags", {}, plan));
    ASSERT_TRUE(h.next_group());
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
    // Twice: a second pass starts again at the first observation.
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<int> flags = index_rows(h);
      ASSERT_EQ(flags.size(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(flags[i], rows[i].expect) << rows[i].what;
    }
  }
}

TEST(RowFlags, SingleNumericVariables) {
  // extra_b missing cannot be placed (0x02); extra_a and extra_c count as a missing response.
  struct Case {
    const char* what;
    std::string DesignPlan::*slot;
    int expect;
  };
  const Case cases[] = {
      {"extra_a", &DesignPlan::extra_a, 0x04},
      {"extra_b", &DesignPlan::extra_b, 0x02},
      {"extra_c", &DesignPlan::extra_c, 0x04},
  };
  const auto rows = read_expectations();
  for (const Case& c : cases) {
    DesignPlan plan = flags_design();
    plan.*c.slot = "e";
    LevelizeHarness h;
    ASSERT_TRUE(h.open("flags", {}, plan)) << c.what;
    ASSERT_TRUE(h.next_group());
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << c.what;
    const std::vector<int> flags = index_rows(h);
    ASSERT_EQ(flags.size(), rows.size());
    EXPECT_EQ(rows.back().what, "extra value missing");
    EXPECT_EQ(flags.back(), c.expect) << c.what;
    EXPECT_EQ(flags.front(), 0) << c.what;
  }
}

TEST(RowFlags, ResponseThatIsAClassVariable) {
  // Row "continuous value missing" has y = 9, never collected: an unknown response level is a
  // missing response (0x04), not an unplaced row (0x0A).
  DesignPlan plan;
  plan.classes = {{"a"}, {"y"}};
  plan.continuous = {"x"};
  plan.effects = {EffectPlan{"a", {"a"}}};
  plan.responses = {"y"};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("flags", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  const auto rows = read_expectations();
  const std::vector<int> flags = index_rows(h);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].what == "continuous value missing") {
      EXPECT_EQ(flags[i], 0x04 | 0x12);
    }
    if (rows[i].what == "complete row") {
      EXPECT_EQ(flags[i], 0);
    }
  }
}

TEST(RowFlags, FrequencyCell) {
  // frequency.csv: f = 2.7, 0.5, -1, missing, 1.
  DesignPlan plan;
  plan.classes = {{"a"}};
  plan.effects = {EffectPlan{"a", {"a"}}};
  plan.frequency = "f";
  LevelizeHarness h;
  ASSERT_TRUE(h.open("frequency", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  LevelizationContext& c = h.context();
  std::vector<int> flags;
  double f = 0;
  c.begin_closure.routine(&c);
  while (c.next_row_closure.routine(&c) != 0) flags.push_back(levelize_row(&c, nullptr, nullptr, &f) & 0x01);
  EXPECT_EQ(flags, (std::vector<int>{0, 0, 1, 1, 0}));
}

TEST(RowFlags, CombinationSearch) {
  // Tables of rows (crossed then nested), sorted nested part first.
  struct Case {
    const char* what;
    std::vector<std::int32_t> crossed;  // design positions
    std::vector<std::int32_t> nested;
    std::vector<std::int32_t> table;
    std::vector<std::int32_t> levels;  // row_levels of the observation
    std::int32_t expected;
  };
  const Case cases[] = {
      {"one row, match", {0}, {}, {3}, {3}, 0},
      {"one row, no match gives the row count", {0}, {}, {3}, {4}, 1},
      {"last row first", {0}, {}, {0, 1, 2, 5, 7, 9, 11, 12}, {12}, 7},
      {"first row", {0}, {}, {0, 1, 2, 5, 7, 9, 11, 12}, {0}, 0},
      {"bisection", {0}, {}, {0, 1, 2, 5, 7, 9, 11, 12}, {9}, 5},
      {"between rows", {0}, {}, {0, 1, 2, 5, 7, 9, 11, 12}, {6}, 8},
      {"unknown level", {0}, {}, {0, 1, 2}, {-1}, 3},
      // B crossed (position 1), A nested (position 0): rows [B, A] sorted by A then B.
      {"nested part decides first", {1}, {0}, {0, 0, 2, 0, 0, 1}, {1, 0}, 2},
      {"crossed part within the nested level", {1}, {0}, {0, 0, 2, 0, 0, 1}, {0, 2}, 1},
      {"unobserved pair", {1}, {0}, {0, 0, 2, 0, 0, 1}, {1, 2}, 3},
  };
  for (const Case& c : cases) {
    ModelEffect e{};
    std::vector<std::int32_t> crossed = c.crossed;
    std::vector<std::int32_t> nested = c.nested;
    e.crossed_count = static_cast<std::int32_t>(crossed.size());
    e.crossed = crossed.data();
    e.nested_count = static_cast<std::int32_t>(nested.size());
    e.nested = nested.data();
    e.class_count = e.crossed_count + e.nested_count;
    std::vector<std::int32_t> table = c.table;
    e.combination_table = table.data();
    e.combination_count = static_cast<std::int32_t>(table.size()) / e.class_count;
    EXPECT_EQ(find_combination_index(e, c.levels.data()), c.expected) << c.what;
  }
}

// Large tables: every observed pair is found at the row it was written to and an unobserved
// pair gives the row count, also after the same memory is refilled with another table of
// the same size (as when a later BY group's table lands where an earlier one was).
TEST(CombinationIndex, LargeTablesFindEveryRow) {
  std::vector<std::int32_t> crossed = {1};
  std::vector<std::int32_t> nested = {0};
  ModelEffect e{};
  e.crossed_count = 1;
  e.crossed = crossed.data();
  e.nested_count = 1;
  e.nested = nested.data();
  e.class_count = 2;
  constexpr std::int32_t kOuter = 40;
  constexpr std::int32_t kInner = 12;
  std::vector<std::int32_t> table;
  for (const std::int32_t shift : {0, 1}) {
    // Rows [B, A], sorted by A then B; B skips (A + b + shift) % 3 == 0.
    std::vector<std::array<std::int32_t, 2>> rows;
    for (std::int32_t a = 0; a < kOuter; ++a) {
      for (std::int32_t b = 0; b < kInner; ++b) {
        if ((a + b + shift) % 3 != 0) rows.push_back({b, a});
      }
    }
    if (table.empty()) table.resize(2 * rows.size());
    ASSERT_EQ(table.size(), 2 * rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      table[2 * r] = rows[r][0];
      table[2 * r + 1] = rows[r][1];
    }
    e.combination_table = table.data();
    e.combination_count = static_cast<std::int32_t>(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::int32_t levels[2] = {rows[r][1], rows[r][0]};  // row_levels: A at 0, B at 1
      ASSERT_EQ(find_combination_index(e, levels), static_cast<std::int32_t>(r)) << shift << " row " << r;
    }
    const std::int32_t unobserved[2] = {0, shift == 0 ? 0 : 2};
    EXPECT_EQ(find_combination_index(e, unobserved), e.combination_count) << shift;
    const std::int32_t unknown[2] = {kOuter, 0};
    EXPECT_EQ(find_combination_index(e, unknown), e.combination_count) << shift;
  }
}

}  // namespace

// Row indexing with constructed pieces: MULTIMEMBER members without levels (NOEFFECT gives a
// zero row, 0x08 | 0x40), missing member weights, STDIZE weight totals, and LAG lag sources
// from a hand-made grouping. Expected flags are in multimember.csv, one column per setting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "design/unknown_level_rule.h"
#include "levelize/row_access.h"
#include "reference_file.h"
#include "levelize_harness.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

// The header and the rows of a fixture of tests/levelize/fixtures.
std::vector<std::vector<std::string>> read_csv(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in = qor::testing::open_reference("tests/levelize/fixtures/" + name);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

TEST(ConstructedRows, MultimemberPieces) {
  struct Case {
    const char* what;
    int column;  // column of multimember.csv with the expected flags
    std::uint8_t noeffect;
    std::uint8_t stdize;
  };
  const Case cases[] = {
      {"NOEFFECT", 6, 1, 0},
      {"plain", 7, 0, 0},
      {"STDIZE with NOEFFECT", 8, 1, 1},
  };
  const auto table = read_csv("multimember.csv");
  ASSERT_EQ(table.size(), 6u);
  for (const Case& c : cases) {
    DesignPlan plan;
    plan.classes = {{"a"}, {"m1"}, {"m2"}};
    plan.continuous = {"w1", "w2"};
    plan.effects = {EffectPlan{"a", {"a"}}, EffectPlan{"MM"}};
    LevelizeHarness h;
    ASSERT_TRUE(h.open("multimember", {}, plan)) << c.what;
    DesignDescription& d = h.design();
    std::int32_t members[] = {1, 2};
    std::int32_t weights[] = {0, 1};
    ConstructedEffect piece{};
    piece.kind = kMultimember;
    piece.class_count = 2;
    piece.classes = members;
    piece.continuous_count = 2;
    piece.continuous = weights;
    std::int32_t* maps[2] = {};
    piece.member_maps = maps;
    piece.noeffect = c.noeffect;
    piece.stdize = c.stdize;
    std::int32_t piece_index = 0;
    d.piece_count = 1;
    d.pieces = &piece;
    d.effects[1].piece_count = 1;
    d.effects[1].pieces = &piece_index;
    d.flags |= kDesignNoColumnLabels;
    // m1 and m2 are members of the piece alone: a row may lack their levels.
    build_unknown_level_rule(&d, nullptr, 0);
    ASSERT_TRUE(h.next_group());
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << c.what;
    // The columns are the union of the members' levels: u of m1 and v of m2.
    EXPECT_EQ(d.effects[1].column_count, 2) << c.what;
    LevelizationContext& ctx = h.context();
    ctx.begin_closure.routine(&ctx);
    for (std::size_t r = 1; r < table.size(); ++r) {
      ASSERT_EQ(ctx.next_row_closure.routine(&ctx), 1);
      const int flags = levelize_row(&ctx, nullptr, nullptr, nullptr);
      EXPECT_EQ(flags, std::stoi(table[r][static_cast<std::size_t>(c.column)])) << c.what << ": " << table[r][0];
      EXPECT_EQ(d.effects[1].zero_row, (flags & 0x40) ? 1 : 0) << c.what << ": " << table[r][0];
    }
  }
}

TEST(ConstructedRows, LagSources) {
  // s is the WITHIN variable (levels 1, 2 -> groups 0, 1), t the PERIOD (levels 1, 2 -> 0, 1),
  // NLAG 1 and two periods per group; only group 0 has an observation one period back.
  DesignPlan plan;
  plan.classes = {{"s"}, {"t"}};
  plan.effects = {EffectPlan{"LAG"}};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("lag", {}, plan));
  DesignDescription& d = h.design();
  std::int32_t within[] = {0};
  std::int32_t table[] = {5, 0, 0, 0};
  LagSettings lag{};
  lag.nlag = 1;
  lag.within_count = 1;
  lag.within = within;
  lag.period = 1;
  lag.periods_per_group = 2;
  lag.designrole = -1;
  lag.main.table = table;
  ConstructedEffect piece{};
  piece.kind = kLag;
  piece.column_count = 1;
  piece.lag = &lag;
  std::int32_t piece_index = 0;
  d.piece_count = 1;
  d.pieces = &piece;
  d.effects[0].piece_count = 1;
  d.effects[0].pieces = &piece_index;
  d.flags |= kDesignNoColumnLabels;
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  EXPECT_EQ(d.lag_indexing, 1);  // the constructed-effect set-up built the lag table
  lag.main.table = table;        // the row levelizer is tried on a grouping of this test's own
  struct Row {
    const char* what;
    std::int32_t lag_source;
    int flags;
  };
  const Row rows[] = {
      {"first period is within NLAG", -2, 0},
      {"second period of group 0", 4, 0},
      {"second period of group 1 has no source", -1, 0x22},
      {"first period of group 1", -2, 0},
  };
  LevelizationContext& ctx = h.context();
  ctx.begin_closure.routine(&ctx);
  for (const Row& r : rows) {
    ASSERT_EQ(ctx.next_row_closure.routine(&ctx), 1);
    EXPECT_EQ(levelize_row(&ctx, nullptr, nullptr, nullptr), r.flags) << r.what;
    EXPECT_EQ(lag.lag_source, r.lag_source) << r.what;
  }
}

}  // namespace

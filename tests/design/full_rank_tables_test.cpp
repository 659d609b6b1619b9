// Full-rank level tables: which CLASS levels every full-rank column stands for. The tables are
// worked out by hand from the column rules (a crossed variable gives level count - 1 columns
// and skips its reference level under the deviation, reference and thermometer codings, its
// last level under the others; nested variables keep all levels and vary slowest; the last
// variable of each list varies fastest). Over fixtures/design.csv, the column that the design
// row fills for an observation without a reference level must be the one whose table row
// holds the observation's levels.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "design/constructed_effect.h"
#include "design/design_row.h"
#include "levelize/combination_pass.h"
#include "levelize/row_access.h"
#include "levelize_harness.h"

namespace {

using levelize_test::ClassPlan;
using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;
using Rows = std::vector<std::vector<std::int32_t>>;

struct Variable {
  std::int32_t levels, kind, ref;
};

// A design of hand-made CLASS variables and two effects; the effect under test is the
// second unless `first` (which matters only under NOINT).
class HandDesign {
 public:
  HandDesign(const std::vector<Variable>& variables, const std::vector<std::int32_t>& crossed,
             const std::vector<std::int32_t>& nested, bool noint, bool first)
      : crossed_(crossed), nested_(nested) {
    for (const Variable& v : variables) {
      ClassVariable c{};
      c.level_count = v.levels;
      c.coding_kind = v.kind;
      c.ref = v.ref;
      classes_.push_back(c);
    }
    design_.class_count = static_cast<std::int32_t>(classes_.size());
    design_.classes = classes_.data();
    design_.flags = static_cast<std::uint8_t>(kDesignFullRank | (noint ? kDesignNoIntercept : 0));
    effects_.resize(2);
    ModelEffect& m = effects_[first ? 0 : 1];
    m.crossed_count = static_cast<std::int32_t>(crossed_.size());
    m.crossed = crossed_.data();
    m.nested_count = static_cast<std::int32_t>(nested_.size());
    m.nested = nested_.data();
    m.class_count = m.crossed_count + m.nested_count;
    design_.effect_count = 2;
    design_.effects = effects_.data();
    tested_ = first ? 0 : 1;
  }

  DesignDescription& design() { return design_; }
  ModelEffect& effect() { return effects_[static_cast<std::size_t>(tested_)]; }
  std::int32_t index() const { return tested_; }

  Rows table() {
    Rows rows;
    const ModelEffect& m = effect();
    if (m.full_rank_table == nullptr) return rows;
    const std::int64_t n = full_rank_class_columns(design_, tested_);
    for (std::int64_t r = 0; r < n; ++r) {
      const std::int32_t* row = m.full_rank_table + r * m.class_count;
      rows.emplace_back(row, row + m.class_count);
    }
    return rows;
  }

 private:
  std::vector<ClassVariable> classes_;
  std::vector<std::int32_t> crossed_, nested_;
  std::vector<ModelEffect> effects_;
  DesignDescription design_{};
  std::int32_t tested_ = 1;
};

// A live host for the allocations: the group pool of a harness over any fixture.
class PoolHost {
 public:
  PoolHost() {
    DesignPlan plan;
    plan.classes = {{"a"}};
    plan.effects = {EffectPlan{"a", {"a"}}};
    ok_ = h_.open("design", {}, plan) && h_.next_group();
  }
  bool ok() const { return ok_; }
  HostAllocator* pool() { return h_.context().data_access->group_pool; }

 private:
  LevelizeHarness h_;
  bool ok_ = false;
};

struct TableCase {
  const char* what;
  std::vector<Variable> variables;
  std::vector<std::int32_t> crossed, nested;
  bool noint, first;
  Rows want;
};

void PrintTo(const TableCase& k, std::ostream* os) { *os << k.what; }

class FullRankCombinations : public ::testing::TestWithParam<TableCase> {};

TEST_P(FullRankCombinations, NameTheLevelsOfEveryColumn) {
  const TableCase& k = GetParam();
  PoolHost host;
  ASSERT_TRUE(host.ok());
  for (const bool own_work : {false, true}) {
    HandDesign d(k.variables, k.crossed, k.nested, k.noint, k.first);
    std::vector<std::int32_t> work(2 * k.variables.size() + 1, -9);
    build_full_rank_combinations(&d.design(), host.pool(), &d.effect(), own_work ? work.data() : nullptr);
    EXPECT_EQ(d.table(), k.want) << (own_work ? "caller's work buffer" : "own work buffer");
    if (k.want.empty()) {
      EXPECT_EQ(d.effect().full_rank_table, nullptr);
    }
    // One column per table row; an effect without CLASS variables keeps its one column.
    const bool without_class = k.crossed.empty() && k.nested.empty();
    EXPECT_EQ(full_rank_class_columns(d.design(), d.index()), without_class ? 1 : static_cast<std::int64_t>(k.want.size()));
  }
}

// Kinds: 0 deviation, 2 reference, 7 thermometer skip the reference level; 1 and 4 drop the last.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullRankCombinations,
    ::testing::Values(
        TableCase{"crossed_reference_last_nested_two", {{3, 0, 2}, {2, 0, 1}}, {0}, {1}, false, false,
                  {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        TableCase{"deviation_reference_first", {{3, 0, 0}}, {0}, {}, false, false, {{1}, {2}}},
        TableCase{"reference_coding_middle_reference", {{3, 2, 1}}, {0}, {}, false, false, {{0}, {2}}},
        TableCase{"thermometer_skips_its_reference", {{4, 7, 0}}, {0}, {}, false, false, {{1}, {2}, {3}}},
        TableCase{"coding_matrix_kind_drops_the_last", {{3, 1, 0}}, {0}, {}, false, false, {{0}, {1}}},
        TableCase{"powers_drop_the_last", {{3, 4, 1}}, {0}, {}, false, false, {{0}, {1}}},
        TableCase{"two_crossed_last_fastest", {{3, 0, 2}, {3, 0, 0}}, {0, 1}, {}, false, false,
                  {{0, 1}, {0, 2}, {1, 1}, {1, 2}}},
        TableCase{"nested_only_last_fastest", {{2, 0, 0}, {3, 0, 0}}, {}, {0, 1}, false, false,
                  {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
        TableCase{"noint_first_effect_keeps_all_levels_of_its_first_variable", {{3, 0, 0}, {3, 0, 2}}, {0, 1}, {},
                  true, true, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
        TableCase{"noint_later_effect_as_usual", {{3, 0, 0}}, {0}, {}, true, false, {{1}, {2}}},
        TableCase{"one_level_gives_no_column", {{1, 0, 0}, {2, 0, 0}}, {0}, {1}, false, false, {}},
        TableCase{"no_class_variable_no_table", {}, {}, {}, false, false, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(FullRankColumnTables, PiecesRepeatTheFullRankRowsFastest) {
  // A (3 levels, reference last) crossed with a piece of 2 columns, and A alone: A*P has
  // 2 x 2 columns whose rows are [piece column, level of A]; A shares its full-rank table.
  PoolHost host;
  ASSERT_TRUE(host.ok());
  ClassVariable a{};
  a.level_count = 3;
  a.ref = 2;
  ConstructedEffect piece{};
  piece.column_count = 2;
  std::int32_t crossed[] = {0};
  std::int32_t piece_list[] = {0};
  ModelEffect effects[2] = {};
  for (ModelEffect& m : effects) {
    m.crossed_count = 1;
    m.crossed = crossed;
    m.class_count = 1;
  }
  effects[0].piece_count = 1;
  effects[0].pieces = piece_list;
  DesignDescription d{};
  d.flags = kDesignFullRank;
  d.class_count = 1;
  d.classes = &a;
  d.piece_count = 1;
  d.pieces = &piece;
  d.effect_count = 2;
  d.effects = effects;
  count_design_columns(&d);
  EXPECT_EQ(effects[0].class_columns, 2);
  EXPECT_EQ(effects[0].column_count, 4);
  EXPECT_EQ(effects[1].first_column, 4);
  EXPECT_EQ(d.column_total, 6);
  build_column_level_tables(&d, host.pool());
  ASSERT_EQ(effects[0].column_row_width, 2);
  Rows got;
  for (std::int32_t j = 0; j < 4; ++j) got.emplace_back(effects[0].column_levels + 2 * j, effects[0].column_levels + 2 * j + 2);
  EXPECT_EQ(got, (Rows{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  ASSERT_NE(effects[1].full_rank_table, nullptr);
  EXPECT_EQ(effects[1].column_levels, effects[1].full_rank_table);
  EXPECT_EQ(effects[1].column_row_width, 1);
  EXPECT_EQ(effects[1].column_levels[0], 0);
  EXPECT_EQ(effects[1].column_levels[1], 1);
}

// design.csv: a in {p, q, r} with reference p, b in {1, 2, 3} with reference 3.
DesignPlan full_rank_plan() {
  DesignPlan plan;
  plan.classes = {ClassPlan{"a", 'M', 0, kRefFirst}, ClassPlan{"b", 'M', 0, kRefLast}};
  plan.effects = {EffectPlan{"Intercept"}, EffectPlan{"a", {"a"}}, EffectPlan{"a*b", {"a", "b"}},
                  EffectPlan{"b(a)", {"b"}, {"a"}}};
  plan.responses = {"y"};
  plan.flags |= kDesignFullRank;
  return plan;
}

TEST(FullRankColumnTables, LevelizationGivesEachEffectItsFullRankColumns) {
  LevelizeHarness h;
  ASSERT_TRUE(h.open("design", {}, full_rank_plan()));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  DesignDescription& d = h.design();
  // Levels as indexes: a p0 q1 r2, b 1->0 2->1 3->2.
  const Rows want[] = {{},
                       {{1}, {2}},
                       {{1, 0}, {1, 1}, {2, 0}, {2, 1}},
                       {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}};
  const std::int32_t first[] = {0, 1, 3, 7};
  ASSERT_EQ(d.column_total, 13);
  for (std::int32_t e = 1; e < 4; ++e) {
    const ModelEffect& m = d.effects[e];
    EXPECT_EQ(m.first_column, first[e]) << m.name;
    ASSERT_EQ(m.column_count, static_cast<std::int32_t>(want[e].size())) << m.name;
    ASSERT_EQ(m.column_levels, m.full_rank_table) << m.name;
    Rows got;
    for (std::int32_t j = 0; j < m.column_count; ++j) {
      got.emplace_back(m.column_levels + j * m.class_count, m.column_levels + (j + 1) * m.class_count);
    }
    EXPECT_EQ(got, want[e]) << m.name;
  }

  // Observations without a reference level: each effect's block holds one 1, in the column
  // whose table row holds the observation's levels.
  LevelizationContext& c = h.context();
  double y = 0;
  int checked = 0;
  c.begin_closure.routine(&c);
  while (c.next_row_closure.routine(&c) != 0) {
    levelize_row(&c, &y, nullptr, nullptr);
    const std::int32_t la = c.row_levels[0];
    const std::int32_t lb = c.row_levels[1];
    if (la == 0 || lb == 2) continue;
    std::vector<double> row(static_cast<std::size_t>(d.column_total), -7.0);
    compute_design_row(&c, nullptr, nullptr, row.data());
    for (std::int32_t e = 1; e < 4; ++e) {
      const ModelEffect& m = d.effects[e];
      for (std::int32_t j = 0; j < m.column_count; ++j) {
        bool same = true;
        for (std::int32_t k = 0; k < m.class_count; ++k) {
          same = same && m.column_levels[j * m.class_count + k] == c.row_levels[m.classes[k]];
        }
        EXPECT_EQ(row[static_cast<std::size_t>(m.first_column + j)], same ? 1.0 : 0.0)
            << m.name << " column " << j << " levels " << la << "," << lb;
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, 4);  // (q,1) (r,2) (r,2) (q,1)
}

}  // namespace

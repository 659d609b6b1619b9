// The per-row level store: after the level pass, every row's levels, exclusion flags and
// combination rows come out of row indexing exactly as when each value is looked up, over
// fixtures with merged formatted values, frequency and descending orders, unknown and missing
// values and BY groups; and the store serves the rows (the check is not vacuous).
#include <gtest/gtest.h>

#include <vector>

#include "levelize/row_access.h"
#include "levelize/row_level_store.h"
#include "levelize_harness.h"

namespace {

using levelize_test::ClassPlan;
using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

// One indexed row: flags, the level per CLASS variable, the combination row per effect.
struct IndexedRow {
  int flags;
  std::vector<std::int32_t> levels;
  std::vector<std::int32_t> combinations;
  bool operator==(const IndexedRow&) const = default;
};

std::vector<IndexedRow> index_rows(LevelizeHarness& h, bool with_responses) {
  LevelizationContext& c = h.context();
  const DesignDescription& d = h.design();
  std::vector<IndexedRow> rows;
  double y = 0;
  double w = 0;
  c.begin_closure.routine(&c);
  while (c.next_row_closure.routine(&c) != 0) {
    IndexedRow r;
    r.flags = with_responses ? levelize_row(&c, &y, c.weights != nullptr ? &w : nullptr, nullptr)
                             : levelize_row(&c, nullptr, nullptr, nullptr);
    r.levels.assign(c.row_levels, c.row_levels + d.class_count);
    for (std::int32_t e = 0; e < d.effect_count; ++e) r.combinations.push_back(d.row_states[e].combination_index);
    rows.push_back(r);
  }
  return rows;
}

// Indexes the group with the store, then again with it taken away; both must agree, and the
// store must have served `served` of the rows.
void expect_same_rows(LevelizeHarness& h, bool with_responses, std::int64_t served, const char* what) {
  LevelizationContext& c = h.context();
  ASSERT_NE(c.row_level_store, nullptr) << what;
  std::int64_t stored = 0;
  const DesignDescription& d = h.design();
  for (std::int64_t r = 0; r < c.row_level_store->rows(); ++r) {
    const std::int32_t* codes = c.row_level_store->row(d.classes, d.class_count, c.data_access->group_number, r);
    ASSERT_NE(codes, nullptr) << what;
    bool complete = true;
    for (std::int32_t k = 0; k < d.class_count; ++k) complete = complete && codes[k] != RowLevelStore::kLookUp;
    stored += complete;
  }
  const std::vector<IndexedRow> from_store = index_rows(h, with_responses);
  RowLevelStore* store = c.row_level_store;
  c.row_level_store = nullptr;
  const std::vector<IndexedRow> looked_up = index_rows(h, with_responses);
  c.row_level_store = store;
  ASSERT_EQ(from_store.size(), looked_up.size()) << what;
  for (std::size_t i = 0; i < looked_up.size(); ++i) {
    EXPECT_EQ(from_store[i].flags, looked_up[i].flags) << what << ", row " << i + 1;
    EXPECT_EQ(from_store[i].levels, looked_up[i].levels) << what << ", row " << i + 1;
    EXPECT_EQ(from_store[i].combinations, looked_up[i].combinations) << what << ", row " << i + 1;
  }
  EXPECT_EQ(stored, served) << what;
}

TEST(RowLevelStore, RowsIndexAsWhenLookedUp) {
  struct Case {
    const char* what;
    const char* fixture;
    DesignPlan plan;
    bool with_responses;
    std::int64_t served;  // rows the level pass used
  };
  DesignPlan flags;
  flags.classes = {{"a"}, {"b"}};
  flags.continuous = {"x"};
  flags.effects = {EffectPlan{"Intercept"}, EffectPlan{"a", {"a"}}, EffectPlan{"a*b", {"a", "b"}},
                   EffectPlan{"x", {}, {}, {"x"}}};
  flags.responses = {"y"};
  flags.weight = "w";
  DesignPlan missing_level = flags;  // a missing value of a is a level of its own
  missing_level.classes[0].missing_level = 1;
  DesignPlan rounded;  // 4.0 merges 0.7 and 0.9 into one level "1"
  rounded.classes = {ClassPlan{"r", 'F'}, ClassPlan{"k", 'M', 1}};
  rounded.effects = {EffectPlan{"r", {"r"}}, EffectPlan{"k(r)", {"k"}, {"r"}}};
  DesignPlan orders;  // internal order of a formatted number, descending texts
  orders.classes = {ClassPlan{"m", 'I'}, ClassPlan{"c", 'M', 1}, ClassPlan{"d", 'F'}};
  orders.effects = {EffectPlan{"m", {"m"}}, EffectPlan{"c*d", {"c", "d"}}};
  DesignPlan many;  // hashed tables and several hundred levels
  many.classes = {{"code"}, {"few"}};
  many.continuous = {"num"};
  many.effects = {EffectPlan{"code", {"code"}}, EffectPlan{"code*few", {"code", "few"}}, EffectPlan{"few", {"few"}}};
  const Case cases[] = {
      // Rows with a missing CLASS or continuous value were not used by the level pass: they
      // are looked up (12 rows, 9 used).
      {"flags", "flags", flags, true, 9},
      {"flags, missing level", "flags", missing_level, true, 10},
      {"rounded", "rounded", rounded, false, 0},
      {"orders", "orders", orders, false, 0},
      {"many levels", "many_levels", many, false, 300},
  };
  for (const Case& c : cases) {
    LevelizeHarness h;
    ASSERT_TRUE(h.open(c.fixture, {}, c.plan)) << c.what;
    ASSERT_TRUE(h.next_group()) << c.what;
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << c.what;
    const std::int64_t served = c.served > 0 ? c.served : h.context().row_level_store->rows();
    expect_same_rows(h, c.with_responses, served, c.what);
  }
}

TEST(RowLevelStore, EveryByGroupHasItsOwnRows) {
  DesignPlan plan;
  plan.classes = {{"a"}, {"b"}};
  plan.continuous = {"x"};
  plan.effects = {EffectPlan{"a", {"a"}}, EffectPlan{"a*b", {"a", "b"}}};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("by_groups", {"g"}, plan));
  const std::int64_t rows[] = {3, 2, 4};
  int g = 0;
  for (; h.next_group(); ++g) {
    ASSERT_LT(g, 3);
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
    ASSERT_NE(h.context().row_level_store, nullptr);
    EXPECT_EQ(h.context().row_level_store->rows(), rows[g]) << "group " << g + 1;
    expect_same_rows(h, false, rows[g], "by_groups");
    // A store made for another table of variables or another group serves nothing.
    const RowLevelStore& store = *h.context().row_level_store;
    EXPECT_EQ(store.row(h.design().classes, h.design().class_count, h.context().data_access->group_number + 1, 0), nullptr);
    EXPECT_EQ(store.row(nullptr, h.design().class_count, h.context().data_access->group_number, 0), nullptr);
    EXPECT_EQ(store.row(h.design().classes, h.design().class_count, h.context().data_access->group_number, rows[g]), nullptr);
  }
  EXPECT_EQ(g, 3);
}

// The store alone, over row counts around the growth of its first chunk and past whole
// chunks (4 MB: 2^20 rows of one variable, 4,096 rows of 300), with the first chunk made for
// the rows the store is told to expect (fewer, as many or more than come): every row reads
// back the codes written for it, renumbered through the map, and no row is served before
// finish().
TEST(RowLevelStore, RowsReadBackAcrossChunkGrowth) {
  struct Case {
    std::int32_t class_count;
    std::int64_t rows;
    std::int64_t expected;  // the rows the store is told to expect (0: not told)
  };
  const Case cases[] = {{1, 1, 0},       {2, 1024, 0},   {2, 1025, 0},     {3, 5000, 0},
                        {1, (std::int64_t{1} << 20) + 3, 0}, {300, 4097, 0}, {300, 9000, 0},
                        {3, 5000, 5000}, {3, 5000, 3},   {3, 5000, 70000}, {1, (std::int64_t{1} << 20) + 3, 1000},
                        {300, 9000, 9000}, {300, 9000, 1}};
  static const char table_of_classes = 0;
  const auto* classes = reinterpret_cast<const ClassVariable*>(&table_of_classes);
  constexpr std::int32_t kCodes = 50;
  constexpr std::int32_t kMapped = 40;  // codes from here on fall outside the map
  auto code_of = [](std::int64_t row, std::int32_t k) { return static_cast<std::int32_t>((row * 7 + k) % kCodes); };
  std::vector<std::int32_t> map(kMapped);
  for (std::int32_t c = 0; c < kMapped; ++c) map[static_cast<std::size_t>(c)] = c + 100;
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.class_count << " variables, " << t.rows << " rows, " << t.expected
                                    << " expected");
    RowLevelStore store;
    store.start(classes, t.class_count, 1, t.expected);
    std::int64_t unset = 0;
    for (std::int64_t r = 0; r < t.rows; ++r) {
      std::int32_t* codes = store.append_row();
      ASSERT_NE(codes, nullptr);
      for (std::int32_t k = 0; k < t.class_count; ++k) {
        unset += codes[k] != RowLevelStore::kLookUp;
        codes[k] = code_of(r, k);
      }
    }
    EXPECT_EQ(unset, 0);
    EXPECT_EQ(store.row(classes, t.class_count, 1, 0), nullptr);
    for (std::int32_t k = 0; k < t.class_count; ++k) store.number_levels(k, map);
    store.finish();
    ASSERT_EQ(store.rows(), t.rows);
    EXPECT_EQ(store.row(classes, t.class_count, 2, 0), nullptr);
    EXPECT_EQ(store.row(classes, t.class_count, 1, t.rows), nullptr);
    std::int64_t wrong = 0;
    for (std::int64_t r = 0; r < t.rows; ++r) {
      const std::int32_t* codes = store.row(classes, t.class_count, 1, r);
      ASSERT_NE(codes, nullptr);
      for (std::int32_t k = 0; k < t.class_count; ++k) {
        const std::int32_t c = code_of(r, k);
        wrong += codes[k] != (c < kMapped ? c + 100 : RowLevelStore::kLookUp);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace

// The levelization driver over whole BY groups: levels, ranges and combination tables per
// group (every pass restarts at its group's first row), the nested-first table order, column
// counts, unique column names, the no-usable-data result and the release groups.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "host/host_ops.h"
#include "levelize/combination_pass.h"
#include "levelize/level_ordering.h"
#include "levelize/row_access.h"
#include "levelize_harness.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;
using Levels = std::vector<std::string>;
using Row = std::vector<std::int32_t>;

DesignPlan by_design() {
  DesignPlan plan;
  plan.classes = {{"a"}, {"b"}};
  plan.continuous = {"x"};
  plan.effects = {EffectPlan{"a", {"a"}}, EffectPlan{"a*b", {"a", "b"}}, EffectPlan{"x", {}, {}, {"x"}}};
  return plan;
}

TEST(LevelizeDriver, EveryByGroupStartsAtItsFirstRow) {
  struct Group {
    Levels a;
    std::vector<std::int64_t> a_frequencies;
    Levels b;
    std::vector<Row> a_by_b;
    double centre;
    double half_range;
    int range_status;
    int columns;
  };
  // by_groups.csv, g = 1: (p,u,1) (q,u,3) (p,v,5); g = 2: (r,u,10) twice;
  // g = 3: (t,v,-1) (p,v,1) (s,u,0) (p,u,2).
  const Group expected[] = {
      {{"p", "q"}, {2, 1}, {"u", "v"}, {{0, 0}, {0, 1}, {1, 0}}, 3, 2, 2, 2 + 3 + 1},
      {{"r"}, {2}, {"u"}, {{0, 0}}, 10, 0, 1, 1 + 1 + 1},
      {{"p", "s", "t"}, {2, 1, 1}, {"u", "v"}, {{0, 0}, {0, 1}, {1, 0}, {2, 1}}, 0.5, 1.5, 2, 3 + 4 + 1},
  };
  // The same groups whether the passes read through the data set's reader or ask the host
  // for every pass and observation by read request.
  for (const std::uint8_t form : {std::uint8_t{0}, kDesignRequestReading}) {
    SCOPED_TRACE(form != 0 ? "request form" : "reader form");
    DesignPlan plan = by_design();
    plan.flags |= form;
    LevelizeHarness h;
    ASSERT_TRUE(h.open("by_groups", {"g"}, plan));
    void* views[2] = {};
    int g = 0;
    for (; h.next_group(); ++g) {
      ASSERT_LT(g, 3);
      const Group& e = expected[g];
      ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << "group " << g + 1;
      const DesignDescription& d = h.design();
      EXPECT_EQ(h.levels(0), e.a) << "group " << g + 1;
      EXPECT_EQ(std::vector<std::int64_t>(d.classes[0].level_frequencies, d.classes[0].level_frequencies + d.classes[0].level_count),
                e.a_frequencies)
          << "group " << g + 1;
      EXPECT_EQ(h.levels(1), e.b) << "group " << g + 1;
      ASSERT_EQ(d.effects[1].combination_count, static_cast<std::int32_t>(e.a_by_b.size())) << "group " << g + 1;
      for (std::size_t r = 0; r < e.a_by_b.size(); ++r) EXPECT_EQ(h.combination(1, static_cast<int>(r)), e.a_by_b[r]);
      EXPECT_EQ(d.continuous[0].centre, e.centre) << "group " << g + 1;
      EXPECT_EQ(d.continuous[0].half_range, e.half_range) << "group " << g + 1;
      EXPECT_EQ(d.continuous[0].range_status, e.range_status) << "group " << g + 1;
      EXPECT_EQ(d.column_total, e.columns) << "group " << g + 1;
      EXPECT_EQ(d.effects[2].combination_count, 1);
      EXPECT_EQ(d.effects[2].first_column, d.column_total - 1);
      // The record views are built once and reused by every later group.
      if (g == 0) {
        views[0] = h.context().data_access->formatted_view;
        views[1] = h.context().data_access->raw_view;
      }
      EXPECT_EQ(h.context().data_access->formatted_view, views[0]);
      EXPECT_EQ(h.context().data_access->raw_view, views[1]);
      EXPECT_EQ(h.context().next_row_closure.routine, form != 0 ? &read_next_row_request : &read_next_row);
    }
    EXPECT_EQ(g, 3);
  }
}

TEST(LevelizeDriver, CombinationTableIsSortedByTheNestedPartFirst) {
  // The pairs (A, B) = (1, 0) (0, 2) (0, 0) (1, 0); as level indexes (B's value 2 is its level 1)
  // they give rows [B, A] = [0, 0] [1, 0] [0, 1].
  DesignPlan plan;
  plan.classes = {{"A"}, {"B"}};
  plan.effects = {EffectPlan{"B(A)", {"B"}, {"A"}}};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("nested", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  ASSERT_EQ(h.design().effects[0].combination_count, 3);
  EXPECT_EQ(h.combination(0, 0), (Row{0, 0}));
  EXPECT_EQ(h.combination(0, 1), (Row{1, 0}));
  EXPECT_EQ(h.combination(0, 2), (Row{0, 1}));
}

// Every effect's table holds each combination of its rows once, in key order (nested levels
// first), whether the combinations are marked in a box of the effects' level counts (a*b,
// d(a): 3,600 cells) or, past the box's size, kept in a tree (a*b*c*d: 60^4 cells for 223
// rows). wide_cross.csv: row i of 0..199 has the levels (7i, 11i, 13i, 17i) mod 60 (text aNN
// is level NN), and every ninth of those rows comes again at the end.
TEST(LevelizeDriver, CombinationTablesFromTheBoxAndFromTheTreeAlike) {
  DesignPlan plan;
  plan.classes = {{"a"}, {"b"}, {"c"}, {"d"}};
  plan.effects = {EffectPlan{"a*b*c*d", {"a", "b", "c", "d"}}, EffectPlan{"a*b", {"a", "b"}},
                  EffectPlan{"d(a)", {"d"}, {"a"}}};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("wide_cross", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  for (int k = 0; k < 4; ++k) ASSERT_EQ(h.design().classes[k].level_count, 60) << k;
  std::set<Row> all, ab, da;
  for (int i = 0; i < 200; ++i) {
    const Row levels = {(7 * i) % 60, (11 * i) % 60, (13 * i) % 60, (17 * i) % 60};
    all.insert(levels);
    ab.insert({levels[0], levels[1]});
    da.insert({levels[0], levels[3]});  // key order: the nested a, then d
  }
  struct Expected {
    int effect;
    std::vector<Row> rows;  // table rows: crossed levels, then nested
  };
  std::vector<Row> da_rows;
  for (const Row& key : da) da_rows.push_back({key[1], key[0]});
  const Expected expected[] = {{0, {all.begin(), all.end()}}, {1, {ab.begin(), ab.end()}}, {2, da_rows}};
  for (const Expected& e : expected) {
    ASSERT_EQ(h.design().effects[e.effect].combination_count, static_cast<std::int32_t>(e.rows.size())) << e.effect;
    for (std::size_t r = 0; r < e.rows.size(); ++r) {
      EXPECT_EQ(h.combination(e.effect, static_cast<int>(r)), e.rows[r]) << "effect " << e.effect << " row " << r;
    }
  }
}

TEST(LevelizeDriver, CombinationsReadOnUntilEveryEffectHasAllItsLevels) {
  // A's levels p and q are both met by the second row; B's level v is only in a row without a
  // response and w only in the last row, so B's combinations are u and w.
  DesignPlan plan;
  plan.classes = {{"A"}, {"B"}};
  plan.effects = {EffectPlan{"A", {"A"}}, EffectPlan{"B", {"B"}}};
  plan.responses = {"Y"};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("full_boxes", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  EXPECT_EQ(h.levels(1), (Levels{"u", "v", "w"}));
  ASSERT_EQ(h.design().effects[0].combination_count, 2);
  ASSERT_EQ(h.design().effects[1].combination_count, 2);
  EXPECT_EQ(h.combination(1, 0), (Row{0}));
  EXPECT_EQ(h.combination(1, 1), (Row{2}));
}

TEST(LevelizeDriver, RepeatedValuesCountAndKeepTheSmallestRawValueOfTheirLevel) {
  // r has the format 4.0: 0.7, 1.3 and 0.6 are the level 1, 2.2 and 1.8 the level 2. Values met
  // again (0.7 before and after the smaller 0.6, 2.2 after 1.8) still count and leave the
  // smallest raw value in place.
  DesignPlan plan;
  plan.classes = {{"r", 'D'}, {"k", 'D'}};
  plan.effects = {EffectPlan{"r", {"r"}}, EffectPlan{"k", {"k"}}};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("repeats", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  const DesignDescription& d = h.design();
  EXPECT_EQ(h.levels(0), (Levels{"1", "2"}));
  EXPECT_EQ(h.levels(1), (Levels{"b", "a"}));
  ASSERT_EQ(d.classes[0].level_count, 2);
  EXPECT_EQ(std::vector<std::int64_t>(d.classes[0].level_frequencies, d.classes[0].level_frequencies + 2),
            (std::vector<std::int64_t>{6, 3}));
  EXPECT_EQ(d.classes[0].raw_values[0].number, 0.6);
  EXPECT_EQ(d.classes[0].raw_values[1].number, 1.8);
  ASSERT_EQ(d.classes[1].level_count, 2);
  EXPECT_EQ(std::vector<std::int64_t>(d.classes[1].level_frequencies, d.classes[1].level_frequencies + 2),
            (std::vector<std::int64_t>{5, 4}));
}

TEST(LevelizeDriver, NoUsableObservation) {
  struct Case {
    const char* what;
    const char* member;
    int ref;
  };
  const Case cases[] = {
      {"a CLASS variable without levels", "no_levels", 0},
      {"a REF= text is not checked without levels", "no_levels", kRefText},
      {"a continuous variable without values", "no_values", 0},
  };
  for (const Case& c : cases) {
    DesignPlan plan;
    plan.classes = {{"a", 'M', 0, c.ref, "zz"}};
    plan.continuous = {"x"};
    plan.effects = {EffectPlan{"a", {"a"}}};
    LevelizeHarness h;
    ASSERT_TRUE(h.open(c.member, {}, plan)) << c.what;
    ASSERT_TRUE(h.next_group());
    EXPECT_EQ(h.levelize(), LevelizeResult::kNoUsableObservation) << c.what;
    EXPECT_TRUE(h.message_ids().empty()) << c.what;
  }
}

TEST(LevelizeDriver, LaterDesignsOfAGroupReuseItsLevels) {
  // A RANDOM-like design shares the fixed design's variable tables: its zlev skips the level
  // pass, keeps the level tables and finds its own combinations.
  LevelizeHarness h;
  ASSERT_TRUE(h.open("by_groups", {"g"}, by_design()));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  DesignDescription& fixed = h.design();
  char** fixed_levels = fixed.classes[0].level_texts;
  ModelEffect b_effect{};
  std::int32_t b_position = 1;
  b_effect.name = const_cast<char*>("b");
  b_effect.crossed_count = b_effect.class_count = 1;
  b_effect.crossed = b_effect.classes = &b_position;
  EffectRowState state{};
  DesignDescription random = fixed;
  random.effect_count = 1;
  random.effects = &b_effect;
  random.row_states = &state;
  random.column_names = random.column_labels = nullptr;
  random.flags = kDesignNoStandardizing | kDesignNoColumnLabels | kDesignNoResponseFetch;
  release_levelization(&h.context(), kReleaseRowBuffers);
  h.context().design = &random;
  ASSERT_EQ(zlev(&h.context()), LevelizeResult::kDone);
  EXPECT_EQ(random.classes[0].level_texts, fixed_levels);
  EXPECT_EQ(b_effect.combination_count, 2);  // u and v in group 1
  EXPECT_EQ(random.column_total, 2);
  EXPECT_EQ(random.column_names, nullptr);
  h.context().design = &fixed;
}

TEST(LevelizeDriver, DisplayWidthBelowTheFormatWarnsOnce) {
  // n has the default numeric width 12: a display width of 3 is shorter, and the warning comes
  // once although the level pass and the combination pass both bind the variable.
  LevelizeHarness h;
  DesignPlan plan;
  plan.classes = {{"n"}};
  plan.classes[0].display_width = 3;
  plan.effects = {EffectPlan{"n", {"n"}}};
  ASSERT_TRUE(h.open("orders", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  EXPECT_EQ(h.message_ids(), (std::vector<std::pair<int, int>>{{172, 14}}));
  EXPECT_EQ(h.design().classes[0].width_message_given, 1);
}

TEST(LevelizeDriver, EffectsWithoutClassVariables) {
  DesignPlan plan;
  plan.continuous = {"x"};
  plan.effects = {EffectPlan{"Intercept"}, EffectPlan{"x", {}, {}, {"x"}}};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("by_groups", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  const DesignDescription& d = h.design();
  EXPECT_EQ(d.column_total, 2);
  for (int e = 0; e < 2; ++e) {
    EXPECT_EQ(d.effects[e].column_count, 1);
    EXPECT_EQ(d.effects[e].combination_table, nullptr);
  }
  EXPECT_EQ(d.flags2 & kDesignNamesAltered, 0);
}

TEST(LevelizeDriver, ColumnLabelsOnlyWhenTheDesignWantsThem) {
  struct Case {
    const char* what;
    std::uint8_t flags;
    bool names;
  };
  const Case cases[] = {{"labels", kDesignNoStandardizing, true},
                        {"no column labels", kDesignNoStandardizing | kDesignNoColumnLabels, false}};
  for (const Case& c : cases) {
    DesignPlan plan = by_design();
    plan.flags = c.flags | kDesignNoIntercept;
    LevelizeHarness h;
    ASSERT_TRUE(h.open("by_groups", {}, plan));
    ASSERT_TRUE(h.next_group());
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
    const DesignDescription& d = h.design();
    EXPECT_EQ(d.column_total, 5 + 6 + 1) << c.what;  // a: p q r s t; a*b: 6 pairs
    EXPECT_EQ(d.column_names != nullptr, c.names) << c.what;
    if (!c.names) continue;
    EXPECT_STREQ(d.column_names[0], "ap");
    EXPECT_STREQ(d.column_names[1], "aq");
    EXPECT_STREQ(d.column_names[4], "at");
    EXPECT_STREQ(d.column_names[5], "apbu");
    EXPECT_STREQ(d.column_names[6], "apbv");
  }
}

// Numbered names: each label is the effect name and the column's level texts after the
// separator; the name is the label within 32 characters, or with keep_names the prefix ("_X"
// without one) and the column's number, kept as made even where they repeat.
TEST(LevelizeDriver, NumberedColumnNames) {
  struct Case {
    const char* what;
    std::uint8_t keep_names;
    const char* prefix;
    const char* separator;
    std::vector<std::string> names;   // columns 0, 1, 5, 11
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"names from the labels", 0, nullptr, nullptr, {"a p", "a q", "a*b p u", "x"}, {"a p", "a q", "a*b p u", "x"}},
      {"kept numbered names", 1, nullptr, " / ", {"_X1", "_X2", "_X6", "_X12"}, {"a / p", "a / q", "a*b / p / u", "x"}},
      {"a prefix of their own", 1, "Col", nullptr, {"Col1", "Col2", "Col6", "Col12"}, {"a p", "a q", "a*b p u", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesignPlan plan = by_design();
    plan.flags = kDesignNoStandardizing | kDesignNoIntercept;
    LevelizeHarness h;
    ASSERT_TRUE(h.open("by_groups", {}, plan));
    DesignDescription& d = h.design();
    d.numbered_names = 1;
    d.keep_names = c.keep_names;
    d.name_prefix = c.prefix;
    d.label_separator = c.separator;
    ASSERT_TRUE(h.next_group());
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
    ASSERT_EQ(d.column_total, 12);
    const int columns[] = {0, 1, 5, 11};
    for (int k = 0; k < 4; ++k) {
      EXPECT_STREQ(d.column_names[columns[k]], c.names[k].c_str()) << columns[k];
      EXPECT_STREQ(d.column_labels[columns[k]], c.labels[k].c_str()) << columns[k];
    }
  }
}

std::int32_t g_max_name_length = 32;
std::int32_t scripted_max_name_length() { return g_max_name_length; }

TEST(UniqueColumnNames, RepeatsAreNumberedWithinTheWidth) {
  struct Case {
    const char* what;
    std::int32_t session_max;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"12 columns, longest 6, maximum 32: W = 8", 32,
       {"A*B", "A*B", "A*B", "ABCDEF", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12"},
       {"A*B", "A*B2", "A*B3", "ABCDEF", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12"}},
      {"a name as long as W loses its last characters", 8,
       {"ABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
       {"ABCDEFGH", "ABCDEFG2", "ABCDEFG3"}},
      {"a numbered name that exists already moves on", 32,
       {"x", "x2", "x"},
       {"x", "x2", "x3"}},
      {"ten repeats take two digits", 32,
       {"v", "v", "v", "v", "v", "v", "v", "v", "v", "v"},
       {"v", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10"}},
  };
  LevelizeHarness h;
  auto** vector = const_cast<HostRoutine**>(host_interface(h.runtime())->vectors);
  const HostRoutine saved = vector[39][450];
  vector[39][450] = reinterpret_cast<HostRoutine>(&scripted_max_name_length);
  HostAllocator* pool = host_create_pool(0, 1024, 0x1006, 0);
  for (const Case& c : cases) {
    g_max_name_length = c.session_max;
    std::vector<std::string> storage = c.names;
    std::vector<char*> names;
    for (std::string& s : storage) names.push_back(s.data());
    DesignDescription d{};
    d.column_total = static_cast<std::int32_t>(names.size());
    d.column_names = names.data();
    make_column_names_unique(&d, pool);
    std::vector<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, c.expected) << c.what;
  }
  host_destroy_pool(pool);
  vector[39][450] = saved;
}

TEST(Releases, EachGroupTwiceWithoutHarm) {
  LevelizeHarness h;
  ASSERT_TRUE(h.open("by_groups", {"g"}, by_design()));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  LevelizationContext& c = h.context();
  ASSERT_NE(c.begin_closure.host_closure, nullptr);
  for (int flags : {kReleaseRowBuffers, kReleaseLevelTables, kReleaseClosures, kReleaseLeastSquares,
                    kReleaseLevelPool, kReleaseGroupPool, kReleaseRecordViews}) {
    release_levelization(&c, flags);
    release_levelization(&c, flags);
  }
  release_levelization(nullptr, 0xFF);
  EXPECT_EQ(c.row_levels, nullptr);
  EXPECT_EQ(c.class_value_buffers, nullptr);
  EXPECT_EQ(c.begin_closure.host_closure, nullptr);
  EXPECT_EQ(c.least_squares.fetch_responses.host_closure, nullptr);
  EXPECT_EQ(c.data_access->group_pool, nullptr);
  EXPECT_EQ(c.data_access->raw_view, nullptr);
  EXPECT_EQ(h.design().column_total, 0);
  EXPECT_EQ(h.design().classes[0].level_count, 0);
  EXPECT_EQ(h.design().effects[1].combination_table, nullptr);
  EXPECT_EQ(host_live_closure_count(h.runtime()), 0u);
  EXPECT_EQ(host_closure_fault_count(h.runtime()), 0);
  // A new group levelizes again from scratch, views and closures rebuilt.
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  EXPECT_EQ(h.levels(0), (Levels{"r"}));
}

}  // namespace

// Every level text finds its own level, and a text that is no level finds none, for
// variables with few levels (searched) and with many (hashed), character and numeric.
TEST(LevelLookup, EveryLevelTextFindsItsLevel) {
  DesignPlan plan;
  plan.classes = {{"code"}, {"num"}, {"few"}};
  plan.classes[1].display_width = 16;
  plan.effects = {EffectPlan{"code", {"code"}, {}, {}}, EffectPlan{"num", {"num"}, {}, {}},
                  EffectPlan{"few", {"few"}, {}, {}}};
  LevelizeHarness h;
  ASSERT_TRUE(h.open("many_levels", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  const std::int32_t expected_counts[] = {300, 300, 10};
  for (int k = 0; k < 3; ++k) {
    const ClassVariable& v = h.design().classes[k];
    ASSERT_EQ(v.level_count, expected_counts[k]) << k;
    const int w = v.display_width;
    std::vector<char> text(static_cast<std::size_t>(w) + 1);
    for (std::int32_t i = 0; i < v.level_count; ++i) {
      std::memcpy(text.data(), v.level_texts[i], static_cast<std::size_t>(w));
      EXPECT_EQ(find_level_index(&h.context(), &v, text.data()), i) << "variable " << k << " level " << i;
    }
    std::memset(text.data(), ' ', static_cast<std::size_t>(w));
    std::memcpy(text.data(), "ZZZ", std::min(3, w));
    EXPECT_EQ(find_level_index(&h.context(), &v, text.data()), -1) << "variable " << k;
  }
}

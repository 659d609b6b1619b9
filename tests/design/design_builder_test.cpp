// Designs built from parsed effects (MODEL y = a b a*b x x*a a(b) x*x, with and without
// NOINT), effect names under the name limit, find_effect, and the level-combination search
// over hand-made combination tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "design/design_builder.h"
#include "design/design_row.h"
#include "levelize_harness.h"
#include "parse/effects/parsed_effect.h"
#include "qor/abi/dataset.h"

namespace {

// A parsed effect over owned code lists.
struct EffectEntry {
  std::string name;
  // Positions in the design's variable lists: continuous codes count in the continuous list,
  // crossed and nested codes in the CLASS list. Code 0 is therefore x in the first list and a in
  // the other two.
  std::vector<std::int32_t> continuous, crossed, nested;
};

// Owns the entries and the parsed effects that point into them. It has to stay alive while a
// design or a query uses its effects, and a copy would still point at the original's data.
class ParsedEffects {
 public:
  // The effects vector gets its full size before the loop, so the addresses collected in pointers_
  // stay valid.
  explicit ParsedEffects(const std::vector<EffectEntry>& entries) : entries_(entries), effects_(entries.size()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      EffectEntry& s = entries_[i];
      ParsedEffect& e = effects_[i];
      e.continuous = list(s.continuous);
      e.crossed = list(s.crossed);
      e.nested = list(s.nested);
      e.name = s.name.data();
      e.name_length = static_cast<std::uint32_t>(s.name.size());
      pointers_.push_back(&e);
    }
  }
  ParsedEffect* const* data() const { return pointers_.data(); }
  std::int32_t count() const { return static_cast<std::int32_t>(pointers_.size()); }
  const ParsedEffect* operator[](std::size_t i) const { return &effects_[i]; }

 private:
  // Borrows the codes of the given vector. For an empty vector the count is 0 and the data pointer
  // must not be read.
  static CodeList list(std::vector<std::int32_t>& codes) {
    return CodeList{static_cast<std::int32_t>(codes.size()), static_cast<std::int32_t>(codes.size()), codes.data()};
  }
  std::vector<EffectEntry> entries_;
  std::vector<ParsedEffect> effects_;
  std::vector<ParsedEffect*> pointers_;
};

// Fills the name field with blanks and then copies the name over its start without a terminator,
// so the name must fit the field and its length is kept separately. Type 1 is numeric and 2 is
// character; a format width of 0 stands for no format width.
VariableDescriptor variable(const char* name, int type, int length, int format_width = 0) {
  VariableDescriptor d{};
  std::memset(d.name, ' ', sizeof d.name);
  std::memcpy(d.name, name, std::strlen(name));
  d.name_length = static_cast<std::int32_t>(std::strlen(name));
  d.type = type;
  d.length = length;
  d.format_width = format_width;
  return d;
}

class DesignBuilder : public ::testing::Test {
 protected:
  levelize_test::LevelizeHarness host_;  // a live host for the main allocator
  // The variables, the pointer lists and the slots must stay in this order: members are
  // initialized as declared, and each later one takes addresses from the earlier ones.
  VariableDescriptor x_ = variable("x", 1, 8);
  VariableDescriptor a_ = variable("a", 2, 5);
  VariableDescriptor b_ = variable("b", 1, 8);
  VariableDescriptor c_ = variable("c", 1, 8, 7);
  std::vector<VariableDescriptor*> continuous_{&x_};
  std::vector<VariableDescriptor*> classes_{&a_, &b_, &c_};
  // The counts 1 and 3 are written out by hand and have to follow any change to the two lists.
  DesignVariableSlots slots_{1, continuous_.data(), 3, classes_.data()};

  // The default width of -1 gives each CLASS variable its own display width, and 20 is the limit
  // for effect names. A failure is reported with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  DesignDescription build(const ParsedEffects& effects, int noint, std::int32_t width = -1) {
    DesignDescription d{};
    d.default_width = width;
    EXPECT_EQ(build_design_description(&d, slots_, effects.data(), effects.count(), noint, 0, 20), 0);
    return d;
  }
};

// x*a has code 0 twice, once as the continuous x and once as the CLASS variable a. x*x repeats its
// code, and the repeat must survive in the built effect.
const std::vector<EffectEntry> kModel = {{"a", {}, {0}, {}},      {"b", {}, {1}, {}}, {"a*b", {}, {0, 1}, {}},
                                        {"x", {0}, {}, {}},      {"x*a", {0}, {0}, {}},
                                        {"a(b)", {}, {0}, {1}}, {"x*x", {0, 0}, {}, {}}};

// Lists left out of an initializer are empty, so the Intercept needs only its name.
struct EffectExpectation {
  const char* name;
  std::vector<std::int32_t> continuous, crossed, nested;
};

// The expected list is written for a model with an intercept. NOINT removes just its first entry,
// so 8 effects become 7 and the others keep their order.
TEST_F(DesignBuilder, EffectsFollowTheModelWithTheInterceptFirst) {
  const std::vector<EffectExpectation> want = {
      {"Intercept"}, {"a", {}, {0}}, {"b", {}, {1}}, {"a*b", {}, {0, 1}}, {"x", {0}},
      {"x*a", {0}, {0}}, {"a(b)", {}, {0}, {1}}, {"x*x", {0, 0}}};
  ParsedEffects model(kModel);
  for (int noint : {0, 1}) {
    SCOPED_TRACE(noint);
    const DesignDescription d = build(model, noint);
    ASSERT_EQ(d.effect_count, static_cast<std::int32_t>(want.size()) - noint);
    EXPECT_EQ((d.flags & kDesignNoIntercept) != 0, noint != 0);
    ASSERT_NE(d.row_states, nullptr);
    for (std::int32_t i = 0; i < d.effect_count; ++i) {
      // Under NOINT the design's effect 0 is compared with entry 1, which skips the Intercept.
      const EffectExpectation& w = want[static_cast<std::size_t>(i + noint)];
      const ModelEffect& e = d.effects[i];
      EXPECT_STREQ(e.name, w.name);
      EXPECT_EQ(std::vector<std::int32_t>(e.continuous, e.continuous + e.continuous_count), w.continuous) << w.name;
      EXPECT_EQ(std::vector<std::int32_t>(e.crossed, e.crossed + e.crossed_count), w.crossed) << w.name;
      EXPECT_EQ(std::vector<std::int32_t>(e.nested, e.nested + e.nested_count), w.nested) << w.name;
      // Crossed and nested variables both count: a(b) has 1 + 1 = 2.
      EXPECT_EQ(e.class_count, e.crossed_count + e.nested_count);
      EXPECT_EQ(e.all_class_count, e.class_count);
      // The intercept is added by the builder, so it alone has no parsed effect behind it. Code
      // that follows this pointer must allow for null.
      EXPECT_EQ(e.parsed == nullptr, std::string(w.name) == "Intercept") << w.name;
    }
  }
}

// With no effects at all there is no row state array either, so the pointer must not be used
// without looking at the count.
TEST_F(DesignBuilder, NointWithoutEffectsHasNone) {
  ParsedEffects none({});
  const DesignDescription d = build(none, 1);
  EXPECT_EQ(d.effect_count, 0);
  EXPECT_EQ(d.row_states, nullptr);
}

// At -1 each variable decides for itself: the character variable takes its length 5, the numeric
// one without a format 12, and the one with a format its width 7. A width of 0 gives 16 to all
// three, and 9 is used as it stands.
TEST_F(DesignBuilder, ClassDisplayWidths) {
  struct Case {
    std::int32_t design_width;
    std::vector<std::int32_t> widths;  // a (char length 5), b (numeric), c (format width 7)
  };
  for (const Case& k : {Case{-1, {5, 12, 7}}, Case{0, {16, 16, 16}}, Case{9, {9, 9, 9}}}) {
    ParsedEffects none({});
    const DesignDescription d = build(none, 1, k.design_width);
    std::int32_t offset = 0;
    for (std::int32_t j = 0; j < 3; ++j) {
      EXPECT_EQ(d.classes[j].display_width, k.widths[static_cast<std::size_t>(j)]) << k.design_width << " " << j;
      // The formatted values lie one after another in a shared buffer, each starting where the
      // previous one ends: widths 5, 12 and 7 give offsets 0, 5 and 17 and a total of 24.
      EXPECT_EQ(d.classes[j].buffer_offset, offset);
      offset += d.classes[j].display_width;
    }
    EXPECT_EQ(d.total_width, offset);
  }
}

// Case and trailing blanks are evened out when the effect is set up. find_effect does no such
// thing for its query, as the last row of its table shows.
TEST_F(DesignBuilder, InterceptNameAnyCaseBecomesIntercept) {
  for (const char* written : {"intercept", "INTERCEPT  ", "Intercept"}) {
    EffectEntry entry{written};
    ParsedEffects one({entry});
    ModelEffect e{};
    init_model_effect(&e, one[0]);
    EXPECT_STREQ(e.name, "Intercept") << written;
  }
}

// Continuous names come first, then crossed ones, all joined by asterisks, with the nested names
// in parentheses at the end. The limit cuts the finished text wherever it falls, even inside a
// variable name.
TEST_F(DesignBuilder, EffectNamesAreComposedAndCutAtTheLimit) {
  VariableDescriptor longer = variable("abcdefghij", 1, 8);
  VariableDescriptor nest1 = variable("b", 1, 8);
  VariableDescriptor nest2 = variable("d", 1, 8);
  VariableDescriptor cross = variable("a", 1, 8);
  std::vector<VariableDescriptor*> cont{&x_, &longer};
  std::vector<VariableDescriptor*> cls{&cross, &nest1, &nest2};
  DesignDescription d{};
  DesignVariableSlots slots{2, cont.data(), 3, cls.data()};
  ParsedEffects none({});
  // This design has no effects; it only supplies the variables and the name limit of 20 to the
  // name builder.
  ASSERT_EQ(build_design_description(&d, slots, none.data(), 0, 1, 0, 20), 0);
  struct Case {
    std::vector<std::int32_t> continuous, crossed, nested;
    const char* name;
  };
  const std::vector<Case> cases = {
      {{0}, {0}, {1, 2}, "x*a(b*d)"},
      {{}, {}, {1}, "(b)"},
      {{1, 1}, {0}, {}, "abcdefghij*abcdefghi"},  // 23 characters cut to 20
      {{0, 0, 0, 1}, {0, 1}, {}, "x*x*x*abcdefghij*a*b"},  // exactly 20 stays whole
      {{1}, {0, 1, 2}, {}, "abcdefghij*a*b*d"},
      {{1, 1}, {}, {}, "abcdefghij*abcdefghi"},  // exactly 21 -> 20
  };
  for (const Case& k : cases) {
    ModelEffect e{};
    // The effect borrows these lists, so they must live until the name has been built.
    std::vector<std::int32_t> c = k.continuous, cr = k.crossed, ne = k.nested;
    e.continuous_count = static_cast<std::int32_t>(c.size());
    e.continuous = c.data();
    e.crossed_count = static_cast<std::int32_t>(cr.size());
    e.crossed = cr.data();
    e.nested_count = static_cast<std::int32_t>(ne.size());
    e.nested = ne.data();
    EXPECT_STREQ(build_effect_name(&d, &e), k.name);
  }
}

// The second design takes over the variable arrays of the first by pointer, so the first must
// outlive it. Its intercept exists only because the effect list names it: the flags say no
// intercept, yet effect 0 is one, without CLASS variables.
TEST_F(DesignBuilder, EffectDesignsShareTheFixedVariables) {
  ParsedEffects model(kModel);
  const DesignDescription fixed = build(model, 0);
  ParsedEffects random({{"INTERCEPT"}, {"a*b", {}, {0, 1}, {}}});
  DesignDescription d{};
  build_effect_design(&d, &fixed, random.data(), random.count());
  EXPECT_EQ(d.classes, fixed.classes);
  EXPECT_EQ(d.continuous, fixed.continuous);
  EXPECT_EQ(d.flags, kDesignNoIntercept | kDesignNoStandardizing | kDesignNoColumnLabels);
  ASSERT_EQ(d.effect_count, 2);
  EXPECT_STREQ(d.effects[0].name, "Intercept");
  EXPECT_EQ(d.effects[0].class_count, 0);
  EXPECT_STREQ(d.effects[1].name, "a*b");
  EXPECT_EQ(std::vector<std::int32_t>(d.effects[1].classes, d.effects[1].classes + 2), (std::vector<std::int32_t>{0, 1}));
  std::int32_t first = 0, run = 0;
  EXPECT_EQ(find_effect(random[1], &d, nullptr, &first, &run), 1);
  EXPECT_EQ(first, 1);
}

// The list is compacted in place and the new count returned; what lies behind that count is not
// checked. Entries of -1 are dropped as well, so 3, 1, 3, -1, 1, 2 becomes 3, 1, 2. A null list
// with a negative count gives 0.
TEST(RemoveDuplicateInts, KeepsFirstOccurrences) {
  struct Case {
    std::vector<std::int32_t> in, out;
  };
  for (Case k : {Case{{3, 1, 3, -1, 1, 2}, {3, 1, 2}}, Case{{}, {}}, Case{{-1, -1}, {}}, Case{{5}, {5}}}) {
    const std::int32_t n = remove_duplicate_ints(k.in.data(), static_cast<std::int32_t>(k.in.size()));
    EXPECT_EQ(std::vector<std::int32_t>(k.in.begin(), k.in.begin() + n), k.out);
  }
  EXPECT_EQ(remove_duplicate_ints(nullptr, -3), 0);
}

// With an intercept, a*b is effect 3; under NOINT it moves to 2. b*a is not found although it has
// the same variables, since its crossed codes come in the other order. A miss gives first -1 and
// run 0.
TEST_F(DesignBuilder, FindEffectTable) {
  ParsedEffects model(kModel);
  // These are separate objects from the model's effects, so a match cannot rest on comparing
  // addresses.
  ParsedEffects queries({{"Intercept"}, {"a*b", {}, {0, 1}, {}}, {"x*x", {0, 0}, {}, {}}, {"b*a", {}, {1, 0}, {}},
                         {"a(b)", {}, {0}, {1}}, {"intercept"}});
  struct Case {
    int noint;
    std::size_t query;
    int found;
    std::int32_t first, run;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 0, 1},  {1, 0, 0, -1, 0}, {0, 1, 1, 3, 1}, {1, 1, 1, 2, 1}, {0, 2, 1, 7, 1},
      {0, 3, 0, -1, 0}, {0, 4, 1, 6, 1},  {0, 5, 0, -1, 0},  // the Intercept matches by exact name
  };
  for (const Case& k : cases) {
    const DesignDescription d = build(model, k.noint);
    // The start value 99 shows that both outputs are also written when nothing is found.
    std::int32_t first = 99, run = 99;
    EXPECT_EQ(find_effect(queries[k.query], &d, nullptr, &first, &run), k.found) << k.query;
    EXPECT_EQ(first, k.first) << k.query;
    EXPECT_EQ(run, k.run) << k.query;
  }
}

TEST_F(DesignBuilder, FindEffectRunsOfSplitCopiesAndRepeats) {
  // Effects: a, then four copies of one split effect b, then a again.
  ParsedEffects model({{"a", {}, {0}, {}}, {"b", {}, {1}, {}}, {"b", {}, {1}, {}}, {"b", {}, {1}, {}},
                       {"b", {}, {1}, {}}, {"a", {}, {0}, {}}});
  DesignDescription d = build(model, 1);
  // The builder saw four separate effects. Sharing one parsed effect and setting the flag on the
  // last three makes them copies of effect 1.
  for (int i = 2; i <= 4; ++i) {
    d.effects[i].parsed = d.effects[1].parsed;
    d.effects[i].split_copy = 1;
  }
  std::int32_t first = 0, run = 0;
  EXPECT_EQ(find_effect(model[1], &d, nullptr, &first, &run), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(run, 4);
  // The 1 at effect 3 ends the run after effects 1 and 2. Effect 4 is not counted although its
  // entry is 0 again.
  const std::vector<std::int32_t> selection = {0, 0, 0, 1, 0, 0};
  EXPECT_EQ(find_effect(model[1], &d, selection.data(), &first, &run), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(run, 2);
  // The second a is effect 5, apart from the first, so it does not lengthen the run.
  EXPECT_EQ(find_effect(model[0], &d, nullptr, &first, &run), 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(run, 1);
}

// Combination tables: crossed levels then nested levels per row, sorted nested part first.
struct CombinationCase {
  const char* what;
  std::int32_t crossed_count, nested_count;
  std::vector<std::int32_t> table;
  std::vector<std::int32_t> strides;  // empty: none
  std::vector<std::int32_t> levels;   // by CLASS position 0, 1
  // The row number from 0. Levels that are not in the table give the number of rows, not -1; -1 is
  // the answer when the effect has CLASS variables but no table.
  std::int32_t want;
};

class FindLevelCombination : public ::testing::TestWithParam<CombinationCase> {};

TEST_P(FindLevelCombination, FindsTheRow) {
  CombinationCase k = GetParam();
  ModelEffect e{};
  // One array serves both parts: the crossed positions come first and the nested ones start right
  // behind them, as in the rows of the table.
  std::vector<std::int32_t> classes = {0, 1};
  e.crossed_count = k.crossed_count;
  e.nested_count = k.nested_count;
  e.class_count = k.crossed_count + k.nested_count;
  e.classes = classes.data();
  e.crossed = classes.data();
  e.nested = classes.data() + k.crossed_count;
  // The table holds one level per CLASS variable in each row, so 10 numbers for two variables are
  // 5 rows. Without CLASS variables the division is skipped.
  e.combination_count = e.class_count > 0 ? static_cast<std::int32_t>(k.table.size()) / e.class_count : 0;
  e.combination_table = k.table.empty() ? nullptr : k.table.data();
  e.strides = k.strides.empty() ? nullptr : k.strides.data();
  EXPECT_EQ(find_level_combination(&e, k.levels.data()), k.want);
}

// a crossed (3 levels) with b crossed (2 levels), full factorial: strides 2, 1.
const std::vector<std::int32_t> kFull = {0, 0, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1};
// a(b): a crossed, b nested; observed (a, b) = (0,0) (2,0) (1,1) (2,1) (0,2), sorted by b.
const std::vector<std::int32_t> kNested = {0, 0, 2, 0, 1, 1, 2, 1, 0, 2};

// Strides point straight at a row: levels 1, 1 with strides 2, 1 give 1*2 + 1*1 = 3. That holds
// only for a full table. In the nested one, levels 2, 1 with strides 1, 3 give 2 + 3 = 5, past its
// 5 rows, and the answer 3 has to come from searching. Levels 2, 2 were never observed, so the
// result is the row count 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindLevelCombination,
    ::testing::Values(
        CombinationCase{"no_class", 0, 0, {}, {}, {0, 0}, 0},
        CombinationCase{"no_table", 1, 0, {}, {}, {0, 0}, -1},
        CombinationCase{"full_first", 2, 0, kFull, {2, 1}, {0, 0}, 0},
        CombinationCase{"full_guess", 2, 0, kFull, {2, 1}, {1, 1}, 3},
        CombinationCase{"full_last", 2, 0, kFull, {2, 1}, {2, 1}, 5},
        CombinationCase{"full_no_strides", 2, 0, kFull, {}, {1, 0}, 2},
        CombinationCase{"nested_middle", 1, 1, kNested, {}, {1, 1}, 2},
        CombinationCase{"nested_second", 1, 1, kNested, {}, {2, 0}, 1},
        CombinationCase{"nested_last", 1, 1, kNested, {}, {0, 2}, 4},
        CombinationCase{"nested_with_guess", 1, 1, kNested, {1, 3}, {2, 1}, 3},
        CombinationCase{"nested_unobserved", 1, 1, kNested, {}, {1, 0}, 5},
        CombinationCase{"nested_unobserved_guess", 1, 1, kNested, {1, 3}, {2, 2}, 5},
        CombinationCase{"single_row_match", 2, 0, {1, 0}, {}, {1, 0}, 0},
        CombinationCase{"single_row_miss", 2, 0, {1, 0}, {}, {0, 0}, 1}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

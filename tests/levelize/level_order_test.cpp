// Level order of CLASS variables over orders.csv: every ORDER= code with and without
// DESCENDING, unformatted numeric variables in internal order, REF= moves and REF= texts
// without their level. Expected orders are worked out by hand from the fixture's rows:
// c: b a c b c b (b x3, c x2, a x1); d: q p q s p r; n and m: -1 2 -10 -1 2 -1 (m has 8.1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "levelize/level_ordering.h"
#include "levelize_harness.h"

namespace {

using levelize_test::ClassPlan;
using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;
using Levels = std::vector<std::string>;

// One row of the order table: a CLASS variable with its order code and descending flag, the level
// texts expected in final order, and the order_changed flag expected on the variable afterwards.
// In the table that flag is 1 in a single row, the unformatted numeric n under formatted ascending
// order.
struct OrderCase {
  const char* what;
  ClassPlan plan;
  Levels expected;
  int order_changed;
};

// Plain frequency order puts the most frequent level first, so descending puts the rarest first: c
// counts b 3, c 2, a 1 and gives b c a, then a c b. In d, p and q tie at 2 while r and s tie at 1.
// Code Y settles ties by first appearance, q before p and s before r, and descending reverses both
// keys together, giving r s p q.
TEST(LevelOrder, OrderCodesWithAndWithoutDescending) {
  const OrderCase cases[] = {
      {"formatted", {"c", 'M'}, {"a", "b", "c"}, 0},
      {"formatted descending", {"c", 'M', 1}, {"c", "b", "a"}, 0},
      {"data", {"c", 'D'}, {"b", "a", "c"}, 0},
      {"data descending", {"c", 'D', 1}, {"c", "a", "b"}, 0},
      {"frequency", {"c", 'F'}, {"b", "c", "a"}, 0},
      {"frequency descending", {"c", 'F', 1}, {"a", "c", "b"}, 0},
      {"internal character", {"c", 'I'}, {"a", "b", "c"}, 0},
      {"internal character descending", {"c", 'I', 1}, {"c", "b", "a"}, 0},
      {"frequency then formatted", {"d", 'X'}, {"p", "q", "r", "s"}, 0},
      {"frequency then formatted descending", {"d", 'X', 1}, {"s", "r", "q", "p"}, 0},
      {"frequency then data", {"d", 'Y'}, {"q", "p", "s", "r"}, 0},
      {"frequency then data descending", {"d", 'Y', 1}, {"r", "s", "p", "q"}, 0},
      {"frequency then internal", {"d", 'Z'}, {"p", "q", "r", "s"}, 0},
      {"unknown code takes the default (formatted)", {"d", 'U'}, {"p", "q", "r", "s"}, 0},
      {"unformatted numeric, formatted order, is internal", {"n", 'M'}, {"-10", "-1", "2"}, 1},
      {"unformatted numeric, formatted descending", {"n", 'M', 1}, {"2", "-1", "-10"}, 0},
      {"unformatted numeric, data order", {"n", 'D'}, {"-1", "2", "-10"}, 0},
      {"formatted numeric keeps the text order", {"m", 'M'}, {"2.0", "-1.0", "-10.0"}, 0},
      {"formatted numeric, internal order", {"m", 'I'}, {"-10.0", "-1.0", "2.0"}, 0},
      {"formatted numeric, internal descending", {"m", 'I', 1}, {"2.0", "-1.0", "-10.0"}, 0},
  };
  for (const OrderCase& c : cases) {
    LevelizeHarness h;
    DesignPlan plan;
    plan.classes = {c.plan};
    // REF=LAST leaves the sorted order as it is, so the expected lists show the ORDER= result
    // alone. With REF=FIRST the first level would move to the end and every list would differ.
    plan.classes[0].ref = kRefLast;
    plan.effects = {EffectPlan{c.plan.name, {c.plan.name}}};
    ASSERT_TRUE(h.open("orders", {}, plan)) << c.what;
    ASSERT_TRUE(h.next_group()) << c.what;
    // Asserted rather than expected, because the level tables read below are only meaningful after
    // a finished levelization. A failure here ends the whole test, so later rows are not tried.
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << c.what;
    EXPECT_EQ(h.levels(0), c.expected) << c.what;
    EXPECT_EQ(h.design().classes[0].order_changed, c.order_changed) << c.what;
  }
}

// One row of the reference table. Where result is kRefNotALevel, expected and ref_index are
// placeholders, since the loop goes on to the next row before reading them.
struct RefCase {
  const char* what;
  ClassPlan plan;
  LevelizeResult result;
  Levels expected;
  int ref_index;  // resolved REF index (before the move)
};

// The reference is found in the sorted order and then moved behind the other levels, which keep
// their order. With REF= "b" in a b c the index is 1 and the result is a c b; ref still holds 1
// afterwards, although b now stands at index 2.
TEST(LevelOrder, ReferenceLevels) {
  const RefCase cases[] = {
      {"REF=FIRST moves the first level last", {"c", 'M', 0, kRefFirst}, LevelizeResult::kDone, {"b", "c", "a"}, 0},
      {"REF=LAST changes nothing", {"c", 'M', 0, kRefLast}, LevelizeResult::kDone, {"a", "b", "c"}, 2},
      {"no REF is LAST", {"c", 'M', 0, 0}, LevelizeResult::kDone, {"a", "b", "c"}, 2},
      {"REF= text", {"c", 'M', 0, kRefText, "b"}, LevelizeResult::kDone, {"a", "c", "b"}, 1},
      {"REF= text with leading blanks", {"c", 'M', 0, kRefText, "  b"}, LevelizeResult::kDone, {"a", "c", "b"}, 1},
      {"REF= text with trailing blanks", {"c", 'M', 0, kRefText, "b   "}, LevelizeResult::kDone, {"a", "c", "b"}, 1},
      {"REF=FIRST under data order", {"c", 'D', 0, kRefFirst}, LevelizeResult::kDone, {"a", "c", "b"}, 0},
      {"REF= numeric text", {"n", 'M', 0, kRefText, "-1"}, LevelizeResult::kDone, {"-10", "2", "-1"}, 1},
      {"REF= text without its level", {"c", 'M', 0, kRefText, "zz"}, LevelizeResult::kRefNotALevel, {}, 0},
      {"REF= text that only matches a prefix", {"c", 'M', 0, kRefText, "bb"}, LevelizeResult::kRefNotALevel, {}, 0},
  };
  for (const RefCase& c : cases) {
    LevelizeHarness h;
    DesignPlan plan;
    plan.classes = {c.plan};
    plan.effects = {EffectPlan{c.plan.name, {c.plan.name}}};
    ASSERT_TRUE(h.open("orders", {}, plan)) << c.what;
    ASSERT_TRUE(h.next_group()) << c.what;
    ASSERT_EQ(h.levelize(), c.result) << c.what;
    if (c.result == LevelizeResult::kRefNotALevel) {
      // The whole message list is compared, so a second message for the same text would also fail
      // the row.
      EXPECT_EQ(h.message_ids(), (std::vector<std::pair<int, int>>{{172, 394}})) << c.what;
      EXPECT_EQ(h.design().worst_severity, 112) << c.what;
      continue;
    }
    EXPECT_TRUE(h.message_ids().empty()) << c.what;
    EXPECT_EQ(h.levels(0), c.expected) << c.what;
    EXPECT_EQ(h.design().classes[0].ref, c.ref_index) << c.what;
  }
}

// The same plan without the full rank flag is the first row of ReferenceLevels and gives b c a.
// Here the flag suppresses the move, so a stays first.
TEST(LevelOrder, FullRankDesignKeepsTheReferenceInPlace) {
  LevelizeHarness h;
  DesignPlan plan;
  plan.classes = {{"c", 'M', 0, kRefFirst}};
  plan.effects = {EffectPlan{"c", {"c"}}};
  plan.flags |= kDesignFullRank;
  ASSERT_TRUE(h.open("orders", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  EXPECT_EQ(h.levels(0), (Levels{"a", "b", "c"}));
}

TEST(LevelOrder, FrequencyWeightsOfLevels) {
  // f: 2.7 counts 2; 0.5, -1 and missing count 0 but still create their level.
  LevelizeHarness h;
  DesignPlan plan;
  plan.classes = {{"a", 'F'}};
  plan.effects = {EffectPlan{"a", {"a"}}};
  plan.frequency = "f";
  ASSERT_TRUE(h.open("frequency", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  const ClassVariable& v = h.design().classes[0];
  // This must hold before the next check, which reads three entries through a bare pointer. Level
  // y has the weight 0 and sorts last, but keeps its place in the table.
  ASSERT_EQ(h.levels(0), (Levels{"x", "z", "y"}));
  EXPECT_EQ(std::vector<std::int64_t>(v.level_frequencies, v.level_frequencies + 3), (std::vector<std::int64_t>{2, 1, 0}));
}

// The missing level is expected as an empty text and comes before "1" in formatted order.
TEST(LevelOrder, MissingValuesFormALevelOnlyWhenAsked) {
  struct Case {
    const char* what;
    int missing_level;
    Levels expected;
  };
  const Case cases[] = {
      {"missing values excluded", 0, {"1", "2"}},
      {"missing values form a level", 1, {"", "1", "2"}},
  };
  for (const Case& c : cases) {
    LevelizeHarness h;
    DesignPlan plan;
    plan.classes = {{"a", 'M'}};
    plan.classes[0].missing_level = c.missing_level;
    plan.effects = {EffectPlan{"a", {"a"}}};
    plan.continuous = {"x"};
    ASSERT_TRUE(h.open("flags", {}, plan)) << c.what;
    ASSERT_TRUE(h.next_group());
    ASSERT_EQ(h.levelize(), LevelizeResult::kDone) << c.what;
    EXPECT_EQ(h.levels(0), c.expected) << c.what;
  }
}

}  // namespace

namespace {

// Records of one int64 key, or of an int64 key and an eight-byte text (code X with S).
struct SortCase {
  // The key codes use '-' for descending, and a null second code means a single key. The rows
  // named after frequency follow the ORDER= meaning, where the usual direction is largest count
  // first, hence "-X" for the plain one and "X" for the descending one.
  const char* what;
  const char* first;
  const char* second;
  std::int64_t key_range;   // first keys drawn from [0, key_range): small ranges repeat them
  bool text_key;            // a second key of distinct texts
};

// Copies the bytes out because the record buffer is plain unsigned char, so no int64 object is
// assumed to lie at that address.
std::int64_t int_key(const unsigned char* rec) {
  std::int64_t v;
  std::memcpy(&v, rec, 8);
  return v;
}

TEST(SortTwoKeys, SortsDistinctAndRepeatedKeysWithTheirIndexes) {
  const SortCase cases[] = {
      {"distinct ascending", "L", nullptr, std::int64_t{1} << 40, false},
      {"distinct descending", "-L", nullptr, std::int64_t{1} << 40, false},
      {"repeated ascending", "L", nullptr, 7, false},
      {"repeated descending", "-L", nullptr, 7, false},
      {"frequency then text", "-X", "S", 5, true},
      {"frequency descending then text descending", "X", "-S", 5, true},
  };
  // A fixed seed gives the same records on every run. The generator is shared by all rows, so
  // adding or reordering rows changes the data of those after them.
  std::mt19937_64 random(20261216);
  for (const SortCase& c : cases) {
    const std::int64_t n = 2000;
    const std::int32_t stride = c.text_key ? 16 : 8;
    std::vector<unsigned char> records(static_cast<std::size_t>(n * stride));
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t key = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(c.key_range));
      std::memcpy(&records[static_cast<std::size_t>(i * stride)], &key, 8);
      if (c.text_key) {
        char text[9];
        // The texts run downwards, t0002000 for the first record to t0000001 for the last, so ties
        // on the first key arrive in reverse and an ascending second key has to reorder them. Each
        // is eight characters as long as n stays below 10,000,000; the terminator is not copied
        // into the record.
        std::snprintf(text, sizeof text, "t%07lld", static_cast<long long>(n - i));
        std::memcpy(&records[static_cast<std::size_t>(i * stride + 8)], text, 8);
      }
    }
    // The sort works in place, so the unsorted bytes are kept to check where each record came
    // from.
    const std::vector<unsigned char> before = records;
    std::vector<std::int64_t> index(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) index[static_cast<std::size_t>(i)] = i;
    sort_two_keys(records.data(), n, index.data(), c.first, c.second, stride, stride);
    // Each record is the one its index names, and every index appears once.
    std::vector<std::int64_t> seen(index);
    // A copy is sorted because index must keep its pairing with the records for the comparison
    // below.
    std::sort(seen.begin(), seen.end());
    for (std::int64_t i = 0; i < n; ++i) {
      ASSERT_EQ(seen[static_cast<std::size_t>(i)], i) << c.what;
      // The comparison covers the full stride, so a text separated from its number is caught as
      // well as a wrong index.
      ASSERT_EQ(std::memcmp(&records[static_cast<std::size_t>(i * stride)],
                            &before[static_cast<std::size_t>(index[static_cast<std::size_t>(i)] * stride)],
                            static_cast<std::size_t>(stride)),
                0)
          << c.what << " record " << i;
    }
    // In order of the key codes: a leading '-' sorts that key descending.
    const bool first_descending = c.first[0] == '-';
    const bool second_descending = c.second != nullptr && c.second[0] == '-';
    for (std::int64_t i = 1; i < n; ++i) {
      const unsigned char* a = &records[static_cast<std::size_t>((i - 1) * stride)];
      const unsigned char* b = &records[static_cast<std::size_t>(i * stride)];
      const std::int64_t ka = int_key(a);
      const std::int64_t kb = int_key(b);
      if (ka != kb) {
        // For a descending key, 9 followed by 4 makes ka < kb false, which equals
        // !first_descending, also false. Equal first keys skip this check.
        EXPECT_EQ(ka < kb, !first_descending) << c.what << " record " << i;
        continue;
      }
      // With a single key, records that tie may stand in any order, so nothing more is checked for
      // them.
      if (c.text_key) {
        // The texts are distinct, so t is never 0 and its sign alone decides. Zero padding makes
        // byte order agree with numeric order.
        const int t = std::memcmp(a + 8, b + 8, 8);
        EXPECT_EQ(t < 0, !second_descending) << c.what << " record " << i;
      }
    }
  }
}

}  // namespace

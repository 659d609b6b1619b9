// Effect relations: the list rules on a table of effect pairs, the structural rules for a
// COLLECTION and a POLYNOMIAL piece, the numerical test on cross products whose column
// spaces are known, and the list utilities' edge cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "design_fixture.h"
#include "inference/containment_memo.h"
#include "inference/effect_relations.h"
#include "design/list_relations.h"
#include "inference/type3_hypothesis.h"
#include "parse/effects/parsed_effect.h"
#include "parse/statements/parsed_effect_relation.h"

namespace {

using inference_test::cross_products;
using inference_test::TestDesign;

// The relation codes are 0 for the same list, -1 when x lies within y, 1 when x contains y and 999
// when neither holds. The two functions part on repeats: {7} against {7, 7} is 999 when
// multiplicities must agree, but -1 when only membership counts.
TEST(ListRelations, CountsMultiplicitiesOrMembership) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> x, y;
    int counted, distinct;
  } cases[] = {
      {"two empty lists", {}, {}, 0, 0},
      {"empty against one", {}, {4}, -1, -1},
      {"one against empty", {4}, {}, 1, 1},
      {"x against x*x", {7}, {7, 7}, 999, -1},
      {"a within a*b", {1}, {1, 2}, -1, -1},
      {"a*b against b*a", {1, 2}, {2, 1}, 0, 0},
      {"a*c against a*b", {1, 3}, {1, 2}, 999, 999},
      {"a*b contains b", {1, 2}, {2}, 1, 1},
  };
  for (const auto& c : cases) {
    const int nx = static_cast<int>(c.x.size()), ny = static_cast<int>(c.y.size());
    // The trailing 4 is the byte size of a std::int32_t element. An empty list is passed with a
    // count of 0, so its data pointer may be null.
    EXPECT_EQ(set_relation(c.x.data(), nx, c.y.data(), ny, 4), c.counted) << c.name;
    EXPECT_EQ(distinct_set_relation(c.x.data(), nx, c.y.data(), ny, 4), c.distinct) << c.name;
  }
}

// Pairing gives each element of x its match in y, and a y element can serve more than once. Here
// x[0] = 5 and x[2] = 5 both pair with y[0], x[1] = 3 pairs with y[2], and the 9 in y stays
// unpaired.
TEST(ListRelations, FindAndPairElements) {
  std::vector<std::int32_t> x = {5, 3, 5}, y = {5, 9, 3};
  std::int32_t missing = 8;
  EXPECT_EQ(find_element(x.data(), 3, &missing, 4), 3) << "no match gives the count";
  EXPECT_EQ(find_element(x.data(), 3, &x[1], 4), 1);
  std::int32_t xi[4] = {}, yi[4] = {};
  // The assertion stops the test unless three pairs were stored, because the next check reads
  // three entries of xi and yi.
  ASSERT_EQ(pair_equal_elements(x.data(), 3, xi, y.data(), 3, yi, 4), 3);
  EXPECT_EQ((std::vector<int>{xi[0], yi[0], xi[1], yi[1], xi[2], yi[2]}), (std::vector<int>{0, 0, 1, 2, 2, 0}));
  // Null index arrays are allowed when only the number of pairs is wanted.
  EXPECT_EQ(pair_equal_elements(x.data(), 3, nullptr, y.data(), 3, nullptr, 4), 3);
}

TEST(EffectRelation, ListRulesOfEffectsWithoutPieces) {
  // CLASS positions a 0, b 1; continuous positions x 0, z 1.
  TestDesign d({{"Intercept", {}, {}, 1},
                {"a", {0}, {}, 2},
                {"x", {}, {0}, 1},
                {"a*b", {0, 1}, {}, 4},
                {"b(a)", {1, 0}, {}, 4},
                {"x*a", {0}, {0}, 2},
                {"x*x", {}, {0, 0}, 1},
                {"x*b", {1}, {0}, 2},
                {"z", {}, {1}, 1}});
  // a and b index the effects above. b(a) against a*b is 0 because order and nesting do not count.
  // x against x*x is 999 because continuous variables need equal multiplicities, and x*a against
  // x*b is 999 because the CLASS lists differ although the continuous ones agree.
  struct Case {
    int a, b, relation;
  } cases[] = {
      {1, 1, 0},    {0, 1, -1}, {1, 0, 1},   {0, 2, 999}, {2, 0, 999}, {1, 3, -1}, {3, 1, 1},
      {4, 3, 0},    {2, 5, -1}, {5, 2, 1},   {2, 6, 999}, {5, 7, 999}, {2, 1, 999}, {2, 8, 999},
  };
  for (const auto& c : cases)
    EXPECT_EQ(effect_relation(d.effect(c.a), d.effect(c.b)), c.relation)
        << d.effects[c.a].name << " against " << d.effects[c.b].name;
}

// The result only points into the two vectors, so they must outlive it and must not be resized
// while the design is in use.
ConstructedEffect piece(std::int32_t kind, std::vector<std::int32_t>* classes, std::vector<std::int32_t>* cont) {
  ConstructedEffect q{};
  q.kind = kind;
  q.class_count = static_cast<std::int32_t>(classes->size());
  q.classes = classes->data();
  q.continuous_count = static_cast<std::int32_t>(cont->size());
  q.continuous = cont->data();
  return q;
}

TEST(EffectRelation, ConstructedPiecesAgainstTheIntercept) {
  // The last braces of an effect hold indexes into the piece list at the end of the design, so "c"
  // uses piece 0 and "p" piece 1.
  std::vector<std::int32_t> members = {0, 1}, none, x = {0};
  TestDesign d({{"Intercept", {}, {}, 1}, {"c", {}, {}, 3, {0}}, {"p", {}, {}, 2, {1}}}, false,
               {piece(kCollection, &members, &none), piece(kPolynomial, &none, &x)});
  EXPECT_EQ(effect_relation(d.effect(1), d.effect(0)), 1) << "a COLLECTION of CLASS members spans the constant";
  EXPECT_EQ(effect_relation(d.effect(0), d.effect(1)), -1);
  EXPECT_EQ(effect_relation(d.effect(2), d.effect(0)), 999) << "a polynomial needs the memo";
}

TEST(EffectRelation, NumericalTestThroughTheMemo) {
  // Columns: Intercept | p1 p2 (polynomial: x, x^2) | s1 s2 (splits of the constant).
  const double xs[] = {1, 2, 3, 4, 5};
  std::vector<std::vector<double>> rows;
  // The first row is {1, 1, 1, 1, 0} and the last {1, 5, 25, 0, 1}. The last two columns add up to
  // 1 in each row, which puts the constant in the span of s, while no combination of x and x^2
  // equals 1 at all five points.
  for (int i = 0; i < 5; ++i) rows.push_back({1, xs[i], xs[i] * xs[i], i < 2 ? 1.0 : 0.0, i < 2 ? 0.0 : 1.0});
  std::vector<std::int32_t> none, x = {0}, members = {0};
  TestDesign d({{"Intercept", {}, {}, 1}, {"p", {}, {}, 2, {0}}, {"s", {}, {}, 2, {1}}}, false,
               {piece(kPolynomial, &none, &x), piece(kSpline, &none, &x)});
  std::vector<double> xx = cross_products(rows, 5);
  // This has to come before the memo is read: it is what sets containment_memo on the effects with
  // pieces.
  ASSERT_EQ(alloc_containment_memo(&d.design, xx.data(), 5, &inference_test::g_calloc), 0);
  const ContainmentMemo* memo = d.effects[1].containment_memo;
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(d.effects[2].containment_memo, memo) << "one memo shared by the effects with pieces";
  EXPECT_EQ(d.effects[0].containment_memo, nullptr);
  EXPECT_EQ(test_containment_numerically(d.effect(2), d.effect(0), memo), 1) << "s1 + s2 is the constant";
  EXPECT_EQ(test_containment_numerically(d.effect(1), d.effect(0), memo), 999) << "x, x^2 miss the constant";
  EXPECT_EQ(test_containment_numerically(d.effect(2), d.effect(2), memo), 0) << "equal column counts";
  // Without a memo there are no cross products to test, so the pair that gave 1 above falls back
  // to 999.
  EXPECT_EQ(test_containment_numerically(d.effect(2), d.effect(0), nullptr), 999);
  // Only the second effect carries a memo here, and that is enough. The order is reversed from the
  // direct call above, so the sign turns to -1.
  EXPECT_EQ(effect_relation(d.effect(0), d.effect(2)), -1);
  EXPECT_EQ(effect_relation(d.effect(1), d.effect(0)), 999);
  // Both effects share one memo, so freeing it must clear both pointers or one would be left
  // dangling.
  free_containment_memo(&d.design);
  EXPECT_EQ(d.effects[1].containment_memo, nullptr);
  EXPECT_EQ(d.effects[2].containment_memo, nullptr);
}

TEST(EffectRelation, NumericalTestCountsAResidualOfExactlyEpsilonAsZero) {
  // Column 1 = column 0 plus a part orthogonal to it of squared length eps.
  const double eps = 1.110223024625157e-9;
  std::vector<std::int32_t> none, x = {0};
  TestDesign d({{"u", {}, {}, 1, {0}}, {"v", {}, {}, 1, {0}}}, true, {piece(kPolynomial, &none, &x)});
  // This is the packed lower triangle: 1 for column 0, 1 for the cross product, 1 + eps for column
  // 1. Removing column 0 from column 1 leaves (1 + eps) - 1 * 1 / 1 = eps, which sits on the limit
  // and must still count as zero.
  std::vector<double> xx = {1, 1, 1 + eps};
  ASSERT_EQ(alloc_containment_memo(&d.design, xx.data(), 2, &inference_test::g_calloc), 0);
  EXPECT_EQ(test_containment_numerically(d.effect(0), d.effect(1), d.effects[0].containment_memo), 0);
  // The residual is now 4 eps, above the limit, so the same pair turns from 0 to 999 under a newly
  // allocated memo.
  xx[2] = 1 + 4 * eps;
  free_containment_memo(&d.design);
  ASSERT_EQ(alloc_containment_memo(&d.design, xx.data(), 2, &inference_test::g_calloc), 0);
  EXPECT_EQ(test_containment_numerically(d.effect(0), d.effect(1), d.effects[0].containment_memo), 999);
  free_containment_memo(&d.design);
}

TEST(LsmeansEffectCheck, ContinuousVariablesAndPieceKinds) {
  std::vector<std::int32_t> members = {0}, none, w = {0};
  TestDesign d({{"a", {0}, {}, 2},
                {"a*x", {0}, {0}, 2},
                {"lag", {}, {}, 2, {0}},
                {"mm", {}, {}, 2, {1}},
                {"two", {}, {}, 4, {0, 2}}},
               true,
               {piece(kLag, &members, &none), piece(kMultimember, &members, &w), piece(kCollection, &members, &none)});
  // 0 accepts an effect and 1 rejects it. The continuous x in a*x and the weight w of the
  // multimember piece lead to 1, while the lag piece with a CLASS member and no continuous
  // variable passes.
  const int expected[] = {0, 1, 0, 1, 1};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(check_lsmeans_effect(&d.design, k), expected[k]) << d.effects[k].name;
  // The design has effects 0 to 4, so 5 and -1 are the nearest indexes outside it. Both are
  // rejected rather than used to read an effect.
  EXPECT_EQ(check_lsmeans_effect(&d.design, 5), 1);
  EXPECT_EQ(check_lsmeans_effect(&d.design, -1), 1);
}

}  // namespace

namespace {

TEST(ParsedEffectRelation, ListRulesBeforeTheDesignsExist) {
  // CLASS codes a 1, b 2; continuous code x 7.
  std::int32_t one[] = {1}, two[] = {2}, one_two[] = {1, 2}, seven[] = {7}, seven_seven[] = {7, 7};
  // A CodeList made here points at the caller's array, so the arrays are declared first and live
  // as long as the effects.
  auto list = [](std::int32_t* codes, int count) { return CodeList{count, count, codes}; };
  // Value initialization leaves the lists that are not assigned below empty, so x has no CLASS
  // variables and a no continuous ones.
  ParsedEffect a{}, ab{}, b_in_a{}, x{}, xx{};
  a.crossed = list(one, 1);
  ab.crossed = list(one_two, 2);
  b_in_a.crossed = list(two, 1);
  b_in_a.nested = list(one, 1);
  x.continuous = list(seven, 1);
  xx.continuous = list(seven_seven, 2);
  EXPECT_EQ(parsed_effect_relation(&a, &a), 0);
  EXPECT_EQ(parsed_effect_relation(&a, &ab), -1);
  EXPECT_EQ(parsed_effect_relation(&ab, &a), 1);
  EXPECT_EQ(parsed_effect_relation(&b_in_a, &ab), 0) << "nesting does not matter, the variables do";
  EXPECT_EQ(parsed_effect_relation(&x, &xx), 999);
  EXPECT_EQ(parsed_effect_relation(&x, &a), 999);
}

}  // namespace

namespace {

TEST(MatchColumnLevels, SharedClassVariablesMustAgree) {
  TestDesign d({{"a", {0}, {}, 2}, {"a*b", {0, 1}, {}, 4}, {"c", {2}, {}, 3}}, true);
  // Each column of an effect has one row here, with a zero-based level for each of its CLASS
  // variables. Column 2 of a*b is the pair (1, 0), which is a2b1.
  std::int32_t a_rows[] = {0, 1}, ab_rows[] = {0, 0, 0, 1, 1, 0, 1, 1}, c_rows[] = {0, 1, 2};
  d.effects[0].combination_table = a_rows;
  d.effects[1].combination_table = ab_rows;
  d.effects[2].combination_table = c_rows;
  // Column 1 of a holds level 1 and column 2 of a*b holds (1, 0). Only a is shared, and its levels
  // agree, so b plays no part.
  EXPECT_EQ(match_column_levels(d.effect(0), 1, d.effect(1), 2), 1) << "a2 and a2b1";
  EXPECT_EQ(match_column_levels(d.effect(0), 0, d.effect(1), 3), 0) << "a1 and a2b2";
  EXPECT_EQ(match_column_levels(d.effect(1), 3, d.effect(0), 1), 1) << "either order";
  EXPECT_EQ(match_column_levels(d.effect(0), 0, d.effect(2), 2), 1) << "no shared variable";
}

}  // namespace

namespace {

TEST(EffectRelationMemo, CachesBothDirectionsOnFirstUse) {
  std::vector<std::int32_t> members = {0, 1}, none;
  TestDesign d({{"Intercept", {}, {}, 1}, {"c", {}, {}, 3, {0}}, {"a", {0}, {}, 2}}, false,
               {piece(kCollection, &members, &none)});
  // The effects have 1 + 3 + 2 = 6 columns, and a packed triangle of order 6 holds 6 * 7 / 2 = 21
  // values.
  std::vector<double> xx(21, 1.0);
  ASSERT_EQ(alloc_containment_memo(&d.design, xx.data(), 6, &inference_test::g_calloc), 0);
  ContainmentMemo* memo = d.effects[1].containment_memo;
  EXPECT_EQ(get_effect_relation_memo(&d.design, 1, 0), 1);
  EXPECT_EQ(memo->relations[1][0], 1);
  EXPECT_EQ(memo->relations[0][1], -1) << "the opposite sign for the reverse pair";
  // A value that the rules would not give is planted in the cache, so getting it back proves that
  // the second call did not compute the relation again.
  memo->relations[1][0] = 999;
  EXPECT_EQ(get_effect_relation_memo(&d.design, 1, 0), 999) << "answered from the cache";
  EXPECT_EQ(get_effect_relation_memo(&d.design, 0, 2), -1) << "neither effect has a memo: the list rules";
  // The answer from the list rules is not stored, so this entry of the other effect's memo keeps
  // its initial mark.
  EXPECT_EQ(memo->relations[0][2], kRelationUnknown);
  free_containment_memo(&d.design);
}

}  // namespace

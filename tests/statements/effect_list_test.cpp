// Effect lists read through the statement parser: term expansion order, duplicates, naming
// within the length limit, ranges, nested effects and every catalog-174 error path. The
// expected effects and names follow the language's rules for these small programs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "effect_test_harness.h"
#include "parse/effects/term_expansion.h"

namespace {

using Names = std::vector<std::string>;

// The names are 10, 16, 30 and 32 characters long, to reach the effect-name limit of 20 and the
// variable-name limit of 32. They go behind the variables the host already has, so those keep
// their numbers. Call it before parse(), since names are looked up in host.variables while the
// text is read.
void add_long_variables(EffectTestStep& step) {
  step.host.variables.push_back({"abcdefghij", true});
  step.host.variables.push_back({"klmnopqrstuvwxyz", true});
  step.host.variables.push_back({"a_thirty_character_variable_nm", true});
  step.host.variables.push_back({"exactly_thirty_two_characters_xx", true});
}

// The name also becomes the suffix of the generated test's name, so it has to be unique in the
// table and made of letters, digits and underscores.
struct ModelCase {
  const char* name;
  const char* program;
  Names model_effects;  // MODEL statement's effect list, in order
  Names continuous;     // slot 1 of the procedure statement
};

class ModelEffects : public ::testing::TestWithParam<ModelCase> {};

// A failed parse prints the message numbers and the trace, and ASSERT stops there, because the
// lists of a step that ended early say nothing about expansion order.
TEST_P(ModelEffects, ReadsTheStatedEffects) {
  const ModelCase& c = GetParam();
  EffectTestStep step;
  add_long_variables(step);
  ASSERT_EQ(step.parse(c.program), 0) << step.message_ids() << step.trace;
  EXPECT_EQ(step.effect_names("MODEL", 5), c.model_effects);
  EXPECT_EQ(step.continuous_names(), c.continuous);
}

// A bar adds one operand at a time, first alone and then crossed with what is already there: a|b|c
// gives a, then b and a*b, then c, a*c, b*c and a*b*c, and @2 drops the last. With the default
// limit of 20, abcdefghij*klmnopqrstuvwxyz (10+1+16 = 27) loses six characters from the wider
// piece, then one from the first: 9+1+10 = 20. In "t x3 x1-x3" the variable x3 keeps its earlier
// place, so the range adds just x1 and x2.
const ModelCase kModelCases[] = {
    {"crossing", "class a b; model y = a b a*b;", {"a", "b", "a*b"}, {}},
    {"repeated_effect_listed_once", "class a b; model y = a b a b*a;", {"a", "b", "a*b"}, {}},
    {"class_self_crossing_is_the_effect", "class a; model y = a*a a;", {"a"}, {}},
    {"continuous_square_differs", "model y = dose dose*dose;", {"dose", "dose*dose"}, {"dose"}},
    {"bar_order", "class a b c; model y = a|b|c;", {"a", "b", "a*b", "c", "a*c", "b*c", "a*b*c"}, {}},
    {"bar_at_limit", "class a b c; model y = a|b|c@2;", {"a", "b", "a*b", "c", "a*c", "b*c"}, {}},
    {"bar_same_operand", "class a; model y = a|a;", {"a"}, {}},
    {"bar_continuous_square", "model y = dose|dose;", {"dose", "dose*dose"}, {"dose"}},
    {"bar_drops_crossed_and_nested", "class a b; model y = a|b(a);", {"a", "b(a)"}, {}},
    {"nested_names", "class a b c; model y = a(b c);", {"a(b*c)"}, {}},
    {"nested_star", "class a b c; model y = a(c*b);", {"a(b*c)"}, {}},
    {"continuous_first_in_name", "class a; model y = a*dose;", {"dose*a"}, {"dose"}},
    {"class_statement_order_in_name", "class b a; model y = a*b;", {"b*a"}, {}},
    {"numbered_range_in_data_set_order", "model y = x1-x3;", {"x1", "x2", "x3"}, {"x1", "x2", "x3"}},
    {"range_after_registered_variable", "model y = t x3 x1-x3;", {"t", "x3", "x1", "x2"}, {"t", "x3", "x1", "x2"}},
    {"positional_range", "model y = x1--x3;", {"x1", "x2", "x3"}, {"x1", "x2", "x3"}},
    {"prefix_list", "model y = x:;", {"x1", "x2", "x3"}, {"x1", "x2", "x3"}},
    {"long_name_cut_to_limit", "model y = a_thirty_character_variable_nm;", {"a_thirty_character_v"},
     {"a_thirty_character_variable_nm"}},
    {"widest_piece_cut_first", "class abcdefghij klmnopqrstuvwxyz; model y = abcdefghij*klmnopqrstuvwxyz;",
     {"abcdefghi*klmnopqrst"}, {}},
    {"namelen_raises_limit", "tovarin data=trial namelen=40; class abcdefghij klmnopqrstuvwxyz; "
                             "model y = abcdefghij*klmnopqrstuvwxyz;",
     {"abcdefghij*klmnopqrstuvwxyz"}, {}},
    {"seventeen_pieces", "model y = dose*dose*dose*dose*dose*dose*dose*dose*dose*dose*dose*dose*dose*dose*dose*dose*dose;",
     {"LONGNAME EFFECT"}, {"dose"}},
    {"effect_statement_name", "class a b; effect q = collection(a b); model y = q a q*q;", {"q", "a", "q*q"}, {}},
    {"thirty_two_character_name", "model y = exactly_thirty_two_characters_xx;", {"exactly_thirty_two_c"},
     {"exactly_thirty_two_characters_xx"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModelEffects, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The status stays 0, so 174/10 does not stop the step. Comparing the whole id string also shows
// that no second message comes with it.
TEST(EffectLists, SeventeenPiecesWarn) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("model y = t*t*t*t*t*t*t*t*t*t*t*t*t*t*t*t*t;"), 0);
  EXPECT_EQ(step.message_ids(), "174/10");
}

// The effect before the stray @2 is kept and the list is read on to a*y. That one is named y*a
// because y is continuous here and continuous pieces come first in a name.
TEST(EffectLists, AtOperatorWithoutOperatorWarnsAndIsIgnored) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("class a; model y = a@2 a*y;"), 0);
  EXPECT_EQ(step.message_ids(), "174/16");
  EXPECT_EQ(step.effect_names("MODEL", 5), (Names{"a", "y*a"}));
}

// A CLASS variable crossed with itself collapses, a*a giving a, but q from an EFFECT statement
// does not: both codes stay and are equal. They start at kEffectCodeBase, which is the code of the
// first EFFECT name.
TEST(EffectLists, EffectNameCrossedWithItselfKeepsBothCodes) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("class a; effect q = collection(a); model y = q*q;"), 0) << step.message_ids();
  // at(0) throws on an empty list, so a lost effect fails the test instead of reading past the
  // end.
  const ParsedEffect* e = step.effects("MODEL", 5).at(0);
  ASSERT_EQ(e->crossed.count, 2);
  EXPECT_EQ(e->crossed.codes[0], kEffectCodeBase);
  EXPECT_EQ(e->crossed.codes[1], kEffectCodeBase);
}

// TEST keeps a repeated effect as a further entry, so "a b a" gives three entries, the first and
// third being the same pointer. LSMEANS drops the repeat, and "a a" gives one.
TEST(EffectLists, RepeatingStatementsKeepEveryEntry) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("class a b; model y = a b; test a b a; lsmeans a a;"), 0) << step.message_ids();
  std::vector<const ParsedEffect*> test = step.effects("TEST", 1);
  ASSERT_EQ(test.size(), 3u);
  EXPECT_EQ(test[0], test[2]);
  EXPECT_EQ(step.effects("MODEL", 5)[0], test[0]);  // the MODEL's own effect
  EXPECT_EQ(step.effects("LSMEANS", 1).size(), 1u);
}

// A code is the zero-based position in the variable's list. With "class b a", b is 0 and a is 1,
// so a*dose*b stores 0 then 1 although a was written first. The continuous part has its own list,
// in which dose is 0.
TEST(EffectLists, CodesAreSortedPositions) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("class b a; model y = a*dose*b;"), 0);
  const ParsedEffect* e = step.effects("MODEL", 5).at(0);
  ASSERT_EQ(e->crossed.count, 2);
  EXPECT_EQ(e->crossed.codes[0], 0);
  EXPECT_EQ(e->crossed.codes[1], 1);
  ASSERT_EQ(e->continuous.count, 1);
  EXPECT_EQ(e->continuous.codes[0], 0);
}

// RANDOM opens a frame of its own between MODEL and TEST. The harness's hook_begin puts the MODEL
// frame back before TEST is read, and there the effect a is found.
TEST(EffectLists, TestEffectsResolveInTheModelFrame) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("class a b; model y = a; random b; test a;"), 0) << step.message_ids();
  EXPECT_EQ(step.effect_names("TEST", 1), (Names{"a"}));
}

struct ErrorCase {
  const char* name;
  const char* program;
  // The whole string is compared, so an extra message or another order fails the case.
  const char* messages;  // catalog/number of every message, in order
  // Texts come with their length in front: "5|dosex|4|dose" is the five-character name that was
  // read, then the four-character variable it was matched to.
  const char* argument;  // arguments of the last message ("" none)
  int status;
};

class EffectErrors : public ::testing::TestWithParam<ErrorCase> {};

// A step can stop through an exception from a service or hook, or return a nonzero parse status.
// Both reach this test as the value of parse().
TEST_P(EffectErrors, ReportAndStop) {
  const ErrorCase& c = GetParam();
  EffectTestStep step;
  add_long_variables(step);
  EXPECT_EQ(step.parse(c.program), c.status);
  EXPECT_EQ(step.message_ids(), c.messages);
  // back() on an empty vector is undefined, and one case expects no message at all.
  if (!step.messages.empty()) {
    EXPECT_EQ(step.messages.back().args, c.argument);
  }
}

// The two 856/125 cases get their message from the harness's hook_begin, which records the bare
// keyword, so their argument has no length in front. The 33-character name is one past the limit,
// and its message quotes the 32-character variable that shares its beginning.
const ErrorCase kErrorCases[] = {
    {"unknown_name", "model y = zz;", "174/6", "2|zz", 2000},
    {"name_longer_than_a_variable", "model y = dosex;", "174/2409", "5|dosex|4|dose", 2000},
    {"nesting_variable_not_class", "class a; model y = a(dose);", "174/1", "", 2000},
    {"range_endpoint_crossing", "class a b; model y = a*b-x1;", "174/7", "", 2000},
    {"range_with_bar", "class a b c; model y = a-b|c;", "174/4", "", 2000},
    // The parser refuses the order before any statement is read: a message of its own, not one of these.
    {"class_after_model", "class a; model y = a; class b;", "", "", 2000},
    {"lsmeans_effect_not_in_model", "class a b; model y = a; lsmeans b;", "174/2", "1|b|7|LSMEANS|7|LSMEANS", 2000},
    {"test_effect_not_in_model", "class a b; model y = a; test a*b;", "174/2", "3|a*b|4|TEST|4|TEST", 2000},
    {"lsmeans_continuous_without_effect_statement", "model y = dose; lsmeans dose;", "174/3", "4|dose", 2000},
    {"repeated_continuous", "class a; model y = a; repeated dose;", "174/9", "4|dose|4|dose", 2000},
    {"character_variable_registered", "class a; model y = _character_;", "174/8", "4|name", 2000},
    {"character_variable_named", "class a; model y = a name;", "174/8", "4|name", 2000},
    {"random_before_model", "class a; random a;", "856/125", "RANDOM", 2000},
    {"lsmeans_before_model", "class a; lsmeans a;", "856/125", "LSMEANS", 2000},
    {"prefix_after_bar", "class a; model y = a|x:;", "174/93", "", 2000},
    {"effect_named_like_variable", "class a; effect dose = collection(a); model y = a;", "174/30", "4|dose", 2000},
    {"effect_names_repeated", "class a b; effect q = collection(a); effect Q = collection(b); model y = a;", "174/22",
     "1|Q", 2000},
    {"effect_name_nested", "class a b; effect q = collection(a b); model y = a(q);", "174/31", "1|q", 2000},
    {"name_past_32_characters", "model y = exactly_thirty_two_characters_xxy;", "174/2409",
     "33|exactly_thirty_two_characters_xxy|32|exactly_thirty_two_characters_xx", 2000},
    {"effect_statement_after_model", "class a; model y = a; effect q = collection(a);", "174/5", "6|EFFECT", 2000},
};

INSTANTIATE_TEST_SUITE_P(Cases, EffectErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The semantic trace of a nested effect, a crossing and a bar term, addresses masked. The
// golden file was checked line by line against the trace rules of the effect chain.
TEST(EffectLists, SemanticTraceGolden) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("class a b; model y = a b(a) a|dose;", true), 0);
  // Addresses change from run to run, and a null pointer may print as (nil), so both forms and the
  // blanks before them become one fixed mark.
  std::string trace = std::regex_replace(step.trace, std::regex("= +(0x[0-9a-f]+|\\(nil\\))"), "= <ptr>");
  std::ifstream golden(QOR_SOURCE_DIR "/tests/statements/golden/sem_trace_nested_crossed_bar.txt");
  // Without this check an unreadable golden file would count as empty expected text and the
  // failure would look like a wrong trace.
  ASSERT_TRUE(golden.good());
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(trace, expected.str());
}

// The parse sets up the context and a current frame, and its program has no bar, so the direct
// call finds an empty bar list. The call ends the step with 1012, which call_until_end turns from
// an exception into a return value.
TEST(EffectLists, EmptyBarListEndsTheStepAfterItsNote) {
  EffectTestStep step;
  ASSERT_EQ(step.parse("class a; model y = a;"), 0);
  EXPECT_EQ(step.call_until_end([] { AddBarEffects(); }), 1012);
  EXPECT_EQ(step.message_ids(), "174/97");
  EXPECT_NE(step.trace.find("NOTE: AddBarEffects: barhead is null"), std::string::npos);
}

// The variable name is of character type and is refused after dose has been registered. The
// continuous list must then hold dose alone, without the refused variable. The nodes belong to the
// step, so they can still be read after the parse has ended early.
TEST(EffectLists, CharacterCheckRestoresContinuousList) {
  EffectTestStep step;
  EXPECT_EQ(step.parse("class a; model y = dose name;"), 2000);
  EXPECT_EQ(step.continuous_names(), (Names{"dose"}));
}

}  // namespace

// Variable lists in data-set order, keywords used as variable names, statement nodes and
// keyword texts, data-set options, RUN, hooks and the parse trace.
#include <gtest/gtest.h>

#include "parser_test_host.h"
#include "token_stream.h"

using namespace qor::abi;

namespace {

// The numbers are compared as a sequence, so a case fixes the order of the expansion as well as
// its members.
struct ListCase {
  const char* list;
  std::vector<int> numbers;  // variable numbers: positions in the test data set from 1
};

// Data set order (numbers from 1): y a b c x1 x2 x3 s p r e cl name(char) dose t.
TEST(VariableLists, FormsExpandInDataSetOrder) {
  // Single names keep the order written, so "c a" gives 4 then 2. x1-x3 runs over the suffixes,
  // b--x2 over data set positions 3 to 6, and a typed range drops the other type: e-numeric-dose
  // spans 11 to 14 but leaves out 13, the character variable.
  const ListCase cases[] = {
      {"c a", {4, 2}},
      {"x1-x3", {5, 6, 7}},
      {"X3-x3", {7}},
      {"b--x2", {3, 4, 5, 6}},
      {"e-numeric-dose", {11, 12, 14}},
      {"cl-character-t", {13}},
      {"cl-char-t", {13}},
      {"x:", {5, 6, 7}},
      {"_numeric_", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15}},
      {"_character_", {13}},
      {"_char_", {13}},
      {"_all_", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"'name'n", {13}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.list);
    ParsedStep step;
    step.parse(std::string("tovarin; id ") + c.list + ";");
    // A failed ASSERT leaves the whole test, so the cases after it do not run; a wrong expansion
    // below fails only its own case.
    ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
    EXPECT_EQ(slot_ints(*step.node(0), 3), c.numbers);
  }
}

// Variables called like keywords parse as variables wherever a variable may stand.
TEST(VariableLists, KeywordsAsVariableNames) {
  struct Case {
    const char* program;
    // Index of the slot in the first node that the statement fills: 2 for class, 4 for weight, 0
    // for by. In "id s; weight e;" only the weight slot is compared.
    int slot;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"class s p r e cl;", 2, {8, 9, 10, 11, 12}},
      {"id s; weight e;", 4, {11}},
      {"by cl;", 0, {12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ParsedStep step;
    step.parse(std::string("tovarin; ") + c.program);
    ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
    EXPECT_EQ(slot_ints(*step.node(0), c.slot), c.numbers);
  }
  ParsedStep model;
  // The word s stands here as the response, as a MODEL option and as a RANDOM option, so its
  // meaning has to come from its position.
  model.parse("tovarin; model s = p r / s cl; random e / s;");
  ASSERT_EQ(model.context.parse_status, 0) << model.log_text();
  EXPECT_EQ(slot_ints(*model.node(1), 2), std::vector<int>{8});
  // After the slash the words are options and set bits instead of filling slots. Bit numbers
  // belong to the statement: s is one of bits 11 and 12 on MODEL but bit 6 on RANDOM.
  EXPECT_EQ(set_bits(*model.node(1)), (std::vector<int>{11, 12}));
  EXPECT_EQ(set_bits(*model.node(2)), std::vector<int>{6});
}

// The word descending applies to the variable after it, so a stays ascending. notsorted is a flag
// of the whole statement and must not be counted as a third variable.
TEST(VariableLists, ByDescendingFlags) {
  ParsedStep step;
  step.parse("tovarin; by a descending b notsorted;");
  ASSERT_EQ(step.outcome.by_variables.size(), 2u);
  EXPECT_FALSE(step.outcome.by_variables[0].descending);
  EXPECT_TRUE(step.outcome.by_variables[1].descending);
  EXPECT_TRUE(step.outcome.by_notsorted);
}

TEST(StatementNodes, KeywordsAndSlotCounts) {
  ParsedStep step;
  step.parse(
      "tovarin; model y=a; random a; repeated / subject=b; test a; lsmean a; estimate 'e' a 1;"
      " contrast 'c' a 1; parms (1); output; performance; nloptions; effect m = mm(a b);");
  ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
  struct Want {
    const char* keyword;
    int slots;
  };
  // In program order, since the loop follows the next pointers from the first node. The null check
  // after the loop shows that the chain has no node beyond these.
  const Want want[] = {{"TOVARIN", 57}, {"MODEL", 24},   {"RANDOM", 14},   {"REPEATED", 11},
                       {"TEST", 4},     {"LSMEAN", 24},  {"ESTIMATE", 27}, {"CONTRAST", 27},
                       {"PARMS", 8},    {"OUTPUT", 35},  {"PERFORMANCE", 4}, {"NLOPTIONS", 80},
                       {"EFFECT", 26}};
  const StatementNode* n = step.node(0);
  for (const Want& w : want) {
    ASSERT_NE(n, nullptr) << w.keyword;
    EXPECT_STREQ(n->keyword, w.keyword);
    EXPECT_EQ(n->slot_count, w.slots) << w.keyword;
    n = n->next;
  }
  EXPECT_EQ(n, nullptr);
}

// The host records name, option text and a number, 1 for the input and 2 for the output. The
// option text arrives without its outer parentheses but otherwise unchanged, and the semicolon
// inside the quotes does not end the statement.
TEST(StatementNodes, DataSetOptionsReachTheHost) {
  ParsedStep step;
  step.parse("tovarin data=work.trial(where=(a>1) keep=y a); output out=res(label='x;y');");
  ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
  ASSERT_EQ(step.host.opened.size(), 2u);
  EXPECT_EQ(step.host.opened[0], "work.trial|where=(a>1) keep=y a|1");
  EXPECT_EQ(step.host.opened[1], "res|label='x;y'|2");
  // Opening res later must not move the lookup away from the input data set.
  EXPECT_EQ(step.context.lookup_data_set, &step.host.input_tag);
}

TEST(StatementNodes, RunEndsTheStep) {
  ParsedStep step;
  step.parse("tovarin; class a; run; class b;");
  // b is variable 3; its absence shows that the CLASS statement after run was not added to the
  // list.
  EXPECT_EQ(slot_ints(*step.node(0), 2), std::vector<int>{2});
}

// The hooks receive only the ParseContext, so the counts live in globals and must be reset before
// a parse that checks them.
int g_begin_calls = 0, g_end_calls = 0;
int32_t count_begin(ParseContext*) { return ++g_begin_calls, 0; }
int32_t count_end(ParseContext*) { return ++g_end_calls, 0; }
// Relies on count_begin being installed as well: the count reaches 2 when the second statement
// begins, and the non-zero return then asks the parser to stop.
int32_t stop_at_second(ParseContext*) { return g_begin_calls >= 2 ? 1 : 0; }

TEST(StatementNodes, HooksAroundEveryStatement) {
  ParserHooks hooks{};
  hooks.begin_statement = count_begin;
  hooks.end_statement = count_end;
  g_begin_calls = g_end_calls = 0;
  ParsedStep step;
  fill_grammar_descriptor(step.descriptor);
  ValueHolderRecord holder{};
  // Set after the descriptor is filled, so that the fill cannot replace it.
  step.descriptor.text_holder = &holder;
  qor::host::parse_step_statements(step.descriptor, step.context, 0, &hooks,
                                   "tovarin; model y=a; test a;", step.host, step.arena, step.outcome);
  EXPECT_EQ(g_begin_calls, 3);
  EXPECT_EQ(g_end_calls, 3);
  // The holder ends with the keyword of the last statement; it is read by length, without relying
  // on a terminator.
  EXPECT_EQ(std::string(holder.data, holder.length), "TEST");

  // count_begin is still installed. The end of tovarin sees a count of 1 and goes on, the end of
  // model sees 2 and stops, so test does not begin and the count stays at 2.
  hooks.end_statement = stop_at_second;
  g_begin_calls = 0;
  ParsedStep stopped;
  fill_grammar_descriptor(stopped.descriptor);
  qor::host::parse_step_statements(stopped.descriptor, stopped.context, 0, &hooks,
                                   "tovarin; model y=a; test a;", stopped.host, stopped.arena, stopped.outcome);
  EXPECT_TRUE(stopped.outcome.stopped_by_hook);
  EXPECT_EQ(g_begin_calls, 2);
}

TEST(StatementNodes, TraceLevels) {
  struct Case {
    int level;
    bool syntax, semantic;
  };
  // The level works as two bits: 1 turns on the SEM lines, 2 the SYN lines, and 3 both.
  for (Case c : {Case{0, false, false}, Case{1, false, true}, Case{2, true, false}, Case{3, true, true}}) {
    ParsedStep step;
    step.parse("tovarin;", c.level);
    std::string log = step.log_text();
    EXPECT_EQ(log.find("SYN:") != std::string::npos, c.syntax) << c.level;
    EXPECT_EQ(log.find("SEM:") != std::string::npos, c.semantic) << c.level;
  }
}

struct EffectCall {
  int number, argument;
  std::string token;
};
std::vector<EffectCall> g_effect_calls;
void record_effect_action(void*, const ParserToken* t, const ParserActionRecord* a) {
  // The text is copied by its length, so the record does not depend on the token after the call.
  g_effect_calls.push_back({a->number, a->argument, std::string(t->text, t->length)});
}

// The effect actions reach the module's routine with the look-ahead token.
TEST(StatementNodes, EffectActionsCallTheModuleRoutine) {
  g_effect_calls.clear();
  ParsedStep step;
  step.context.effect_routine = record_effect_action;
  step.parse("tovarin; model y = a*b(c) x1-x3 / s;");
  ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
  std::vector<std::pair<int, std::string>> got;
  for (const auto& c : g_effect_calls) got.push_back({c.number, c.token});
  // An effect closes only when the parser has seen the token after it, so calls 5 and 6 for a*b(c)
  // carry x1 and the last pair carries the slash. In the range, the 5 at "-" is followed by 10
  // with x3 instead of 6.
  std::vector<std::pair<int, std::string>> want = {
      {8, "a"}, {7, "a"}, {0, "a"}, {1, "a"}, {1, "b"}, {2, "c"}, {5, "x1"}, {6, "x1"},
      {8, "x1"}, {7, "x1"}, {0, "x1"}, {1, "x1"}, {5, "-"}, {10, "x3"}, {8, "x3"}, {7, "x3"},
      {0, "x3"}, {1, "x3"}, {5, "/"}, {6, "/"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(step.context.effect_slot, 5);
}

}  // namespace

namespace {

std::vector<std::string> g_peeks;
// At each crossing variable, looks two tokens past the look-ahead.
void peek_at_crossing(void* parser, const ParserToken* t, const ParserActionRecord* a) {
  // Action 1 comes once for a variable outside parentheses, as the expected calls of the test
  // above show.
  if (a->number != 1) return;
  auto* stream = static_cast<qor::host::TokenStream*>(parser);
  const ParserToken* next = stream->peek_after(t);
  const ParserToken* after = next ? stream->peek_after(next) : nullptr;
  g_peeks.push_back(std::string(t->text, t->length) + ">" + (next ? std::string(next->text, next->length) : "") +
                    ">" + (after ? std::string(after->text, after->length) : ""));
}

}  // namespace

// The effect routine may read ahead of the parser's look-ahead without disturbing the parse.
TEST(StatementNodes, EffectRoutineReadsAhead) {
  g_peeks.clear();
  ParsedStep step;
  step.context.effect_routine = peek_at_crossing;
  step.parse("tovarin; class p; model y = a*b c;");
  ASSERT_EQ(step.context.parse_status, 0) << step.log_text();
  // After c come the semicolon and then nothing, hence the empty third part. That b and c still
  // get their own entries shows that peeking consumed no token.
  EXPECT_EQ(g_peeks, (std::vector<std::string>{"a>*>b", "b>c>;", "c>;>"}));
  EXPECT_EQ(slot_ints(*step.node(0), 2), std::vector<int>{9});
}

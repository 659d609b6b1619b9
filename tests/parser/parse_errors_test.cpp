// Malformed statements, range failures and statement-order errors: each gives its
// message, sets the parse status 2000, and parsing resumes at the next statement. A syntax
// error with a repair within the grammar's costs (a token missing, extra or wrong) is read
// on as repaired, for the syntax only, and the repaired reading is shown.
#include <gtest/gtest.h>

#include "parser_test_host.h"
#include "parse/statement_names.h"

using namespace qor::abi;

namespace {

// One malformed program and a fragment its log must hold. The fragment is searched in the joined
// log, where each logged line ends in a line break, so it may be any stretch of one line but
// cannot run over two.
struct ErrorCase {
  const char* name;
  const char* program;
  const char* message;  // a part of the logged message
};

// Rows that name variables rest on the fixture's list: c--a fails because a stands before c,
// a-character-c because a, b and c are all numeric, and zz because it is not there. The column in
// the BadCharacter row counts from 1 over the whole program text, not from the start of the
// statement: "tovarin; " takes nine columns and "model y = a " twelve, so "#" is at 22.
const ErrorCase kErrors[] = {
    {"NamelenBelowRange", "tovarin namelen=19;",
     "The value 19 given for NAMELEN= in the TOVARIN statement is out of range: it must be between 20 and 200."},
    {"NamelenAboveRange", "tovarin namelen=201;", "The value 201 given for NAMELEN="},
    {"HtypeNotThree", "tovarin; model y=a; test a / htype=1;", "it must be 3."},
    {"AlphaAboveOne", "tovarin; model y=a / alpha=1.5;", "ALPHA= in the MODEL statement is out of range"},
    {"NegativeDf", "tovarin; model y=a; test a / df=-1;", "Syntax error in the TEST statement at \"-\""},
    {"NoclprintZero", "tovarin noclprint=0;", "must be at least 1"},
    {"RangefractionAboveOne", "tovarin; effect s = spline(dose / knotmethod=rangefractions(0.5 2));",
     "The value 2 given for"},
    {"PercentileAbove100", "tovarin; effect s = spline(dose / knotmethod=percentilelist(50 101));",
     "between 0 and 100"},
    {"ArNeedsParentheses", "tovarin; model y=a; random b / type=ar;",
     "Syntax error in the RANDOM statement at \";\", expecting one of: \"(\"."},
    {"RandomNeedsEffect", "tovarin; model y=a; random;", "Syntax error in the RANDOM statement"},
    {"UnknownOption", "tovarin; model y=a / nosuch;",
     "NOSUCH is not an option of the MODEL statement; its options are: ALPHA, CL, DDF, DDFM, DF, NOINT, SOLUTION, ZETA."},
    {"UnknownOptionWithValue", "tovarin; model y=a; lsmeans a / bogus=tukey;",
     "BOGUS is not an option of the LSMEANS statement; its options are: ALPHA, CL, CORR, COV, DF, DIFF, DIFFS, E, PDIFF, "
     "SINGULAR, SLICE."},
    {"LsmeansAdjustSaysUnadjusted", "tovarin; model y=a; lsmeans a / diff adjust=tukey;",
     "ADJUST is not an option of the LSMEANS statement: the p-values of LS-mean differences are not adjusted for multiple "
     "comparisons here (as R's emmeans gives them with adjust = \"none\"); its options are: ALPHA, CL, CORR, COV, DF, DIFF, "
     "DIFFS, E, PDIFF, SINGULAR, SLICE."},
    {"UnknownStatement", "tovarin; frobnicate x;", "Syntax error in the FROBNICATE statement"},
    {"ExpectedKeywordsListed", "tovarin order=bogus;",
     "BOGUS is not a value of ORDER= in the TOVARIN statement; its values are: DATA, FORMATTED, FREQ, INTERNAL."},
    {"HiddenSpellingsNotOffered", "tovarin; model y=a / ddfm=;", "expecting one of: NONE, RES, RESIDUAL."},
    {"ClassBeforeTovarin", "class a; tovarin;", "The CLASS statement comes before the TOVARIN statement"},
    {"ModelBeforeTovarin", "model y=a;", "The MODEL statement comes before the TOVARIN statement"},
    {"SecondTovarin", "tovarin; tovarin;", "Only one TOVARIN statement is allowed"},
    {"UnknownVariable", "tovarin; class zz;", "Variable zz is not in the input data set."},
    {"BadNumberedRange", "tovarin; id x3-x1;", "The variable list x3-x1 is not valid"},
    {"PositionalBackwards", "tovarin; id c--a;", "the first variable comes after the last"},
    {"NoCharacterVariable", "tovarin; id a-character-c;", "names no variable"},
    {"DataSetMissing", "tovarin data=nosuch;", "The data set nosuch cannot be opened."},
    {"UnclosedString", "tovarin; estimate 'abc a 1;", "A quoted string is not closed."},
    {"BadCharacter", "tovarin; model y = a # b;",
     "The character \"#\" (U+0023) at line 1, column 22 is not valid in the MODEL statement: comments are written "
     "/* ... */ or * ... ; here."},
    {"BadDate", "tovarin; model y=a / df='40jan2020'd;", "is not a valid constant"},
    {"NoSemicolon", "tovarin; model y=a", "The last statement is not ended by \";\"."},
    {"BackwardsToRange", "tovarin; parms (3 to 1 by 1);", "the BY step does not lead"},
    {"AltStep", "tovarin; parms (1 to 3 by alt);", "A BY step given as ALT is not supported"},
    {"HugeRange", "tovarin; parms (1 to 1e9);", "has more than 1000000 values"},
    {"UnclosedDataSetOptions", "tovarin data=trial(keep=a;", "not closed by \")\""},
};

TEST(ParseErrors, MessageAndFailedStatus) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.name);
    // A new step for each row keeps the log, the status and the error count of one program out of
    // the next.
    ParsedStep step;
    step.parse(c.program);
    EXPECT_EQ(step.context.parse_status, 2000);
    EXPECT_NE(step.log_text().find(c.message), std::string::npos) << step.log_text();
    // Only a lower bound, so a row is free to log further errors; the tests below hold exact
    // counts.
    EXPECT_GE(step.outcome.errors, 1);
  }
}

// A checker of this table must be able to fail: a valid program logs nothing.
TEST(ParseErrors, ValidProgramLogsNothing) {
  ParsedStep step;
  // The names used are ones the fixture has. The trace level is left at 0, and an empty log rules
  // out notes as well as errors.
  step.parse("tovarin data=trial; class a; model y=a; random b / subject=c;");
  EXPECT_EQ(step.context.parse_status, 0);
  EXPECT_EQ(step.log_text(), "");
}

// An unknown option in MODEL must spoil that statement alone. CLASS before it and WEIGHT after it
// both store their variables in slots of the procedure node, so the two slots show that reading
// went on: b is the third variable of the fixture and dose the fourteenth, positions counting from
// 1.
TEST(ParseErrors, RecoveryResumesAtNextStatement) {
  ParsedStep step;
  step.parse("tovarin; class b; model y=a / nosuch; weight dose;");
  EXPECT_EQ(step.outcome.errors, 1);
  const StatementNode* proc = step.node(0);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(slot_ints(*proc, 2), std::vector<int>{3});
  EXPECT_EQ(slot_ints(*proc, 4), std::vector<int>{14});
}

// Three different refusals in one step, each counted once: an option MODEL does not have, a RANDOM
// without an effect and an HTYPE other than 3. A parser that gave up at the first, or that logged
// follow-on errors after a recovery, would miss the count of 3.
TEST(ParseErrors, EveryBadStatementIsReported) {
  ParsedStep step;
  step.parse("tovarin; model y=a / bad1; random; test a / htype=2;");
  EXPECT_EQ(step.outcome.errors, 3);
}

// Unlike ErrorCase, the whole log is expected, line for line, so a changed wording or an
// additional note fails the row.
struct RepairCase {
  const char* name;
  const char* program;
  std::vector<std::string> lines;  // the parser's log, in order
};

// The first three rows show the three kinds of repair, one token each: inserted, deleted,
// replaced. A repair may also insert two tokens, as "= NONE" after DDFM, and a name that cannot be
// known is shown as a placeholder. Where a second error follows the repair, as NOSUCH in
// TwoErrorsOfOneStatement, the log ends with that error and has no 176-18 line showing the
// statement as read.
const RepairCase kRepairs[] = {
    {"MissingToken", "tovarin; model y a;",
     {"ERROR 176-1: Syntax error in the MODEL statement at \"a\", expecting one of: \"=\".",
      "NOTE 176-17: The MODEL statement is read on as if \"=\" were inserted before \"a\".",
      "NOTE 176-18: The MODEL statement as read: model y = a ;"}},
    {"ExtraToken", "tovarin; model y = = a;",
     {"ERROR 176-1: Syntax error in the MODEL statement at \"=\", expecting one of: \";\", a name, a name "
      "literal, \"/\", _CHARACTER_, _CHAR_, _NUMERIC_.",
      "NOTE 176-17: The MODEL statement is read on as if \"=\" were deleted.",
      "NOTE 176-18: The MODEL statement as read: model y = a ;"}},
    {"WrongToken", "tovarin; model y = a / alpha:0.1;",
     {"ERROR 176-1: Syntax error in the MODEL statement at \":\", expecting one of: \"=\".",
      "NOTE 176-17: The MODEL statement is read on as if \":\" were replaced by \"=\".",
      "NOTE 176-18: The MODEL statement as read: model y = a / alpha = 0.1 ;"}},
    {"MissingValueOfTwoTokens", "tovarin; model y = a / ddfm;",
     {"ERROR 176-1: Syntax error in the MODEL statement at \";\", expecting one of: \"=\".",
      "NOTE 176-17: The MODEL statement is read on as if \"= NONE\" were inserted before \";\".",
      "NOTE 176-18: The MODEL statement as read: model y = a / ddfm = NONE ;"}},
    {"MissingName", "tovarin; model y=a; random;",
     {"ERROR 176-1: Syntax error in the RANDOM statement at \";\", expecting one of: a name, a name literal, "
      "INTERCEPT, _CHARACTER_, _CHAR_, _NUMERIC_.",
      "NOTE 176-17: The RANDOM statement is read on as if \"<name>\" were inserted before \";\".",
      "NOTE 176-18: The RANDOM statement as read: random <name> ;"}},
    {"TwoErrorsOfOneStatement", "tovarin; model y a / nosuch;",
     {"ERROR 176-1: Syntax error in the MODEL statement at \"a\", expecting one of: \"=\".",
      "NOTE 176-17: The MODEL statement is read on as if \"=\" were inserted before \"a\".",
      "ERROR 176-20: NOSUCH is not an option of the MODEL statement; its options are: ALPHA, CL, DDF, DDFM, DF, NOINT, "
      "SOLUTION, ZETA."}},
    // An unknown statement is not guessed at.
    {"UnknownStatementIsNotRepaired", "tovarin; frobnicate x;",
     {"ERROR 176-1: Syntax error in the FROBNICATE statement at \"frobnicate\", expecting one of: BY, CLASS, "
      "CONTRAST, EFFECT, ESTIMATE, ID, LSMEANS, MODEL, NLOPTIONS, OUTPUT, PARMS, PERFORMANCE, RANDOM, "
      "REPEATED, TEST, TOVARIN, WEIGHT."}},
};

TEST(ParseErrors, RepairedReadingAndItsMessages) {
  for (const RepairCase& c : kRepairs) {
    SCOPED_TRACE(c.name);
    ParsedStep step;
    step.parse(c.program);
    // A repair does not clear the failure: the status is 2000 even for a statement that could be
    // read on.
    EXPECT_EQ(step.context.parse_status, 2000);
    EXPECT_EQ(step.host.log, c.lines);
    int errors = 0;
    // Searching backwards from position 0 can match only at the start of the line, so this counts
    // the lines that begin with ERROR and leaves out the notes: MissingToken gives 1 of its 3
    // lines, TwoErrorsOfOneStatement 2 of 3.
    for (const std::string& line : c.lines) errors += line.rfind("ERROR", 0) == 0;
    EXPECT_EQ(step.outcome.errors, errors);
  }
}

// The repaired statement is read for its syntax only: its actions do not run past the error,
// and the statements after it are read as usual.
TEST(ParseErrors, RepairedStatementKeepsNothingPastTheError) {
  ParsedStep step;
  // The error is at a, where the "=" is missing, so the response y comes before it and SOLUTION
  // after it.
  step.parse("tovarin; class b; model y a / solution; weight dose;");
  EXPECT_EQ(step.outcome.errors, 1);
  EXPECT_EQ(step.context.parse_status, 2000);
  const StatementNode* proc = step.node(0);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(slot_ints(*proc, 2), std::vector<int>{3});
  EXPECT_EQ(slot_ints(*proc, 4), std::vector<int>{14});
  // CLASS and WEIGHT write to the procedure node and add none of their own, so MODEL is the second
  // node, index 1, despite the CLASS before it. It is in the list even though the statement had an
  // error.
  const StatementNode* model = step.node(1);
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(set_bits(*model).empty());  // SOLUTION came after the error
}

// Without DATA= and without a default input data set the statement itself is fine; the
// first variable list cannot be resolved.
TEST(ParseErrors, MissingInputDataSet) {
  ParsedStep bare;
  // Has to be set before parse, which asks the host for the default data set while it reads the
  // step.
  bare.host.has_default_input = false;
  bare.parse("tovarin;");
  EXPECT_EQ(bare.context.parse_status, 0);
  EXPECT_EQ(bare.node(0)->options[statement_names::proc::kSlotData].given, 0);
  ParsedStep with_class;
  with_class.host.has_default_input = false;
  with_class.parse("tovarin; class a;");
  EXPECT_EQ(with_class.context.parse_status, 2000);
  EXPECT_NE(with_class.log_text().find("No input data set is open"), std::string::npos);
}

}  // namespace

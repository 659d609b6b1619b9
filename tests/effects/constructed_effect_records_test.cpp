// EFFECT statements read into constructed-effect pieces: members and columns of each kind, the
// refusals and warnings of the statements and the spline options, the pieces of separated
// SPLINE and POLYNOMIAL statements with their names, and the MODEL effects made from them.
#include <gtest/gtest.h>

#include "effect_step.h"

namespace {

using effects_test::csv_of;
using effects_test::PieceSnapshot;
using effects_test::run_effect_step;
using effects_test::StepRun;

// Ten rows: CLASS a (p q r) and b (q r s), numbers x, z, w1, w2, a period t, a subject s.
const std::string kData = csv_of({
    {"y", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    {"a", {"p", "q", "r", "p", "q", "r", "p", "q", "r", "p"}},
    {"b", {"q", "r", "s", "s", "q", "r", "q", "s", "r", "q"}},
    {"x", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    {"z", {"1.5", "0.5", "2", "3", "1", "4", "2.5", "0", "3.5", "1"}},
    {"w1", {"1", "2", "1", "2", "1", "2", "1", "2", "1", "2"}},
    {"w2", {"3", "1", "3", "1", "3", "1", "3", "1", "3", "1"}},
    {"t", {"1", "2", "3", "4", "5", "1", "2", "3", "4", "5"}},
    {"subj", {"1", "1", "1", "1", "1", "2", "2", "2", "2", "2"}},
    {"c", {"u", "v", "u", "v", "u", "v", "u", "v", "u", "v"}},
});

// The CLASS statement names a and b but not c, which makes c a character variable without levels
// in the refusal cases. The text passed in must end with its own semicolon, because run; follows
// directly.
StepRun run(const std::string& statements) { return run_effect_step(kData, "class a b; " + statements + " run;"); }

// Looks at the first BY group only, which is enough because no step here has a BY statement. A
// step that left no group gives an empty list, so the comparison fails instead of indexing past
// the end.
std::vector<std::string> names(const StepRun& r) {
  std::vector<std::string> out;
  if (r.groups.empty()) return out;
  for (const PieceSnapshot& p : r.groups[0].pieces) out.push_back(p.name);
  return out;
}

TEST(PieceRecords, PiecesOfEveryKind) {
  struct Case {
    const char* what;
    const char* statements;
    std::vector<std::string> names;
    // Entry i of names, columns and labels describes piece i. A reserved record without a term has
    // an empty name, 0 columns and no labels.
    std::vector<int> columns;
    // A null label is copied as an empty text, so {""} is one column without a label and {} is no
    // column.
    std::vector<std::vector<std::string>> labels;
  };
  // Without NATURALCUBIC a spline variable has interior knots + degree + 1 columns: EQUAL(1) at
  // degree 2 gives 1 + 2 + 1 = 4, so 8 for x and z together. MULTISCALE scale s has 2^s knots, so
  // at degree 3 scales 1 and 2 give 2 + 4 = 6 and 4 + 4 = 8. Two variables to degree 3 have 2 + 3
  // + 4 = 9 polynomial terms; MDEGREE=1 keeps x, z and x*z and leaves six of the nine records
  // empty.
  const Case cases[] = {
      {"MULTIMEMBER: the union of the members' levels", "effect m = mm(a b / weight=(w1 w2)); model y = m;",
       {"m"}, {4}, {{"p", "q", "r", "s"}}},
      {"a variable listed twice counts once", "effect m = mm(a a b); model y = m;", {"m"}, {4}, {{"p", "q", "r", "s"}}},
      {"COLLECTION: continuous members first", "effect k = collection(a x); model y = k;", {"k"}, {4},
       {{"x", "a:p", "a:q", "a:r"}}},
      {"LAG: the lagged variable's levels", "effect l = lag(a / period=t within=subj); model y = l;", {"l"}, {3},
       {{"p", "q", "r"}}},
      {"SPLINE, two variables in one piece", "effect sp = spline(x z / degree=2 knotmethod=equal(1)); model y = sp;",
       {"sp"}, {8}, {{"x:1", "x:2", "x:3", "x:4", "z:1", "z:2", "z:3", "z:4"}}},
      {"SPLINE SEPARATE", "effect s = spline(x z / separate degree=1 knotmethod=equal(2)); model y = s;",
       {"s_x", "s_z"}, {4, 4}, {{"1", "2", "3", "4"}, {"1", "2", "3", "4"}}},
      {"SPLINE SPLIT: one piece per column", "effect s = spline(x / split); model y = s;",
       {"s:1", "s:2", "s:3", "s:4", "s:5", "s:6", "s:7"}, {1, 1, 1, 1, 1, 1, 1},
       {{""}, {""}, {""}, {""}, {""}, {""}, {""}}},
      {"MULTISCALE: one piece per scale", "effect s = spline(x / knotmethod=multiscale(startscale=1 endscale=2)); model y = s;",
       {"s_S1", "s_S2"}, {6, 8}, {{"1", "2", "3", "4", "5", "6"}, {"1", "2", "3", "4", "5", "6", "7", "8"}}},
      {"NATURALCUBIC SPLIT: the reserved records the TPF basis leaves are empty",
       "effect s = spline(x / naturalcubic split); model y = s;", {"s:1", "s:2", "s:3", "", ""}, {1, 1, 1, 0, 0},
       {{""}, {""}, {""}, {}, {}}},
      {"POLYNOMIAL: one piece per term", "effect p = poly(x z / degree=2); model y = p;",
       {"x", "z", "x^2", "x*z", "z^2"}, {1, 1, 1, 1, 1}, {{""}, {""}, {""}, {""}, {""}}},
      {"POLYNOMIAL MDEGREE=1", "effect p = poly(x z / degree=3 mdegree=1); model y = p;",
       {"x", "z", "x*z", "", "", "", "", "", ""}, {1, 1, 1, 0, 0, 0, 0, 0, 0},
       {{""}, {""}, {""}, {}, {}, {}, {}, {}, {}}},
      {"POLYNOMIAL NOSEPARATE", "effect p = poly(x z / degree=2 noseparate); model y = p;", {"p"}, {5},
       {{"x", "z", "x^2", "x*z", "z^2"}}},
      {"POLYNOMIAL EXPAND with a product symbol", "effect p = poly(x / degree=3 standardize labelstyle=(expand productsymbol='.') noseparate); model y = p;",
       {"p"}, {3}, {{"s_x", "s_x.s_x", "s_x.s_x.s_x"}}},
      {"POLYNOMIAL INCLUDENAME and PRODUCTSYMBOL=NONE", "effect p = poly(x z / degree=2 labelstyle=(includename productsymbol=none)); model y = p;",
       {"p_x", "p_z", "p_x^2", "p_xz", "p_z^2"}, {1, 1, 1, 1, 1}, {{""}, {""}, {""}, {""}, {""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun r = run(c.statements);
    EXPECT_EQ(r.status, 0) << r.log;
    // Guards the use of groups[0] below. A failing ASSERT leaves the whole test body, so the
    // remaining cases do not run.
    ASSERT_EQ(r.groups.size(), 1u) << r.log;
    EXPECT_EQ(names(r), c.names);
    std::vector<int> columns;
    std::vector<std::vector<std::string>> labels;
    for (const PieceSnapshot& p : r.groups[0].pieces) {
      columns.push_back(p.columns);
      labels.push_back(p.labels);
    }
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(labels, c.labels);
  }
}

// SPLIT with the TPF basis and MULTISCALE knots of scale 0 is read as EQUAL(3): seven pieces,
// more than the five columns of scale 0; every piece gets a record of its own.
TEST(PieceRecords, ResolvedOptionsMakeMorePiecesThanTheStatementAsked) {
  // Scale 0 has one knot, so 1 + 3 + 1 = 5 columns, while EQUAL(3) gives 3 + 3 + 1 = 7. Records
  // counted from the statement as written would be two short.
  const StepRun r = run("effect s = spline(x / basis=tpf split knotmethod=multiscale(startscale=0 endscale=0)); model y = s;");
  EXPECT_EQ(r.status, 4) << r.log;
  EXPECT_EQ(r.message_ids(), "174/26");
  ASSERT_EQ(r.groups.size(), 1u) << r.log;
  EXPECT_EQ(names(r), (std::vector<std::string>{"s:1", "s:2", "s:3", "s:4", "s:5", "s:6", "s:7"}));
  for (const PieceSnapshot& p : r.groups[0].pieces) EXPECT_EQ(p.columns, 1) << p.name;
}

TEST(PieceRecords, RefusalsAndWarnings) {
  struct Case {
    const char* what;
    const char* statements;
    // In the table 1012 goes with refusals, 4 with warnings and 3000 with knots outside the range
    // of the data. A message does not imply a nonzero status: 174/86 alone comes with 0, but with
    // 1012 when 174/73 joins it.
    int status;
    // The complete list in the order of issue, so an extra, missing or swapped message fails.
    const char* messages;
  };
  // Several limits depend on the degree. A knot may occur degree + 1 times: at degree 2 the value
  // 2 stands five times against a limit of 3, and at degree 1 percentile 50 stands five times
  // against 2. LISTWITHBOUNDARY with five values falls short of the 2 x 3 = 6 needed at degree 3.
  // In its seven-value list out of range, 10 is the one interior knot between three boundary knots
  // on either side, and x only runs from 0 to 9.
  const Case cases[] = {
      {"WEIGHT= of another count than the members", "effect m = mm(a b / weight=(w1)); model y = m;", 1012, "174/23"},
      {"a MULTIMEMBER member that is not a CLASS variable", "effect m = mm(a c); model y = m;", 1012, "174/24"},
      {"a character COLLECTION member that is not a CLASS variable", "effect k = collection(a c); model y = k;", 1012,
       "174/14"},
      {"LAG without PERIOD=", "effect l = lag(a / within=subj); model y = l;", 1012, "174/76"},
      {"LAG without WITHIN=", "effect l = lag(a / period=t); model y = l;", 1012, "174/75"},
      {"LAG of a variable that is not a CLASS variable", "effect l = lag(c / period=t within=subj); model y = l;", 1012,
       "174/74"},
      {"POLYNOMIAL of a CLASS variable", "effect p = poly(a x); model y = p;", 1012, "174/69"},
      {"DELIMITER= of two characters", "effect m = mm(a b / details(delimiter='ab')); model y = m;", 4, "174/64"},
      {"an empty DELIMITER=", "effect m = mm(a b / details(delimiter='')); model y = m;", 4, "174/65"},
      {"NATURALCUBIC with BASIS=BSPLINE and DEGREE=2", "effect s = spline(x / naturalcubic basis=bspline degree=2); model y = s;",
       4, "174/88 174/87"},
      {"TPF with MULTISCALE", "effect s = spline(x / basis=tpf knotmethod=multiscale); model y = s;", 4, "174/26"},
      {"TPF with KNOTMIN= and DATABOUNDARY", "effect s = spline(x / basis=tpf knotmin=-1 databoundary); model y = s;", 4,
       "174/27 174/28"},
      {"TPF with LISTWITHBOUNDARY", "effect s = spline(x / basis=tpf knotmethod=listwithboundary(2 4)); model y = s;", 4,
       "174/60"},
      {"DATABOUNDARY with KNOTMAX=", "effect s = spline(x / databoundary knotmax=20); model y = s;", 4, "174/29"},
      {"LISTWITHBOUNDARY with KNOTMIN=",
       "effect s = spline(x / knotmethod=listwithboundary(-1 -1 -1 4 10 10 10) knotmin=-5); model y = s;", 4, "174/68"},
      {"a knot list repeated beyond degree + 1", "effect s = spline(x / knotmethod=list(1 2 2 2 2 2 3) degree=2); model y = s;",
       4, "174/62"},
      {"PERCENTILELIST repeats are cut in the reservation", "effect s = spline(x / knotmethod=percentilelist(50 50 50 50 50) degree=1); model y = s;",
       4, "174/62"},
      {"LISTWITHBOUNDARY with fewer than 2 x degree values", "effect s = spline(x / knotmethod=listwithboundary(1 2 3 4 5)); model y = s;",
       1012, "174/61"},
      {"NATURALCUBIC with two equal list knots", "effect s = spline(x / naturalcubic knotmethod=list(1 2 2 3)); model y = s;",
       1012, "174/90"},
      {"scales in the wrong order", "effect s = spline(x / knotmethod=multiscale(startscale=3 endscale=1)); model y = s;",
       1012, "174/81"},
      {"no column left", "effect s = spline(x / naturalcubic basis=tpf(nopowers) knotmethod=equal(2)); model y = s;", 1012,
       "174/86 174/73"},
      {"NATURALCUBIC with 2 knots", "effect s = spline(x / naturalcubic knotmethod=equal(2)); model y = s;", 0, "174/86"},
      {"LIST knots outside the observed range", "effect s = spline(x / knotmethod=list(-1 5)); model y = s;", 3000, "174/63"},
      {"LISTWITHBOUNDARY interior knots outside the range",
       "effect s = spline(x / knotmethod=listwithboundary(-3 -2 -1 10 11 12 13)); model y = s;", 3000, "174/91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun r = run(c.statements);
    // The groups are not touched in this test, because a refused step may have none.
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_EQ(r.message_ids(), c.messages) << r.log;
  }
}

// The pieces follow the order of the EFFECT statements: m is piece 0, s is piece 1, and the terms
// x and x^2 of p are pieces 2 and 3.
TEST(PieceRecords, DelimiterAndPrintedNames) {
  const StepRun r = run("effect m = mm(a b / details(delimiter='ab')); effect s = spline(x / separate); "
                        "effect p = poly(x / degree=2); model y = m s p;");
  ASSERT_EQ(r.groups.size(), 1u) << r.log;
  const auto& pieces = r.groups[0].pieces;
  ASSERT_EQ(pieces.size(), 4u);
  // The value 'ab' draws warning 174/64, yet its first character is kept as the delimiter.
  EXPECT_EQ(pieces[0].delimiter, 'a');
  // A statement of one piece prints its name; a POLYNOMIAL statement has its own copy.
  EXPECT_EQ(pieces[0].printed_name, "m");
  EXPECT_EQ(pieces[1].printed_name, "s");
  // SEPARATE over one variable makes a single piece, which keeps the bare statement name; over x
  // and z the names would be s_x and s_z.
  EXPECT_EQ(pieces[1].name, "s");
  EXPECT_EQ(pieces[2].printed_name, "p");
  EXPECT_EQ(pieces[2].name, "x");
  EXPECT_TRUE(pieces[3].continuation);
  // The index counts from 0 over the pieces of the whole design, not within the statement: m and s
  // take 0 and 1, so p starts at 2.
  EXPECT_EQ(pieces[3].group_first, 2);
  EXPECT_EQ(pieces[3].split_total, 2);
  EXPECT_EQ(pieces[2].piece_total, 2);
}

TEST(PieceRecords, ModelEffectsOfSplitStatements) {
  struct Case {
    const char* what;
    const char* statements;
    std::vector<std::string> effects;
  };
  // The crossed case has scales 0 to 2, so three spline pieces, and two polynomial terms: 3 x 2 =
  // 6 effects plus the Intercept. COLLECTION makes one piece, so x*k*b stays a single effect with
  // its factors in the written order.
  const Case cases[] = {
      {"one record per piece", "effect s = spline(x z / separate); model y = s;", {"Intercept", "s_x", "s_z"}},
      {"crossing two split statements: the last varies fastest",
       "effect s = spline(x / knotmethod=multiscale(startscale=0 endscale=2)); effect p = poly(z / degree=2); model y = s*p;",
       {"Intercept", "s_S0*z", "s_S0*z^2", "s_S1*z", "s_S1*z^2", "s_S2*z", "s_S2*z^2"}},
      {"a piece crossed with CLASS variables and a continuous one", "effect k = collection(a); model y = x*k*b / noint;",
       {"x*k*b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun r = run(c.statements);
    // A group is recorded only when the set-up reports ready, so this also catches a refused
    // statement.
    ASSERT_EQ(r.groups.size(), 1u) << r.log;
    EXPECT_EQ(r.groups[0].effect_names, c.effects);
  }
}

}  // namespace

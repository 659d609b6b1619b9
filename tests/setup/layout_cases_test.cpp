// The covariance-parameter layout a whole step sets up for one BY group: p, q, the subject
// and group counts of each statement, the information-criteria subjects, and the parameter
// names, positions and counts, for every TYPE= with and without SUBJECT= and GROUP= and the
// REPEATED structures with and without NOPROFILE. Every expectation is worked out by hand
// from the layout rules over the 12-row fixture below.
#include <gtest/gtest.h>

#include "hosted_step.h"

namespace {

using setup_test::GroupSnapshot;
using setup_test::run_step;
using setup_test::StepRun;
using setup_test::TermCounts;

// Four subjects (id) of three times (t) in two groups (g); a has two levels, x is a
// covariate, cid a continuous subject whose runs are 1, 2, 1, 3 (four subjects).
const char* const kData =
    "id,g,a,t,x,cid,y\n"
    "1,A,p,1,1.0,1,3.1\n1,A,p,2,2.0,1,4.2\n1,A,p,3,3.0,1,5.0\n"
    "2,A,q,1,1.5,2,2.9\n2,A,q,2,2.5,2,4.4\n2,A,q,3,3.5,2,5.1\n"
    "3,B,p,1,1.2,1,3.3\n3,B,p,2,2.2,1,4.0\n3,B,p,3,3.2,1,5.6\n"
    "4,B,q,1,1.1,3,2.7\n4,B,q,2,2.1,3,4.1\n4,B,q,3,3.1,3,5.3\n";

struct LayoutCase {
  const char* what;
  const char* statements;  // after "class id g a t; model y = a;"
  std::int32_t q;
  std::vector<TermCounts> terms;  // {t, subjects, groups, first column, first parameter, parameters}
  std::vector<std::string> names;
  std::int32_t residual;     // 0-based residual-parameter index
  std::int32_t derivatives;  // parameters the derivatives cover
  std::int32_t ic_subjects;
};

// p = 3 in every case: Intercept, a=p, a=q.
const LayoutCase kRandomCases[] = {
    {"VC, one effect, SUBJECT=", "random intercept / subject=id;", 4, {{1, 4, 1, 3, 0, 1}},
     {"Intercept", "Residual"}, 1, 1, 4},
    {"VC, two effects, SUBJECT=", "random intercept x / subject=id;", 8, {{2, 4, 1, 3, 0, 2}},
     {"Intercept", "x", "Residual"}, 2, 2, 4},
    {"VC, GROUP= without SUBJECT=", "random intercept / group=g;", 2, {{1, 1, 2, 3, 0, 2}},
     {"Intercept", "Intercept", "Residual"}, 2, 2, 1},
    {"VC, SUBJECT= and GROUP=", "random intercept / subject=id group=g;", 8, {{1, 4, 2, 3, 0, 2}},
     {"Intercept", "Intercept", "Residual"}, 2, 2, 4},
    {"CS without SUBJECT=", "random t / type=cs;", 3, {{3, 1, 1, 3, 0, 2}}, {"Variance", "CS", "Residual"}, 2, 2, 1},
    {"CS, GROUP=", "random t / subject=id group=g type=cs;", 24, {{3, 4, 2, 3, 0, 4}},
     {"Variance", "CS", "Variance", "CS", "Residual"}, 4, 4, 4},
    {"UN, SUBJECT=", "random intercept x / subject=id type=un;", 8, {{2, 4, 1, 3, 0, 3}},
     {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}, 3, 3, 4},
    {"UN, SUBJECT= and GROUP=", "random intercept x / subject=id group=g type=un;", 16, {{2, 4, 2, 3, 0, 6}},
     {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}, 6, 6, 4},
    {"AR(1), SUBJECT=", "random t / subject=id type=ar(1);", 12, {{3, 4, 1, 3, 0, 2}},
     {"Variance", "AR(1)", "Residual"}, 2, 2, 4},
    {"TOEP(1) over two effects", "random intercept x / subject=id type=toep(1);", 8, {{2, 4, 1, 3, 0, 1}},
     {"Variance", "Residual"}, 1, 1, 4},
    {"CSH, GROUP=", "random t / group=g type=csh;", 6, {{3, 1, 2, 3, 0, 8}},
     {"Var(1)", "Var(2)", "Var(3)", "CSH", "Var(1)", "Var(2)", "Var(3)", "CSH", "Residual"}, 8, 8, 1},
    {"CHOL, SUBJECT=", "random intercept x / subject=id type=chol;", 8, {{2, 4, 1, 3, 0, 3}},
     {"CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)", "Residual"}, 3, 3, 4},
    {"UC", "random t / subject=id type=uc;", 12, {{3, 4, 1, 3, 0, 2}}, {"Variance", "UC", "Residual"}, 2, 2, 4},
    {"UCH", "random t / subject=id type=uch;", 12, {{3, 4, 1, 3, 0, 4}},
     {"Var(1)", "Var(2)", "Var(3)", "UC", "Residual"}, 4, 4, 4},
    {"continuous SUBJECT= counts runs", "random intercept / subject=cid;", 4, {{1, 4, 1, 3, 0, 1}},
     {"Intercept", "Residual"}, 1, 1, 4},
    // The second statement starts where the first one's columns and parameters end; it has no
    // SUBJECT=, so the information criteria count one subject.
    {"two statements", "random intercept / subject=id; random t;", 7, {{1, 4, 1, 3, 0, 1}, {3, 1, 1, 7, 1, 1}},
     {"Intercept", "t", "Residual"}, 2, 2, 1},
    // Unrelated SUBJECT= effects: the information criteria count one subject.
    {"two statements with other subjects", "random intercept / subject=id; random intercept / subject=g;", 6,
     {{1, 4, 1, 3, 0, 1}, {1, 2, 1, 7, 1, 1}}, {"Intercept", "Intercept", "Residual"}, 2, 2, 1},
    {"two statements with one subject", "random intercept / subject=id; random x / subject=id;", 8,
     {{1, 4, 1, 3, 0, 1}, {1, 4, 1, 7, 1, 1}}, {"Intercept", "x", "Residual"}, 2, 2, 4},
};

void expect_layout(const LayoutCase& c, const GroupSnapshot& g) {
  EXPECT_EQ(g.p, 3);
  EXPECT_EQ(g.q, c.q);
  EXPECT_EQ(g.order_c, 3 + c.q);
  EXPECT_EQ(g.terms, c.terms);
  EXPECT_EQ(g.names, c.names);
  EXPECT_EQ(g.total, static_cast<std::int32_t>(c.names.size()));
  EXPECT_EQ(g.residual_index, c.residual);
  EXPECT_EQ(g.derivative_count, c.derivatives);
  EXPECT_EQ(g.subjects, c.ic_subjects);
}

TEST(SetupLayout, RandomStructures) {
  for (const LayoutCase& c : kRandomCases) {
    SCOPED_TRACE(c.what);
    const StepRun run = run_step(kData, std::string("class id g a t; model y = a; ") + c.statements);
    EXPECT_EQ(run.status, 0) << run.log;
    ASSERT_EQ(run.groups.size(), 1u) << run.log;
    expect_layout(c, run.groups[0]);
    EXPECT_EQ(run.groups[0].random_params, c.terms.back().first_param + c.terms.back().param_count);
    EXPECT_EQ(run.groups[0].repeated_params, 1);
  }
}

struct RepeatedCase {
  const char* what;
  const char* options;     // procedure options after data=
  const char* statements;  // after "class id g a t; model y = a;"
  TermCounts repeated;     // {t, subjects, groups, -, first parameter, parameters}
  std::vector<std::string> names;
  std::int32_t residual;
  std::int32_t derivatives;
  bool noprofile;
  int residual_scale;
};

const RepeatedCase kRepeatedCases[] = {
    // No parameter of its own: the residual variance is the only parameter, and a model
    // without random columns is a fixed-effects model.
    {"VC", "", "repeated t / subject=id;", {3, 4, 1, 0, 0, 0}, {"Residual"}, 0, 0, false, 1},
    {"VC under NOPROFILE", "noprofile", "repeated t / subject=id;", {3, 4, 1, 0, 0, 1}, {"t"}, 0, 0, true, 1},
    // GROUP= forces NOPROFILE: one variance per group, no residual parameter.
    {"VC with GROUP=", "", "repeated t / subject=id group=g;", {3, 4, 2, 0, 0, 2}, {"t", "t"}, 1, 2, true, 0},
    {"UN (NOPROFILE forced)", "", "repeated t / subject=id type=un;", {3, 4, 1, 0, 0, 6},
     {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)"}, 5, 6, true, 0},
    {"AR(1)", "", "repeated t / subject=id type=ar(1);", {3, 4, 1, 0, 0, 1}, {"AR(1)", "Residual"}, 1, 1, false, 1},
    // Under NOPROFILE the residual variance is the structure's own "Variance".
    {"AR(1) under NOPROFILE", "noprofile", "repeated t / subject=id type=ar(1);", {3, 4, 1, 0, 0, 2},
     {"Variance", "AR(1)"}, 0, 2, true, 0},
    {"CHOL (NOPROFILE forced)", "", "repeated t / subject=id type=chol;", {3, 4, 1, 0, 0, 6},
     {"CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)", "CHOL(3,1)", "CHOL(3,2)", "CHOL(3,3)"}, 5, 6, true, 0},
    {"RANDOM and REPEATED AR(1)", "", "random intercept / subject=id; repeated t / subject=id type=ar(1);",
     {3, 4, 1, 0, 1, 1}, {"Intercept", "AR(1)", "Residual"}, 2, 2, false, 1},
};

TEST(SetupLayout, RepeatedStructures) {
  for (const RepeatedCase& c : kRepeatedCases) {
    SCOPED_TRACE(c.what);
    const StepRun run =
        run_step(kData, std::string("class id g a t; model y = a; ") + c.statements, false, c.options);
    EXPECT_EQ(run.status, 0) << run.log;
    ASSERT_EQ(run.groups.size(), 1u) << run.log;
    const GroupSnapshot& g = run.groups[0];
    ASSERT_TRUE(g.has_repeated);
    EXPECT_EQ(g.repeated, c.repeated);
    EXPECT_EQ(g.names, c.names);
    EXPECT_EQ(g.residual_index, c.residual);
    EXPECT_EQ(g.derivative_count, c.derivatives);
    EXPECT_EQ(g.noprofile, c.noprofile);
    EXPECT_EQ(g.residual_scale, c.residual_scale);
    EXPECT_EQ(g.subjects, 4);
  }
}

TEST(SetupLayout, HoldFlagsFromParms) {
  struct HoldCase {
    const char* what;
    const char* parms;
    std::vector<std::int32_t> flags;
    std::int32_t held;
    bool noprofile;
  };
  // Three parameters: Intercept, x, Residual.
  const HoldCase cases[] = {
      {"no PARMS", "", {0, 0, 0}, 0, false},
      // HOLD= itself sets NOPROFILE (the PARMS reader).
      {"a repeated and an out-of-range position count once", "parms (1) (2) (3) / hold=1,1,99;", {1, 0, 0}, 1, true},
      {"HOLDALL holds every parameter and sets NOPROFILE", "parms (1) (2) (3) / holdall;", {1, 1, 1}, 3, true},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun run =
        run_step(kData, std::string("class id g a t; model y = a; random intercept x / subject=id; ") + c.parms);
    ASSERT_EQ(run.groups.size(), 1u) << run.log;
    EXPECT_EQ(run.groups[0].held_flags, c.flags);
    EXPECT_EQ(run.groups[0].held, c.held);
    EXPECT_EQ(run.groups[0].noprofile, c.noprofile);
  }
}

}  // namespace

namespace {

TEST(SetupLayout, EveryByGroupStartsAfresh) {
  // Group A has subjects 1 and 2, group B 1 to 3; group C has no subject value and is
  // skipped (856/2620, which names id); group D has one subject. Each group's layout is its own.
  const StepRun run = setup_test::run_step(
      "grp,id,y\nA,1,1\nA,1,2\nA,2,3\nB,1,4\nB,2,5\nB,3,6\nB,3,7\nC,,8\nD,5,9\nD,5,10\n",
      "by grp; class id; model y = ; random intercept / subject=id;");
  EXPECT_EQ(run.status, 108);
  EXPECT_TRUE(setup_test::has_message(run, 856, 2620));
  ASSERT_EQ(run.groups.size(), 3u) << run.log;
  const std::int32_t subjects[] = {2, 3, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.groups[i].q, subjects[i]);
    EXPECT_EQ(run.groups[i].subjects, subjects[i]);
    EXPECT_EQ(run.groups[i].names, (std::vector<std::string>{"Intercept", "Residual"}));
    ASSERT_TRUE(run.groups[i].passed);
    EXPECT_EQ(run.groups[i].used, run.groups[i].read);
  }
  // Group B's records: subject 3's intercept is its last random column.
  ASSERT_EQ(run.groups[1].usable.size(), 4u);
  EXPECT_EQ(run.groups[1].usable[3].columns, (std::vector<std::int32_t>{0, 3}));
  // The RANDOM statement's record of each group: skipped group C keeps nothing of B's (its
  // three subjects, its values), and D has its own one subject.
  using setup_test::StatementTerm;
  const StatementTerm none{};
  const std::vector<std::vector<StatementTerm>> terms = {{{1, 2, 1, 2, 1, 1, true, true}},
                                                         {{1, 3, 1, 3, 1, 1, true, true}},
                                                         {none},
                                                         {{1, 1, 1, 1, 1, 1, true, true}}};
  EXPECT_EQ(run.statement_terms, terms);
}

}  // namespace

namespace {

TEST(SetupLayout, EquationObjectsFollowTheBlupMethod) {
  struct ObjectCase {
    const char* what;
    const char* options;
    bool c, xx, zz;
  };
  const ObjectCase cases[] = {
      {"estimation", "", true, true, true},
      {"BLUP solved directly", "blup(method=direct)=blupout", true, false, false},
      {"BLUP solved over the data", "blup(method=iod)=blupout", false, false, false},
  };
  for (const ObjectCase& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun run = setup_test::run_step(kData, "class id g a t; model y = a; random intercept / subject=id;",
                                             false, c.options);
    ASSERT_EQ(run.groups.size(), 1u) << run.log;
    const GroupSnapshot& g = run.groups[0];
    EXPECT_EQ(g.has_c, c.c);
    EXPECT_EQ(g.has_xx, c.xx);
    EXPECT_EQ(g.has_zz, c.zz);
    EXPECT_TRUE(g.has_rhs);
    // The fixed columns of C (Intercept, a=p, a=q) are eliminated last.
    if (c.c) {
      EXPECT_EQ(g.c_fixed_columns, 3);
    }
  }
}

}  // namespace

namespace {

TEST(SetupLayout, UnstructuredBlocksFollowEachGroupsLevels) {
  // BY group 1 sees two levels of t, group 2 three: UN over t has 3, then 6 parameters.
  const StepRun run = setup_test::run_step("grp,id,t,y\n1,1,1,1\n1,1,2,2\n1,2,1,3\n2,1,1,4\n2,1,2,5\n2,1,3,6\n2,2,1,7\n",
                                           "by grp; class id t; model y = ; random t / subject=id type=un;");
  ASSERT_EQ(run.groups.size(), 2u) << run.log;
  EXPECT_EQ(run.groups[0].names, (std::vector<std::string>{"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}));
  EXPECT_EQ(run.groups[1].names, (std::vector<std::string>{"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)",
                                                           "UN(3,3)", "Residual"}));
}

}  // namespace

namespace {

TEST(SetupLayout, DerivativeArraysBeyondTheElementLimitEndTheStep) {
  // UN over 2000 levels: 2001000 parameters and 1 + 2000 equations, so each derivative matrix
  // would hold 2001 x 2001000 = 4004001000 elements (beyond 2147483647, within 2^64 bytes).
  std::string data = "t,y\n";
  for (int i = 0; i < 2000; ++i) data += std::to_string(i) + "," + std::to_string(i % 7) + "\n";
  const StepRun run = setup_test::run_step(data, "class t; model y = ; random t / type=un;");
  EXPECT_EQ(run.status, 1012);
  EXPECT_TRUE(setup_test::has_message(run, 856, 351));
  EXPECT_TRUE(run.groups.empty());
}

}  // namespace

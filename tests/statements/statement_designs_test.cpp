// The RANDOM, REPEATED, SUBJECT= and GROUP= designs the statement readers build: effects in
// statement order, each statement's first effect and its distinct SUBJECT= and GROUP=
// records (read end to end by `qor parse --state`), and the refused covariance effects.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "effect_test_harness.h"
#include "reports/capture_command.h"

namespace {

// The runner's output for `qor parse --state` of one program over a small data set.
std::string read_with_runner(const std::string& statements) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qor_designs_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "trial.csv") << "y,a,b,s,t,x1\n1.5,1,2,1,1,0.1\n";
  std::ofstream(dir / "prog.qor") << "proc tovarin data=trial; class a b s t; " << statements << " run;";
  std::string command = std::string(QOR_RUNNER_PATH) + " parse " + (dir / "prog.qor").string() + " --data " +
                        dir.string() + " --state 2>&1";
  const std::string output = capture_command(command).output;
  std::filesystem::remove_all(dir);
  return output;
}

// The "designs" member of the state dump.
std::string designs_of(const std::string& statements) {
  const std::string output = read_with_runner("model y = a; " + statements);
  const auto from = output.find("\"designs\":");
  const auto to = output.find(",\"contrasts\":", from);
  if (from == std::string::npos || to == std::string::npos) return "no designs in: " + output;
  return output.substr(from, to - from);
}

struct DesignCase {
  const char* name;
  const char* statements;
  const char* designs;  // the expected "designs" member
};

TEST(StatementDesigns, EffectsAndRecordsInStatementOrder) {
  const DesignCase cases[] = {
      {"no_covariance_statements", "",
       R"("designs":{"random":null,"repeated":null,"subject":null,"group":null,"random_records":[],)"
       R"("repeated_record":null,"subject_count":0,"group_count":0})"},
      // Two RANDOM statements share one design; the second starts at its third effect.
      {"two_random_statements", "random a b / subject=s; random int x1*a / subject=s;",
       R"("designs":{"random":["a","b","Intercept","x1*a"],"repeated":null,"subject":["s"],"group":null,)"
       R"("random_records":[{"first":0,"subject":0,"group":-1},{"first":2,"subject":0,"group":-1}],)"
       R"("repeated_record":null,"subject_count":1,"group_count":0})"},
      {"one_subject_for_all_statements", "random a / subject=s; random b / subject=s; repeated t / subject=s;",
       R"("designs":{"random":["a","b"],"repeated":["t"],"subject":["s"],"group":null,)"
       R"("random_records":[{"first":0,"subject":0,"group":-1},{"first":1,"subject":0,"group":-1}],)"
       R"("repeated_record":{"effect":0,"subject":0,"group":-1},"subject_count":1,"group_count":0})"},
      // s*t and t*s are one effect; the REPEATED subject s is a second one.
      {"distinct_subjects_in_first_appearance", "random a / subject=s*t; random b / subject=t*s; repeated t / subject=s;",
       R"("designs":{"random":["a","b"],"repeated":["t"],"subject":["s*t","s"],"group":null,)"
       R"("random_records":[{"first":0,"subject":0,"group":-1},{"first":1,"subject":0,"group":-1}],)"
       R"("repeated_record":{"effect":0,"subject":1,"group":-1},"subject_count":2,"group_count":0})"},
      {"groups", "random a / group=b; random s / group=b; repeated t / subject=s group=a;",
       R"("designs":{"random":["a","s"],"repeated":["t"],"subject":["s"],"group":["b","a"],)"
       R"("random_records":[{"first":0,"subject":-1,"group":0},{"first":1,"subject":-1,"group":0}],)"
       R"("repeated_record":{"effect":0,"subject":0,"group":1},"subject_count":1,"group_count":2})"},
      {"repeated_only", "repeated t / subject=s;",
       R"("designs":{"random":null,"repeated":["t"],"subject":["s"],"group":null,"random_records":[],)"
       R"("repeated_record":{"effect":0,"subject":0,"group":-1},"subject_count":1,"group_count":0})"},
  };
  for (const DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(designs_of(c.statements), c.designs);
  }
}

// A RANDOM effect may use an EFFECT statement of one piece; one divided into pieces (a
// POLYNOMIAL statement without NOSEPARATE) is refused: the RANDOM design has no copies per piece.
TEST(StatementDesigns, RandomConstructedEffects) {
  const std::string accepted = read_with_runner("effect q = collection(a b); model y = ; random q / subject=s;");
  EXPECT_NE(accepted.find("\"random\":[\"q\"]"), std::string::npos) << accepted;
  const std::string divided = read_with_runner("effect p = poly(x1 / degree=2); model y = ; random p;");
  EXPECT_NE(divided.find("cannot use a constructed effect that is divided into pieces"), std::string::npos) << divided;
  EXPECT_EQ(divided.find("\"designs\":"), std::string::npos) << divided;
}

struct RefusedCase {
  const char* name;
  const char* program;
  int status;
  const char* messages;
  const char* arguments;  // of the message: text length and text
};

TEST(StatementDesigns, RefusedCovarianceEffects) {
  const RefusedCase cases[] = {
      {"repeated_crossed_with_constructed", "class a b t s; effect q = collection(a b); model y = ; repeated t*q / subject=s;",
       3000, "856/783", "8|REPEATED"},
      {"group_constructed", "class a b t s; effect q = collection(a b); model y = ; repeated t / subject=s group=q;",
       3000, "856/783", "6|GROUP="},
      {"random_group_constructed", "class a b; effect q = collection(a b); model y = ; random a / group=q;", 3000,
       "856/783", "6|GROUP="},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EffectTestStep step;
    ASSERT_EQ(step.read(c.program), c.status) << step.message_ids();
    EXPECT_EQ(step.message_ids(), c.messages);
    if (!step.messages.empty()) {
      EXPECT_EQ(step.messages.back().args, c.arguments);
    }
  }
}

}  // namespace

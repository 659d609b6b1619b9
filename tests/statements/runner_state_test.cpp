// `qor parse PROGRAM --state` end to end through the built runner and module: the state
// and statement records as read, one JSON object per step, and refused statements.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "reports/capture_command.h"

namespace {

// Runs small programs through the runner's parse command and checks the text and exit code that
// come back. run_state writes a program and its two CSV inputs to a scratch directory, and
// run_command starts the runner on them; the table test then searches the combined output for
// fragments. The example test calls run_command directly, because its program and data already lie
// in the source tree.
struct RunResult {
  std::string output;
  int exit_code;
};

RunResult run_command(const std::string& command) {
  // Standard error is folded into the output, so one search covers both the JSON records and any
  // messages, whichever stream carries them.
  const CapturedCommand run = capture_command(command + " 2>&1");
  return RunResult{run.output, run.status};
}

RunResult run_state(const std::string& program) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  // Calls within one process reuse the name, so they must run one after another.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qor_state_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Each unnamed stream closes at the end of its statement, so the files are complete before the
  // runner starts. The header has nine columns, which is the input_variable_count of 9 that
  // output_input_variables expects; adding a column here changes that number.
  std::ofstream(dir / "trial.csv") << "y,a,b,s,t,x1,x2,x3,name\n1.5,1,2,1,1,0.1,0.2,0.3,abc\n";
  std::ofstream(dir / "parms.csv") << "Estimate\n1\n2\n";
  std::ofstream(dir / "prog.qor") << program;
  RunResult r = run_command(std::string(QOR_RUNNER_PATH) + " parse " + (dir / "prog.qor").string() + " --data " +
                            dir.string() + " --state");
  // Removed only once the runner has finished; the result holds its own copy of the output.
  std::filesystem::remove_all(dir);
  return r;
}

struct StateCase {
  const char* name;
  const char* program;
  int exit_code;
  // Matched as exact substrings, so the spacing and key order inside a fragment matter, while the
  // order of the fragments does not.
  std::vector<const char*> fragments;  // each must appear in the output
};

TEST(RunnerState, ShowsTheStatementsAsRead) {
  const StateCase cases[] = {
      {"bar_expansion", "proc tovarin data=trial; class a b s; model y = a|b x1-x3; random a / subject=s; run;", 0,
       {"\"model_effects\":[\"a\",\"b\",\"a*b\",\"x1\",\"x2\",\"x3\"]", "\"continuous\":[\"x1\",\"x2\",\"x3\"]",
        "\"subject\":\"s\",\"subject_index\":0", "\"model_kind\":2", "\"ddfm\":2"}},
      {"estimate", "proc tovarin data=trial; class a; model y = a; estimate 'd' a 1 -1 / divisor=2; run;", 0,
       {"\"labels\":[\"d\"],\"divisors\":[2]", "\"fixed_coefficients\":[1,-1]"}},
      {"output", "proc tovarin data=trial; model y = ; output out=o pred(noblup)=p; run;", 0,
       {"\"statistics\":[{\"kind\":\"PRED\",\"variant\":\"NOBLUP\",\"index\":0,\"name\":\"p\"}]"}},
      {"refused", "proc tovarin data=trial; class a; model y = a; lsmeans a / diff; nloptions tech=levmar; run;", 2,
       {"This optimization technique is not available"}},
      {"unknown_effect", "proc tovarin data=trial; model y = zz; run;", 2, {"Variable zz not found."}},
      {"parmsdata_in_any_case", "proc tovarin data=trial; model y = x1; parms / parmsdata=PARMS; run;", 0,
       {"\"parmsdata\":{\"member\":\"PARMS\",\"opened\":1}"}},
      {"parmsdata_missing", "proc tovarin data=trial; model y = x1; parms / pdata=nothere; run;", 2,
       {"\"parmsdata\":{\"member\":\"nothere\",\"opened\":0}", "The data set nothere does not exist",
        "The PARMSDATA= data set cannot be opened for reading"}},
      {"output_input_variables", "proc tovarin data=trial; model y = ; output out=o pred; run;", 0,
       {"\"input_variable_count\":9"}},
      {"output_novar", "proc tovarin data=trial; model y = ; output out=o pred / novar; run;", 0,
       {"\"input_variable_count\":0"}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_state(c.program);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    // A missing fragment does not stop the loop, so one run reports every mismatch of every case.
    for (const char* fragment : c.fragments)
      EXPECT_NE(r.output.find(fragment), std::string::npos) << fragment << "\n" << r.output;
  }
}

TEST(RunnerState, ExampleProgram) {
  RunResult r = run_command(std::string(QOR_RUNNER_PATH) + " parse " + QOR_SOURCE_DIR "/examples/first.qor --data " +
                            QOR_SOURCE_DIR "/examples/data --state");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("\"random\":[{\"effects\":[\"block\"]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"responses\":[\"height\"]"), std::string::npos) << r.output;
}

}  // namespace

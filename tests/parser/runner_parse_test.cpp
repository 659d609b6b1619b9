// `qor parse PROGRAM --data DIR` end to end through the built runner and module: the
// statement nodes of each step are printed, and a step with an error fails the run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include "reports/capture_command.h"

namespace {

struct RunResult {
  std::string output;
  int exit_code;
};

// Writes the data and the program to a folder of its own, named by the process id so that test
// processes running side by side do not meet, and removes it once the command has ended.
RunResult run_parse(const std::string& program) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qor_parse_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "trial.csv") << "y,a,b,name\n1.5,1,2,abc\n";
  std::ofstream(dir / "prog.qor") << program;
  // Standard error is joined to the output, so that error messages and printed nodes can be looked
  // for in one text.
  std::string command = std::string(QOR_RUNNER_PATH) + " parse " + (dir / "prog.qor").string() +
                        " --data " + dir.string() + " 2>&1";
  const CapturedCommand run = capture_command(command);
  std::filesystem::remove_all(dir);
  return RunResult{run.output, run.status};
}

struct ParseCase {
  const char* name;
  const char* program;
  int exit_code;
  std::vector<const char*> lines;  // each must appear in the output
};

TEST(RunnerParse, PrintsStatementNodes) {
  // Pairs such as 2=a give a variable's position and name, and the position follows the header
  // y,a,b,name of trial.csv, where y is 1 and a is 2. A run whose step has an error is expected to
  // exit with 2.
  const ParseCase cases[] = {
      {"model", "proc tovarin data=trial; class a; model y = a / s; run;", 0,
       {"statement 1: TOVARIN (57 slots)", "  slot 2: variables [2=a]", "statement 2: MODEL (24 slots)",
        "  slot 2: variables [1=y]",
        "  bits: 12", "  slot 11: data set"}},
      {"output names", "proc tovarin data=trial; output out=o pred(noblup)=p; run;", 0,
       {"statement 2: OUTPUT (35 slots)", "  slot 1: names [p]", "  slot 2: numbers [-2]"}},
      {"range error", "proc tovarin data=trial namelen=201; run;", 2,
       {"The value 201 given for NAMELEN= in the TOVARIN statement is out of range"}},
      {"no data set", "proc tovarin data=missing; run;", 2,
       {"ERROR: TOVARIN statement, line 1: The data set missing does not exist or cannot be read: "}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_parse(c.program);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    // Each line is looked for by itself; neither order nor whole-line equality is checked.
    for (const char* line : c.lines) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
}

}  // namespace

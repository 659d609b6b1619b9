// The runner end to end over the two shipped examples: the Dimensions and Number of
// Observations tables show the set-up's counts. sleepstudy has 18 subjects with 10 days each,
// a random intercept and slope per subject with TYPE=UN (3 G-side parameters, 2 columns of Z
// per subject); splitplot has 6 blocks and 18 block-by-variety plots as VC effects and
// 1 + 3 + 4 + 12 fixed columns. The counts follow from the data and the programs by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include "reports/capture_command.h"

namespace {

std::string run_example(const std::string& program, const std::string& extra = "") {
  const std::string command = std::string(QOR_BUILD_DIR) + "/bin/qor run " + QOR_SOURCE_DIR + "/examples/" + program +
                              " --data " + QOR_SOURCE_DIR + "/examples/data" + extra + " 2>&1";
  return capture_command(command).output;
}

void expect_in_order(const std::string& output, const std::vector<std::string>& fragments) {
  std::size_t at = 0;
  for (const std::string& fragment : fragments) {
    const std::size_t found = output.find(fragment, at);
    EXPECT_NE(found, std::string::npos) << fragment << "\n" << output;
    if (found != std::string::npos) at = found + fragment.size();
  }
}

TEST(RunnerTables, DimensionsAndObservationsOfTheExamples) {
  struct Case {
    const char* program;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {"sleepstudy.qor",
       {"Dependent Variable         Reaction", "Number of Observations Read  180", "Number of Observations Used  180",
        "G-side Cov. Parameters        3", "R-side Cov. Parameters        1", "Columns in X                  2",
        "Columns in Z per Subject      2", "Subjects                     18"}},
      {"splitplot.qor",
       {"Dependent Variable         yield", "Number of Observations Read  72", "Number of Observations Used  72",
        "G-side Cov. Parameters      2", "R-side Cov. Parameters      1", "Columns in X               20",
        "Columns in Z               24", "Subjects                    1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    expect_in_order(run_example(c.program), c.fragments);
  }
}

TEST(RunnerTables, SetupViewListsTheParametersInOrder) {
  expect_in_order(run_example("sleepstudy.qor", " --dump setup"),
                  {"p 2, q 36, order of C 38", "information-criteria subjects 18",
                   "RANDOM 1: t 2, subjects 18, groups 1, columns 36 from 2, parameters 3 from 1",
                   "1  UN(1,1)", "2  UN(2,1)", "3  UN(2,2)", "4  Residual"});
  expect_in_order(run_example("splitplot.qor", " --dump setup"),
                  {"p 20, q 24", "1  Block", "2  Block*Variety", "3  Residual"});
}

}  // namespace

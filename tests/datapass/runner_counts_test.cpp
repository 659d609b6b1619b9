// The runner end to end: the Number of Observations table and the log note show the data
// pass's counts for small programs, with BY groups, WEIGHT and missing values; the counts
// are worked out by hand from the status rules. Runs bin/qor of the build tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include "reports/capture_command.h"

namespace {

std::string run_program(const std::string& csv, const std::string& statements) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("datapass_runner_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "obs.csv") << csv;
  std::ofstream(folder / "program.qor") << "proc tovarin data=obs;\n" << statements << "\nrun;\n";
  const std::string command = std::string(QOR_BUILD_DIR) + "/bin/qor run " + (folder / "program.qor").string() +
                              " --data " + folder.string() + " 2>&1";
  const std::string output = capture_command(command).output;
  std::filesystem::remove_all(folder);
  return output;
}

std::string counts(int read, int used) {
  return "Number of Observations Read  " + std::to_string(read) + "\nNumber of Observations Used  " +
         std::to_string(used) + "\n";
}

TEST(RunnerCounts, TableAndNoteShowTheObservationsUsed) {
  const std::string data =
      "g,a,x,y,w\n1,p,1,3,1\n1,q,2,.,1\n1,p,.,4,1\n1,q,1,2,0\n1,p,3,5,1\n1,q,2,6,.\n"
      "2,p,1,.,1\n2,q,2,.,1\n";
  struct Case {
    const char* what;
    const char* statements;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Level q of a occurs only on rows without a usable response or weight: it gets no
      // column, and those rows (with the row missing x) have no place in the design.
      {"weighted, one group", "class a;\nmodel y = a x;\nweight w;",
       {"NOTE: 6 observations are not used: 3 with a missing response, "
        "1 with a missing covariate product in a fixed effect, 1 with a weight that is not positive, "
        "1 with a missing weight, 5 with a missing value or an unknown level in every design.\n", counts(8, 2)}},
      {"without WEIGHT the weights do not count", "class a;\nmodel y = a x;",
       {"NOTE: 4 observations are not used: 3 with a missing response, "
        "1 with a missing covariate product in a fixed effect, "
        "1 with a missing value or an unknown level in every design.\n", counts(8, 4)}},
      // No effect at all: the records carry no entries, only the response decides.
      {"no effect", "model y = / noint;",
       {"NOTE: 3 observations are not used: 3 with a missing response.", counts(8, 5)}},
      // The second group has no response at all: nothing is used there.
      {"by groups", "by g;\nclass a;\nmodel y = a;",
       {"NOTE: 1 observations are not used: 1 with a missing response.", counts(6, 5)}},
  };
  for (const Case& c : cases) {
    const std::string output = run_program(data, c.statements);
    std::size_t at = 0;
    for (const std::string& fragment : c.expected) {
      const std::size_t found = output.find(fragment, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << fragment << "\n" << output;
      if (found != std::string::npos) at = found;
    }
  }
}

}  // namespace

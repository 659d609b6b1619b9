// The runner end to end: `qor run --dump levels` levelizes the fixed design that the MODEL
// statement builds and lists its composed column names. Runs bin/qor of the build tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include "reports/capture_command.h"

namespace {

std::string run_with_levels(const std::string& model) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("design_runner_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "plots.csv") << "a,b,x,y,averyveryverylongclassname_abcd\np,1,0.5,3,level1\n"
                                          "q,1,1.5,2,level2\nr,2,-1,4,level1\np,2,2,1,level2\n";
  std::ofstream(folder / "program.qor") << "proc tovarin data=plots;\n  class a b averyveryverylongclassname_abcd;\n  "
                                        << model << "\nrun;\n";
  const std::string command = std::string(QOR_BUILD_DIR) + "/bin/qor run " + (folder / "program.qor").string() +
                              " --data " + folder.string() + " --dump levels 2>&1";
  const std::string output = capture_command(command).output;
  std::filesystem::remove_all(folder);
  return output;
}

TEST(RunnerLevels, ShowTheComposedColumnNames) {
  struct Case {
    const char* model;
    const char* columns;
  };
  const Case cases[] = {
      {"model y = a x*a;",
       "  Columns: 7\n    1  Intercept\n    2  ap\n    3  aq\n    4  ar\n    5  apx\n    6  aqx\n    7  arx\n"},
      {"model y = a(b) x / noint;",
       "  Columns: 5\n    1  apb1\n    2  aqb1\n    3  apb2\n    4  arb2\n    5  x\n"},
      // The name keeps 30 characters of the variable's name; the level text is cut at 32.
      {"model y = averyveryverylongclassname_abcd / noint;",
       "  Columns: 2\n    1  averyveryverylongclassname_abcle\n    2  averyveryverylongclassname_abcl2\n"},
  };
  for (const Case& c : cases) {
    const std::string output = run_with_levels(c.model);
    EXPECT_NE(output.find(c.columns), std::string::npos) << c.model << ":\n" << output;
  }
}

}  // namespace

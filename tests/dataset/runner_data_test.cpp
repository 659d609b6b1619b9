// The runner end to end with data: DATA= opens a CSV member of --data, a BY statement groups
// it (or reports the first observation out of order and fails the step with 1008), and a
// missing member is reported by the data-set service. Runs bin/qor of the build tree.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

std::string run_qor(const std::filesystem::path& program, const std::filesystem::path& data) {
  const std::string command = std::string(QOR_BUILD_DIR) + "/bin/qor run " + program.string() + " --data " +
                              data.string() + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(RunnerData, ByStatementAndMissingMembers) {
  struct Case {
    const char* what;
    const char* statements;
    const char* output_has;
    const char* output_lacks;
  };
  const Case cases[] = {
      {"sorted ascending", "by block;", "ended with status 0", "not sorted"},
      {"descending within block", "by block descending dose;", "ended with status 0", "not sorted"},
      {"out of order", "by dose;", "observation 2 is out of order (BY variable dose)", "ended with status 0"},
      {"descending block is out of order", "by descending block;", "observation 3 is out of order (BY variable block)",
       "ended with status 0"},
      {"out of order fails the step", "by dose;", "ended with status 1008", nullptr},
  };
  dataset_test::ScratchFolder folder;
  folder.write("growth.csv", "block,dose,height\n1,2,10.2\n1,1,11.9\n2,2,9.8\n2,1,12.4\n");
  for (const Case& c : cases) {
    folder.write("program.qor", std::string("proc tovarin data=growth;\n  ") + c.statements +
                                    "\n  model height = dose;\nrun;\n");
    const std::string output = run_qor(folder.path() / "program.qor", folder.path());
    EXPECT_NE(output.find(c.output_has), std::string::npos) << c.what << ":\n" << output;
    if (c.output_lacks != nullptr) EXPECT_EQ(output.find(c.output_lacks), std::string::npos) << c.what << ":\n" << output;
  }
  folder.write("program.qor", "proc tovarin data=nosuch;\n  model height = dose;\nrun;\n");
  const std::string output = run_qor(folder.path() / "program.qor", folder.path());
  EXPECT_NE(output.find("The data set nosuch does not exist or cannot be read"), std::string::npos) << output;
}

}  // namespace

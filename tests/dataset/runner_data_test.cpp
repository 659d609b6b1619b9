// The runner end to end with data: DATA= opens a CSV member of --data, a BY statement groups
// it (or reports the first observation out of order and fails the step with 1008), and a
// missing member is reported by the data-set service. Runs bin/qor of the build tree.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "reports/capture_command.h"

namespace {

std::string run_qor(const std::filesystem::path& program, const std::filesystem::path& data) {
  const std::string command = std::string(QOR_BUILD_DIR) + "/bin/qor run " + program.string() + " --data " +
                              data.string() + " 2>&1";
  return capture_command(command).output;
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
      // Groups of one observation each: sorted, and each with its note (the step fits none).
      {"descending within block", "by block descending dose;", "Only one usable observation", "not sorted"},
      {"out of order", "by dose;", "observation 2 is out of order (BY variable dose)", "ended with status 0"},
      {"descending block is out of order", "by descending block;", "observation 3 is out of order (BY variable block)",
       "ended with status 0"},
      {"out of order fails the step", "by dose;", "ended with status 1008", nullptr},
      {"NOTSORTED takes runs of equal values", "by dose notsorted;", "Only one usable observation", "not sorted"},
      {"NOTSORTED after a variable", "by notsorted descending block dose;", "Only one usable observation", "not sorted"},
  };
  dataset_test::ScratchFolder folder;
  folder.write("growth.csv", "block,dose,height\n1,2,10.2\n1,1,11.9\n2,2,9.8\n2,1,12.4\n");
  for (const Case& c : cases) {
    folder.write("program.qor", std::string("proc tovarin data=growth;\n  ") + c.statements +
                                    "\n  model height = dose;\nrun;\n");
    const std::string output = run_qor(folder.path() / "program.qor", folder.path());
    EXPECT_NE(output.find(c.output_has), std::string::npos) << c.what << ":\n" << output;
    if (c.output_lacks != nullptr) {
      EXPECT_EQ(output.find(c.output_lacks), std::string::npos) << c.what << ":\n" << output;
    }
  }
  folder.write("program.qor", "proc tovarin data=nosuch;\n  model height = dose;\nrun;\n");
  const std::string output = run_qor(folder.path() / "program.qor", folder.path());
  EXPECT_NE(output.find("The data set nosuch does not exist or cannot be read"), std::string::npos) << output;
}

// Each BY group's tables come under its BY values in the JSON document (numbers as numbers,
// character values trimmed), one group per run of equal values.
TEST(RunnerData, JsonGroupsCarryTheirByValues) {
  dataset_test::ScratchFolder folder;
  folder.write("plots.csv", "site,block,height\nnorth,1,10.2\nnorth,1,11.9\nnorth,2,9.8\nsouth,2,12.4\n");
  folder.write("program.qor", "proc tovarin data=plots;\n  by site block;\n  model height = ;\nrun;\n");
  const std::filesystem::path json_path = folder.path() / "out.json";
  const std::string command = std::string(QOR_BUILD_DIR) + "/bin/qor run " + (folder.path() / "program.qor").string() +
                              " --data " + folder.path().string() + " --json " + json_path.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(json_path);
  const nlohmann::json document = nlohmann::json::parse(in);
  const nlohmann::json& groups = document["steps"][0]["groups"];
  const nlohmann::json expected = nlohmann::json::parse(
      R"([{"site":"north","block":1},{"site":"north","block":2},{"site":"south","block":2}])");
  ASSERT_EQ(groups.size(), expected.size()) << groups.dump();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g]["by"], expected[g]) << g;
    EXPECT_FALSE(groups[g]["items"].empty()) << g;
  }
}

}  // namespace

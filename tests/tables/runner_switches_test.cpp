// The runner's table test hooks end to end: the failure variables of the environment reach the
// module's output manager (creation, settings, close) and the step's status and log in the JSON
// file show each of the failure paths; the benign status lets the step succeed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

struct RunnerCase {
  const char* what;
  const char* environment;  // test-hook variables set for the run
  int step_status;
  int exit_code;
  int host_status_message;  // 3 failure report, 4 benign report, 0 none
};

TEST(RunnerTableSwitches, FailurePathsReachTheStepStatus) {
  const RunnerCase cases[] = {
      {"no switch", "", 0, 0, 0},
      {"manager creation fails", "QOR_TEST_FAIL_TABLE_OP=1", -1, 2, 0},
      {"manager settings fail", "QOR_TEST_FAIL_TABLE_OP_ID=439 QOR_TEST_FAIL_TABLE_STATUS=-5", -5, 2, 0},
      {"manager close fails", "QOR_TEST_FAIL_TABLE_OP=3 QOR_TEST_FAIL_TABLE_STATUS=-77", 120, 1, 3},
      {"manager close benign", "QOR_TEST_FAIL_TABLE_OP=3 QOR_TEST_FAIL_TABLE_STATUS=benign", 0, 0, 4},
      {"settings benign", "QOR_TEST_FAIL_TABLE_OP=2 QOR_TEST_FAIL_TABLE_STATUS=benign", 0, 0, 0},
  };
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("qor_tables_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string source = QOR_SOURCE_ROOT;
  // NOPRINT keeps the step's table operations to the manager's: created (1), set (2), closed (3).
  const std::filesystem::path program = folder / "noprint.qor";
  std::ofstream(program) << "proc tovarin data=growth noprint;\n  class block;\n  model height = dose;\nrun;\n";
  for (const RunnerCase& c : cases) {
    std::filesystem::path json = folder / "out.json";
    std::filesystem::remove(json);
    std::string command = std::string(c.environment) + " " + QOR_RUNNER_PATH + " run " + program.string() + " --data " +
                          source + "/examples/data --json " + json.string() + " >/dev/null 2>&1";
    int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.what;
    EXPECT_EQ(WEXITSTATUS(raw), c.exit_code) << c.what;
    std::ifstream in(json);
    std::stringstream text;
    text << in.rdbuf();
    auto document = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << c.what;
    const auto& step = document["steps"][0];
    EXPECT_EQ(step["status"].get<int>(), c.step_status) << c.what;
    int reported = 0;
    for (const auto& entry : step["log"]) {
      if (entry["catalog"] == 1 && (entry["number"] == 3 || entry["number"] == 4)) reported = entry["number"];
    }
    EXPECT_EQ(reported, c.host_status_message) << c.what;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

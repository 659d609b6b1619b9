// End to end: runs every validation case program under tests/peers/cases through the
// built runner (`qor run CASE --data tests/peers/data --json FILE`) and compares the step's
// tables with the peer numbers of tests/peers/expected. A case fails when the runner exits
// with a non-zero status, the step fails or does not converge, or a table is missing. Each
// case prints the agreement it achieved, the figures behind tolerances.json.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_comparison.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSourceRoot = QOR_SOURCE_DIR;
const fs::path kRunner = fs::path(QOR_BUILD_DIR) / "bin" / "qor";

std::vector<std::string> list_cases() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSourceRoot / "tests/peers/cases", ec)) {
    if (entry.path().extension() == ".qor") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool read_json(const fs::path& path, json* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path.string();
    return false;
  }
  *out = json::parse(in, nullptr, false);
  if (out->is_discarded()) {
    *error = "not valid JSON: " + path.string();
    return false;
  }
  return true;
}

// Runs the runner with an argument vector (no shell); its listing goes to log_path.
// Returns the runner's exit status, or -1 when it could not be started or was killed.
int run_runner(const std::vector<std::string>& args, const fs::path& log_path) {
  std::vector<char*> argv;
  std::string program = kRunner.string();
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PeerCase : public ::testing::TestWithParam<std::string> {};

TEST_P(PeerCase, MatchesPeerNumbers) {
  const std::string name = GetParam();
  json expected, tolerances;
  std::string error;
  ASSERT_TRUE(read_json(kSourceRoot / "tests/peers/expected" / (name + ".json"), &expected, &error)) << error;
  ASSERT_TRUE(read_json(kSourceRoot / "tests/peers/tolerances.json", &tolerances, &error)) << error;
  PeerTolerances tol;
  ASSERT_TRUE(read_peer_tolerances(tolerances, expected.value("tolerance_class", ""), &tol, &error)) << error;
  ASSERT_TRUE(fs::exists(kRunner)) << "runner not built: " << kRunner;

  char pattern[] = "/tmp/qor-peer-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path work = pattern;
  const fs::path out = work / "run.json";
  int exit_status = run_runner({"run", (kSourceRoot / "tests/peers/cases" / (name + ".qor")).string(), "--data",
                                (kSourceRoot / "tests/peers/data").string(), "--json", out.string()},
                               work / "listing.txt");
  json run;
  bool have_output = exit_status >= 0 && read_json(out, &run, &error);
  std::string listing;
  {
    std::ifstream in(work / "listing.txt");
    listing.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  ASSERT_TRUE(have_output) << "runner exit " << exit_status << ": " << error << "\n" << listing;
  EXPECT_EQ(exit_status, 0) << listing;

  PeerTolerances achieved;
  std::vector<std::string> differences = compare_with_peer(run, expected, tol, &achieved);
  std::string report;
  for (const std::string& d : differences) report += "\n  " + d;
  EXPECT_TRUE(differences.empty()) << name << " differs from " << expected.value("source", "the peer") << ":"
                                   << report;
  std::cout << "agreement of " << name << ": " << tolerances_text(achieved) << "\n";
  RecordProperty("agreement", tolerances_text(achieved));
}

// An unreadable case folder would otherwise leave the suite above with no cases at all.
TEST(PeerCaseList, FindsTheCasePrograms) { EXPECT_GE(list_cases().size(), 20u); }

INSTANTIATE_TEST_SUITE_P(Cases, PeerCase, ::testing::ValuesIn(list_cases()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

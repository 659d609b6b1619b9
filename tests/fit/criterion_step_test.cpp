// The restricted likelihood of whole steps through the built runner: a one-way random model
// estimated by REML, and REPEATED structures (AR(1), UN, VC by group) evaluated with NOITER at
// the peer's estimates, give FitStatistics' -2 Res Log Likelihood equal to the peer's REML
// criterion (tests/peers/expected/<case>.json); and the criterion of a model with aliased fixed
// columns is continuous in the covariance parameters.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_comparison.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSource = QOR_SOURCE_DIR;
const fs::path kRunner = fs::path(QOR_BUILD_DIR) / "bin" / "qor";

// Runs `qor run program --data tests/peers/data --json out` without a shell; its exit status.
int run_program(const fs::path& program, const fs::path& json_path, const fs::path& log_path) {
  std::string args[] = {kRunner.string(), "run", program.string(), "--data", (kSource / "tests/peers/data").string(),
                        "--json", json_path.string()};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                  args[4].data(), args[5].data(), args[6].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

// PARMS values of the peer's covariance-parameter estimates, in table order.
std::string peer_parms(const json& expected) {
  std::ostringstream out;
  out.precision(17);
  for (const json& row : expected["cov_parms"]) out << "(" << row["estimate"].get<double>() << ") ";
  return out.str();
}

TEST(CriterionStep, FitStatisticsEqualThePeerCriterion) {
  struct Case {
    const char* peer;        // expected document
    const char* statements;  // after "proc tovarin data=...;"
    const char* data;
    bool at_peer_estimates;  // PARMS of the peer's estimates with NOITER
  };
  const Case cases[] = {
      {"rail_oneway", "class Rail; model travel = ; random Rail;", "rail", false},
      {"bodyweight_ar1", "class Rat Diet Visit; model weight = Time Diet Time*Diet; "
                         "repeated Visit / subject=Rat type=ar(1);", "bodyweight", true},
      {"repeated_un", "class id trt time; model y = trt time trt*time; repeated time / subject=id type=un;",
       "repeated", true},
      {"repeated_vc_group", "class id trt time; model y = trt time trt*time; "
                            "repeated time / subject=id group=trt type=vc;", "repeated", true},
  };
  const fs::path dir = fs::temp_directory_path() / ("qor_criterion_step_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const json expected = read_json(kSource / "tests/peers/expected" / (std::string(c.peer) + ".json"));
    ASSERT_FALSE(expected.is_discarded());
    std::string program = std::string("proc tovarin data=") + c.data + ";\n  " + c.statements + "\n";
    if (c.at_peer_estimates) program += "  parms " + peer_parms(expected) + "/ noiter;\n";
    program += "run;\n";
    std::ofstream(dir / "case.qor") << program;
    const int status = run_program(dir / "case.qor", dir / "case.json", dir / "case.log");
    std::ifstream log(dir / "case.log");
    const std::string listing((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ASSERT_EQ(status, 0) << listing;
    const json run = read_json(dir / "case.json");
    const json* fit = find_run_table(run, "FitStatistics");
    ASSERT_NE(fit, nullptr) << listing;
    double criterion = NAN;
    for (const json& row : (*fit)["rows"]) {
      if (cell_text(row[0]) == "-2 Res Log Likelihood") criterion = cell_number(row[1]);
    }
    const double peer = expected["reml_criterion"].get<double>();
    // Measured: 3.0e-12 relative for the fitted one-way model at the default criteria, 3.5e-15
    // at the peer's estimates.
    EXPECT_NEAR(criterion, peer, 1e-10 * std::fabs(peer)) << listing;
  }
  fs::remove_all(dir);
}

// The -2 Res Log Likelihood of every step of a run, in step order (NaN where a step has none).
std::vector<double> step_criteria(const json& run) {
  std::vector<double> out;
  for (const json& step : run["steps"]) {
    json one = {{"steps", json::array({step})}};
    const json* fit = find_run_table(one, "FitStatistics");
    double criterion = NAN;
    if (fit != nullptr) {
      for (const json& row : (*fit)["rows"]) {
        if (cell_text(row[0]) == "-2 Res Log Likelihood") criterion = cell_number(row[1]);
      }
    }
    out.push_back(criterion);
  }
  return out;
}

// Animals within herds with three aliased CLASS columns, at a pivot tolerance far below the
// rounding of the equations: moving one parameter by 1e-7 moves the criterion by less than
// 1e-6 (an aliased pivot kept by rounding in one evaluation and dropped in the next moved it
// by about 30), and the tolerance does not change the criterion.
TEST(CriterionStep, ContinuousWithAliasedFixedColumns) {
  const double base[3] = {6.76, 2.14, 8.98};
  std::ostringstream program;
  program.precision(17);
  std::vector<std::string> labels;
  for (const char* singular : {"1e-15", ""}) {
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 4; ++k) {
        if (*singular == '\0' && (i > 0 || k > 0)) continue;
        double v[3] = {base[0], base[1], base[2]};
        v[i] += 1e-7 * k;
        program << "proc tovarin data=nested_fixed noprofile" << (*singular ? " singular=" : "") << singular
                << ";\n  class a b f2 f5 f12;\n  model y = f2 f5 f12 x;\n  random int / subject=a;\n"
                << "  random int / subject=b(a);\n  parms (" << v[0] << ") (" << v[1] << ") (" << v[2]
                << ") / hold=all;\nrun;\n";
        labels.push_back(std::string("singular=") + (*singular ? singular : "default") + " parameter " +
                         std::to_string(i + 1) + " + " + std::to_string(k) + "e-7");
      }
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("qor_continuity_step_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "case.qor") << program.str();
  const int status = run_program(dir / "case.qor", dir / "case.json", dir / "case.log");
  std::ifstream log(dir / "case.log");
  const std::string listing((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << listing;
  const std::vector<double> f = step_criteria(read_json(dir / "case.json"));
  ASSERT_EQ(f.size(), labels.size());
  for (std::size_t s = 0; s < f.size(); ++s) {
    ASSERT_TRUE(std::isfinite(f[s])) << labels[s];
    if (s % 4 != 0 && s < 12) {
      EXPECT_LT(std::fabs(f[s] - f[s - 1]), 1e-6) << labels[s] << ": " << f[s] << " after " << f[s - 1];
    }
  }
  EXPECT_NEAR(f[12], f[0], 1e-9 * std::fabs(f[0])) << "the pivot tolerance changed the criterion";
  EXPECT_NEAR(f[4], f[0], 1e-6);
  EXPECT_NEAR(f[8], f[0], 1e-6);
  fs::remove_all(dir);
}

}  // namespace

// BLUP METHOD=IOD through the built runner on the sleepstudy example: IterHistory rows at the
// ITPRINT= multiples plus the last iteration, MAXITER= and TOL= as the ConvergenceStatus table
// and the BLUP= data set show them, and a solve that breaks down on a response too large to
// square ends with a failed step status, its messages and no BLUP= data set (with BY groups,
// none for that group only). With a REPEATED structure every road equals base R's dense solution.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// Runs the runner with `args` without a shell, its output into `log_path`; its exit status.
int run_runner(std::vector<std::string> args, const fs::path& log_path) {
  args.insert(args.begin(), kRunner.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct IodRun {
  int exit_status = -1;
  std::string log;
  std::vector<int> history;  // IterHistory's iteration numbers; empty without the table
  bool history_table = false;
  std::string reason;        // ConvergenceStatus
  int status = -1;
  int pdg = -1;              // ConvergenceStatus pdG
  bool data_set = false;     // the BLUP= data set was written
};

class IodStep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qor_iod_step_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "out");
    fs::copy_file(kSource / "examples/data/sleepstudy.csv", dir / "data/sleepstudy.csv");
  }
  void TearDown() override { fs::remove_all(dir); }

  IodRun run(const std::string& options, const std::string& by = "",
             const std::string& parms = "(600) (35) (650)") {
    fs::remove(dir / "out/sb.csv");
    const fs::path program = dir / "iod.qor";
    std::ofstream(program) << "proc tovarin data=sleepstudy blup(method=iod " << options << ")=out.sb;\n"
                           << "  " << by << " class Subject; model Reaction = Days;\n"
                           << "  random intercept Days / subject=Subject;\n"
                           << "  parms " << parms << ";\nrun;\n";
    IodRun r;
    r.exit_status = run_runner({"run", program.string(), "--data", (dir / "data").string(), "--lib",
                                "out=" + (dir / "out").string(), "--json", (dir / "run.json").string()},
                               dir / "log.txt");
    r.log = read_text(dir / "log.txt");
    std::ifstream in(dir / "run.json");
    const json doc = json::parse(in, nullptr, false);
    if (const json* t = find_run_table(doc, "IterHistory")) {
      r.history_table = true;
      for (const json& row : (*t)["rows"]) r.history.push_back(static_cast<int>(cell_number(row[0])));
    }
    if (const json* t = find_run_table(doc, "ConvergenceStatus")) {
      r.reason = cell_text((*t)["rows"][0][0]);
      r.status = static_cast<int>(cell_number((*t)["rows"][0][1]));
      r.pdg = static_cast<int>(cell_number((*t)["rows"][0][2]));
    }
    r.data_set = fs::exists(dir / "out/sb.csv");
    return r;
  }

  // Runs `statements` with the BLUP option's METHOD=`method` on data set `data` and gives the
  // BLUP= data set's Solution column.
  std::vector<double> blup_solution(const std::string& data, const std::string& method,
                                    const std::string& statements, const std::string& parms) {
    const fs::path program = dir / "road.qor";
    std::ofstream(program) << "proc tovarin data=" << data << " blup(method=" << method << ")=out.road;\n"
                           << "  " << statements << "\n"
                           << "  parms " << parms << ";\nrun;\n";
    fs::remove(dir / "out/road.csv");
    const int status = run_runner({"run", program.string(), "--data", (dir / "data").string(), "--lib",
                                   "out=" + (dir / "out").string(), "--json", (dir / "run.json").string()},
                                  dir / "log.txt");
    EXPECT_EQ(status, 0) << read_text(dir / "log.txt");
    std::vector<double> solution;
    std::istringstream rows(read_text(dir / "out/road.csv"));
    std::string line;
    std::getline(rows, line);
    while (std::getline(rows, line)) solution.push_back(std::stod(line.substr(line.rfind(',') + 1)));
    return solution;
  }

  fs::path dir;
};

// At the default TOL the solve converges after 6 iterations.
TEST_F(IodStep, IterationRowsAtItprintMultiplesAndTheLastIteration) {
  struct Case {
    const char* options;
    std::vector<int> rows;
  };
  const Case cases[] = {
      {"itprint=2", {2, 4, 6}},
      {"itprint=4", {4, 6}},
      {"itprint=5", {5, 6}},
      {"", {6}},  // ITPRINT=10
      {"itprint=1", {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const IodRun r = run(c.options);
    ASSERT_EQ(r.exit_status, 0) << r.log;
    EXPECT_EQ(r.history, c.rows);
    EXPECT_EQ(r.reason, "The IOD method converged within TOL=1.05367e-08.");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.pdg, 1);  // nothing estimated: no variance component was set to zero
    EXPECT_TRUE(r.data_set);
  }
  const IodRun quiet = run("itprint=0");
  EXPECT_FALSE(quiet.history_table);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.data_set);
}

TEST_F(IodStep, MaxiterAndTolStopTheSolveAsStated) {
  // The limit first: not converged, the last iterate still written.
  const IodRun limited = run("itprint=2 maxiter=3");
  ASSERT_EQ(limited.exit_status, 0) << limited.log;
  EXPECT_EQ(limited.history, (std::vector<int>{2, 3}));
  EXPECT_EQ(limited.reason, "The IOD method did not converge within TOL=1.05367e-08.");
  EXPECT_EQ(limited.status, 1);
  EXPECT_TRUE(limited.data_set);

  // No iteration allowed: nothing solved, no data set, status 1.
  const IodRun none = run("maxiter=0");
  ASSERT_EQ(none.exit_status, 0) << none.log;
  EXPECT_FALSE(none.history_table);
  EXPECT_EQ(none.reason, "The equations were solved by the IOD method.");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.pdg, 1);
  EXPECT_FALSE(none.data_set);

  // A limit equal to the iterations needed still converges.
  const IodRun exact = run("itprint=4 maxiter=6");
  ASSERT_EQ(exact.exit_status, 0) << exact.log;
  EXPECT_EQ(exact.history, (std::vector<int>{4, 6}));
  EXPECT_EQ(exact.status, 0);

  // A looser TOL stops earlier.
  const IodRun loose = run("itprint=1 tol=1e-2");
  ASSERT_EQ(loose.exit_status, 0) << loose.log;
  ASSERT_FALSE(loose.history.empty());
  EXPECT_LT(loose.history.back(), 6);
  EXPECT_EQ(loose.reason, "The IOD method converged within TOL=0.01.");
  EXPECT_EQ(loose.status, 0);
}

// A response too large to square used to break the conjugate-gradient solve down; it is now
// refused where the records are read, naming the variable and its line, before any solve, and
// no BLUP= data set is written. (The solve's own break-down is driven in fit_driver_test.)
TEST_F(IodStep, AResponseTooLargeToSquareIsRefusedBeforeTheSolve) {
  std::string csv = read_text(dir / "data/sleepstudy.csv");
  const std::size_t reaction = csv.find(',', csv.find(',', csv.find('\n') + 1) + 1) + 1;
  csv.replace(reaction, csv.find('\n', reaction) - reaction, "1e300");
  std::ofstream(dir / "data/sleepstudy.csv") << csv;

  const IodRun r = run("");
  EXPECT_EQ(r.exit_status, 2) << r.log;
  EXPECT_NE(r.log.find("The value 1e300 of variable Reaction on line 2 of data set sleepstudy is not finite or too "
                       "large"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("conjugate-gradient"), std::string::npos) << r.log;
  EXPECT_FALSE(r.history_table);
  EXPECT_FALSE(r.data_set);
}

// With BY groups the value is refused for the whole data set, not only for its group: the
// line named is the line of the file.
TEST_F(IodStep, AResponseTooLargeToSquareInOneByGroupIsRefusedWithItsLine) {
  std::istringstream in(read_text(dir / "data/sleepstudy.csv"));
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  std::ostringstream out;
  out << "grp," << header << "\n";
  for (int g = 1; g <= 2; ++g) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string row = rows[i];
      if (g == 1 && i == 5) row = row.substr(0, row.rfind(',') + 1) + "1e300";
      out << g << "," << row << "\n";
    }
  }
  std::ofstream(dir / "data/sleepstudy.csv") << out.str();

  const IodRun r = run("", "by grp;");
  EXPECT_EQ(r.exit_status, 2) << r.log;
  EXPECT_NE(r.log.find("on line 7 of data set sleepstudy is not finite or too large"), std::string::npos) << r.log;
  EXPECT_FALSE(r.data_set);
}

// The solution of every BLUP road (the conjugate gradients over the data, the extension's
// iterative solve and the direct one) does not depend on a constant added to the response: with
// 1e8 added to Reaction the random effects and the slope are those of the data, the solutions
// that sum to the constant column (the Intercept, or under NOINT each level of the CLASS effect
// Days) moved by the constant, each to 1e-8 (the iterations stop at TOL=1e-8 of their start, the
// data carry a rounding of 1e-8 at 1e8).
struct ShiftedRoad {
  const char* statements;
  const char* parms;
  std::size_t rows;   // of the BLUP= data set
  std::size_t moved;  // leading rows that move by the constant
};

const ShiftedRoad kShiftedRoads[] = {
    {"class Subject; model Reaction = Days;\n  random intercept Days / subject=Subject;", "(600) (35) (650)",
     38, 1},  // Intercept, Days, and two per subject
    {"class Subject Days; model Reaction = Days / noint;\n  random intercept / subject=Subject;", "(1300) (960)",
     28, 10},  // ten days, and one per subject
};

TEST_F(IodStep, EveryRoadSolvesTheShiftedResponseAlike) {
  constexpr double kShift = 1e8;
  std::istringstream in(read_text(dir / "data/sleepstudy.csv"));
  std::string line;
  std::getline(in, line);
  std::ofstream shifted(dir / "data/shifted.csv");
  shifted << line << "\n";
  while (std::getline(in, line)) {
    const std::size_t last = line.rfind(',') + 1;
    char value[64];
    std::snprintf(value, sizeof value, "%.17g", std::stod(line.substr(last)) + kShift);
    shifted << line.substr(0, last) << value << "\n";
  }
  shifted.close();
  for (const ShiftedRoad& road : kShiftedRoads) {
    for (const char* method : {"iod", "ioc", "direct"}) {
      SCOPED_TRACE(std::string(road.statements) + " " + method);
      const std::vector<double> expected = blup_solution("sleepstudy", method, road.statements, road.parms);
      const std::vector<double> got = blup_solution("shifted", method, road.statements, road.parms);
      ASSERT_EQ(expected.size(), road.rows);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i] + (i < road.moved ? kShift : 0.0), 1e-8) << i;
      }
    }
  }
}

// With a REPEATED structure every road equals the dense solution of base R
// (data/repeated_blup_reference.json, from repeated_blup_reference.R): Orthodont's distance on Sex
// and centred age, the four visits within Subject as VC, AR(1) or UN, with and without a random
// subject intercept, with an intercept and under NOINT. The solve over the data takes the
// response less its mean, whose right-hand side a REPEATED structure must build too; each
// solution to 1e-6 of the largest.
TEST_F(IodStep, EveryRoadWithARepeatedStructureEqualsTheDenseSolution) {
  fs::copy_file(kSource / "tests/fit/data/orthodont_times.csv", dir / "data/orthodont_times.csv");
  std::ifstream in(kSource / "tests/fit/data/repeated_blup_reference.json");
  const json reference = json::parse(in);
  ASSERT_EQ(reference.size(), 12u);
  for (const json& c : reference) {
    const std::string type = c["type"];
    const bool random = c["random"], noint = c["noint"];
    const std::string statements = std::string("class Subject Sex time; model distance = Sex agec") +
                                   (noint ? " / noint;" : ";") +
                                   (random ? "\n  random intercept / subject=Subject;" : "") +
                                   "\n  repeated time / subject=Subject type=" + type + ";";
    const std::vector<double> expected = c["solution"];
    double largest = 0.0;
    for (double v : expected) largest = std::max(largest, std::fabs(v));
    for (const char* method : {"iod", "ioc", "direct"}) {
      SCOPED_TRACE(statements + " " + method);
      const std::vector<double> got = blup_solution("orthodont_times", method, statements, c["parms"]);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6 * largest) << i;
    }
  }
}

}  // namespace

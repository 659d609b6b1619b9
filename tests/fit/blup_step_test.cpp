// The BLUP road of a whole step: the sleepstudy example with PARMS values, solved directly, by
// the iterative solve and by the solve over the data, writes the BLUP= data set whose
// solutions equal base R's dense GLS estimates and predictions (data/sleep_blup_reference.csv,
// from blup_reference.R).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dataset/record_file.h"
#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/step_codes.h"
#include "qor/host/host.h"
#include "state/fit_reports.h"

namespace {

namespace qd = qor::host::dataset;

const std::filesystem::path kSource = QOR_SOURCE_DIR;

std::vector<std::vector<std::string>> read_rows(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) {
      std::erase(cell, '"');
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  return rows;
}

struct BlupRun {
  int status = 0;
  std::string log;
  std::vector<std::vector<std::string>> rows;  // ParameterType, Effect, Subject, Solution
};

// The step runs without a table system: only the data set is looked at.

// `blup_options`: what stands inside BLUP( ), e.g. "method=ioc itprint=1"; `matrix_elements`:
// the matrix extension's element limit for a sparse matrix (negative: none).
BlupRun run_blup(const std::string& blup_options, int matrix_elements = -1) {
  ProcedureNeighbours neighbours = default_procedure_neighbours();
  neighbours.create_output_manager = [](GroupWork&, void*) { return 0; };
  neighbours.close_output_manager = [](const GroupWork&) { return 0; };
  set_procedure_neighbours(&neighbours);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qor_blup_step_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(kSource / "examples/data/sleepstudy.csv", dir / "sleepstudy.csv",
                             std::filesystem::copy_options::overwrite_existing);
  std::ostringstream log, out;
  HostConfig config;
  config.data_dir = dir.string();
  config.log = &log;
  config.out = &out;
  std::string error;
  HostRuntime* runtime = host_create_runtime(config, &error);
  if (matrix_elements >= 0) host_set_option(runtime, "_matrixelements", std::to_string(matrix_elements), &error);
  install_module_globals(host_interface(runtime), nullptr);
  const std::string text = "data=sleepstudy blup(" + blup_options +
                           ")=sleep_blup; class Subject; model Reaction = Days; "
                           "random intercept Days / subject=Subject; parms (600) (35) (650);";
  BlupRun run;
  run.status = host_run_step(runtime, HostStep{"TOVARIN", text, 1, {}}, &run_procedure).status;
  run.log = log.str();
  host_destroy_runtime(runtime);
  install_module_globals(nullptr, nullptr);
  set_procedure_neighbours(nullptr);
  run.rows = read_rows(dir / "sleep_blup.csv");
  std::filesystem::remove_all(dir);
  return run;
}

// Sets the memory budget of the utility files' records for a scope.
class RecordMemoryBudget {
 public:
  explicit RecordMemoryBudget(std::int64_t bytes) : before_(qd::BufferedRecordFile::set_memory_budget(bytes)) {}
  ~RecordMemoryBudget() { qd::BufferedRecordFile::set_memory_budget(before_); }
  RecordMemoryBudget(const RecordMemoryBudget&) = delete;
  RecordMemoryBudget& operator=(const RecordMemoryBudget&) = delete;

 private:
  std::int64_t before_;
};

// Each method, with the data pass's records held in memory and with a budget of no memory,
// which sends them to the disk file from the first record on.
TEST(BlupStep, SolutionsEqualTheDenseReference) {
  const auto reference = read_rows(kSource / "tests/fit/data/sleep_blup_reference.csv");
  ASSERT_EQ(reference.size(), 38u);
  struct Case {
    const char* method;
    bool records_on_disk;
  };
  const Case cases[] = {{"direct", false}, {"ioc", false}, {"iod", false},
                        {"direct", true},  {"ioc", true},  {"iod", true}};
  for (const Case& c : cases) {
    const std::string method = c.method;
    SCOPED_TRACE(method + (c.records_on_disk ? ", records on disk" : ", records in memory"));
    const RecordMemoryBudget budget(c.records_on_disk ? 0 : qd::BufferedRecordFile::default_memory_budget());
    const BlupRun run = run_blup("method=" + method);
    ASSERT_EQ(run.status, 0) << run.log;
    ASSERT_EQ(run.rows.size(), reference.size()) << run.log;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const double expected = std::stod(reference[i][1]);
      EXPECT_EQ(run.rows[i][0], reference[i][0]) << "row " << i;
      EXPECT_NEAR(std::stod(run.rows[i].back()), expected, 1e-7 * (1 + std::fabs(expected))) << "row " << i;
    }
    EXPECT_EQ(run.rows[0][1], "Intercept");
    EXPECT_EQ(run.rows[3][1], "Days");
    EXPECT_EQ(run.rows[2][2], "Subject 308");
    EXPECT_EQ(run.rows[37][2], "Subject 372");
  }
}

// A table write that fails while the iterative solve runs ends the step from inside the
// solve's iteration callback: the host's clean-up releases the matrix context before the
// stack unwinds, and nothing may touch the released context afterwards (the sanitizer build
// sees a write into it).
int end_step_on_iteration_row(const FitContext&) { end_step(kStatusAfterError); }

TEST(BlupStep, StepEndedInsideTheIterativeSolveLeavesNothingBehind) {
  FitReports reports = fit_reports();
  reports.write_iteration_history = &end_step_on_iteration_row;
  for (const std::string method : {"ioc", "iod"}) {
    SCOPED_TRACE(method);
    set_fit_reports(&reports);
    const BlupRun run = run_blup("method=" + method + " itprint=1");
    set_fit_reports(nullptr);
    EXPECT_EQ(run.status, kStatusAfterError) << run.log;
    EXPECT_TRUE(run.rows.empty()) << "no BLUP= data set from an ended step";
  }
}

// The solve over the data refused its scratch matrix (X'WX of the fixed columns, 3 stored
// elements here) ends the step while the scratch matrix is alive: its release must not reach
// into the context the host's clean-up has released.
TEST(BlupStep, StepEndedWhileTheSolveOverTheDataHoldsAScratchMatrix) {
  const BlupRun run = run_blup("method=iod", 2);
  EXPECT_GE(run.status, kStatusAfterError) << run.log;
  EXPECT_NE(run.log.find("ERROR"), std::string::npos) << run.log;
  EXPECT_TRUE(run.rows.empty());
}

}  // namespace

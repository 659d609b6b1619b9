// Every host allocation of a small fit made to fail in turn (the runner's test variable
// QOR_TEST_FAIL_ALLOCATION=N): the fit has BY groups, an unstructured G, a TEST statement, the
// fixed-effect solution and an OUTPUT data set. For every N until the run succeeds: the step
// ends with status 1016, the log holds exactly one ERROR line (the out-of-memory message), the
// sanitizers report no leak or fault, and no file is left behind (no output data set, no
// temporary or utility file). Runs several processes at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "runner_process.h"

namespace {

namespace fs = std::filesystem;
using robustness_test::RunnerCall;
using robustness_test::RunnerRun;

const char kProgram[] =
    "proc tovarin data=visits;\n"
    "  by grp;\n"
    "  class Subject trt;\n"
    "  model Reaction = trt Days / solution;\n"
    "  random intercept Days / subject=Subject type=un solution;\n"
    "  test trt;\n"
    "  output out=predicted pred resid;\n"
    "run;\n";

constexpr long kMostAllocations = 5000;  // a run that still fails past this is a fault
constexpr int kParallelRuns = 4;

struct SweepRun {
  long n = 0;
  RunnerRun run;
  std::map<std::string, std::string> before;  // the folder before the run
  std::map<std::string, std::string> after;   // and after, out/ apart
  std::string folder;
};

std::size_t error_lines(const std::string& log) {
  std::size_t count = log.rfind("ERROR: ", 0) == 0 ? 1 : 0;
  for (std::size_t at = log.find("\nERROR: "); at != std::string::npos; at = log.find("\nERROR: ", at + 1)) ++count;
  return count;
}

std::map<std::string, std::string> without_outputs(std::map<std::string, std::string> entries) {
  entries.erase("out/r.json");
  return entries;
}

// One run in a folder of its own: in/ (program and data), out/ (the JSON file), tmp/ (TMPDIR).
SweepRun run_with_failing_allocation(long n, const std::string& base) {
  SweepRun s;
  s.n = n;
  s.folder = base + "/" + std::to_string(n);
  for (const char* sub : {"in", "out", "tmp"}) fs::create_directories(s.folder + "/" + sub);
  robustness_test::write_file(s.folder + "/in/p.qor", kProgram);
  fs::copy_file(std::string(QOR_SOURCE_DIR) + "/tests/robustness/data/visits.csv", s.folder + "/in/visits.csv");
  s.before = robustness_test::snapshot(s.folder);
  RunnerCall call;
  call.folder = s.folder;
  call.arguments = {"run", "in/p.qor", "--data", "in", "--json", "out/r.json"};
  call.environment = {{"TMPDIR", s.folder + "/tmp"}, {"ASAN_OPTIONS", "detect_leaks=1"}, {"QOR_TEST_FIXED_CLOCK", "1"}};
  if (n > 0) call.environment.emplace_back("QOR_TEST_FAIL_ALLOCATION", std::to_string(n));
  s.run = robustness_test::run_runner(call);
  s.after = robustness_test::snapshot(s.folder);
  std::error_code ec;
  fs::remove_all(s.folder, ec);
  return s;
}

bool sanitizer_quiet(const std::string& log) {
  return log.find("Sanitizer") == std::string::npos && log.find("runtime error") == std::string::npos;
}

TEST(AllocationSweep, EveryFailingAllocationEndsWith1016OneErrorNoLeakNoFileLeft) {
  const std::string base = robustness_test::fresh_folder("allocation_sweep");
  // The run without a failure: no error (a warning is allowed while OUTPUT data sets are not
  // built: it still asks for one, so the sweep covers them once they are).
  const SweepRun clean = run_with_failing_allocation(0, base);
  ASSERT_LE(clean.run.exit_status, 1) << clean.run.err;
  ASSERT_EQ(error_lines(clean.run.err), 0u) << clean.run.err;
  ASSERT_TRUE(sanitizer_quiet(clean.run.err)) << clean.run.err;

  long first_success = 0;
  long n = 1;
  while (first_success == 0 && n <= kMostAllocations) {
    std::vector<std::future<SweepRun>> batch;
    for (int k = 0; k < kParallelRuns; ++k, ++n) {
      batch.push_back(std::async(std::launch::async, run_with_failing_allocation, n, base));
    }
    for (auto& pending : batch) {
      const SweepRun s = pending.get();
      if (first_success != 0) continue;  // past the end of the fit's allocations
      if (s.run.exit_status == clean.run.exit_status && error_lines(s.run.err) == 0) {
        first_success = s.n;
        EXPECT_EQ(s.run.out, clean.run.out) << "N=" << s.n << ": a run past the last allocation differs";
        continue;
      }
      EXPECT_EQ(s.run.exit_status, 2) << "N=" << s.n << "\n" << s.run.err;
      EXPECT_NE(s.run.err.find("ended with status 1016."), std::string::npos) << "N=" << s.n << "\n" << s.run.err;
      EXPECT_EQ(error_lines(s.run.err), 1u) << "N=" << s.n << "\n" << s.run.err;
      EXPECT_NE(s.run.err.find("Out of memory"), std::string::npos) << "N=" << s.n << "\n" << s.run.err;
      EXPECT_TRUE(sanitizer_quiet(s.run.err)) << "N=" << s.n << "\n" << s.run.err;
      EXPECT_TRUE(without_outputs(s.after) == without_outputs(s.before)) << "N=" << s.n << ": a file was left behind";
      if (::testing::Test::HasFailure()) return;  // one failing N says enough
    }
  }
  // The hook reached the fit: its allocations number in the dozens at least.
  EXPECT_GT(first_success, 50);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace

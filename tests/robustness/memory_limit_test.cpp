// A fit run under a ladder of address-space limits (ulimit -v), from the least the runner needs
// to run a tiny step up to a limit the fit fits in. Memory then runs out anywhere: in C++
// allocation of the host, the module and the libraries, in the file mapping, in thread starts
// and in the matrix extension. Every rung must end with step status 1016 and one out-of-memory
// message, or succeed with the output of a run without a limit; never a crash, and an old
// output data set stays as it was unless the run succeeds.
//
// AddressSanitizer reserves terabytes of address space when the process starts, so the runner
// used here is one built without the sanitizers (QOR_LADDER_RUNNER; in the sanitizer tree a
// small tree of its own, built by the test fixture PlainRunnerBuild).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "runner_process.h"

namespace {

namespace fs = std::filesystem;
using robustness_test::RunnerCall;
using robustness_test::RunnerRun;

constexpr long long kMegabyte = 1 << 20;
constexpr long long kRungStep = 3 * kMegabyte;
constexpr long long kHighestRung = 768 * kMegabyte;  // a fit that needs more is a fault here
// The ladder climbs at least this many rungs above the floor, and on until two have succeeded
// (a rung may fail above one that succeeded: how many threads could start moves the peak).
constexpr int kLeastRungs = 12;
constexpr int kSuccessesToStop = 2;
constexpr int kParallelRuns = 3;
constexpr const char* kModuleNotLoaded = "cannot be loaded: ";

// A random intercept over many rows, so that most of the memory is the step's (the columns,
// the levels, the equations) and the ladder meets it at many places.
constexpr int kRows = 150000;
constexpr int kLevels = 3000;

const char kFitProgram[] =
    "proc tovarin data=d;\n"
    "  class g;\n"
    "  model y = x / solution;\n"
    "  random g;\n"
    "  output out=p pred;\n"
    "run;\n";
const char kTinyProgram[] = "proc tovarin data=t;\n  model y = ;\nrun;\n";
const char kOldOutput[] = "g,x,y,Pred\n1,0.5,2,2.1\n";
const char kOldSideFile[] = "{\"variables\": {}}\n";

std::string ladder_runner() { return QOR_LADDER_RUNNER; }

// A fixed pseudo-random data set (a linear congruential sequence: the same file everywhere).
void write_fit_data(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "g,x,y\n";
  std::uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  char line[64];
  for (int i = 0; i < kRows; ++i) {
    const int g = i % kLevels;
    const double x = uniform();
    const double y = 0.3 * (g % 7) + 2.0 * x + (uniform() + uniform() + uniform() - 1.5);
    std::snprintf(line, sizeof line, "%d,%.4f,%.4f\n", g, x, y);
    out << line;
  }
}

std::size_t error_lines(const std::string& log) {
  std::size_t count = log.rfind("ERROR: ", 0) == 0 ? 1 : 0;
  for (std::size_t at = log.find("\nERROR: "); at != std::string::npos; at = log.find("\nERROR: ", at + 1)) ++count;
  return count;
}

struct Rung {
  long long limit = 0;  // 0: no limit
  RunnerRun run;
  std::map<std::string, std::string> before, after;
};

// One run of the fit in a folder of its own: data/ (the data set and an old output data set
// p with its side file), tmp/ (TMPDIR).
Rung run_fit(long long limit, const std::string& base, const std::string& data) {
  Rung r;
  r.limit = limit;
  const std::string folder = base + "/" + std::to_string(limit / 1024);
  for (const char* sub : {"data", "tmp"}) fs::create_directories(folder + "/" + sub);
  fs::create_hard_link(data, folder + "/data/d.csv");
  robustness_test::write_file(folder + "/data/p.csv", kOldOutput);
  robustness_test::write_file(folder + "/data/p.schema.json", kOldSideFile);
  robustness_test::write_file(folder + "/p.qor", kFitProgram);
  r.before = robustness_test::snapshot(folder);
  RunnerCall call;
  call.runner = ladder_runner();
  call.folder = folder;
  call.arguments = {"run", "p.qor", "--data", "data"};
  call.environment = {{"TMPDIR", folder + "/tmp"}, {"QOR_TEST_FIXED_CLOCK", "1"}};
  call.address_space_bytes = limit;
  r.run = robustness_test::run_runner(call);
  r.after = robustness_test::snapshot(folder);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return r;
}

// The least limit, in whole steps, at which the runner runs a tiny fit: the runner, its
// libraries and the module are in memory. Below it the module cannot even be loaded.
long long start_floor(const std::string& base) {
  const std::string folder = base + "/floor";
  robustness_test::write_file(folder + "/t.csv", "y\n1\n2\n4\n");
  robustness_test::write_file(folder + "/t.qor", kTinyProgram);
  for (long long limit = 8 * kMegabyte; limit <= kHighestRung; limit += kRungStep) {
    RunnerCall call;
    call.runner = ladder_runner();
    call.folder = folder;
    call.arguments = {"run", "t.qor", "--data", "."};
    call.address_space_bytes = limit;
    if (robustness_test::run_runner(call).exit_status == 0) return limit;
  }
  return 0;
}

TEST(MemoryLimitLadder, EveryRungEndsWith1016OrSucceedsNoCrashNoOldOutputChanged) {
  ASSERT_TRUE(fs::exists(ladder_runner())) << "no runner without sanitizers at " << ladder_runner();
  const std::string base = robustness_test::fresh_folder("memory_limit_ladder");
  const std::string data = base + "/d.csv";
  write_fit_data(data);

  const Rung free_run = run_fit(0, base, data);
  ASSERT_EQ(free_run.run.exit_status, 0) << free_run.run.err;
  ASSERT_EQ(error_lines(free_run.run.err), 0u) << free_run.run.err;
  const std::string fit_output = free_run.after.at("data/p.csv");
  const std::string fit_side_file = free_run.after.at("data/p.schema.json");
  ASSERT_NE(fit_output, kOldOutput);

  const long long floor = start_floor(base);
  ASSERT_GT(floor, 0) << "the runner did not start under any limit up to " << kHighestRung / kMegabyte << " MB";

  int out_of_memory = 0, successes = 0, rungs = 0;
  long long limit = floor;
  while ((rungs < kLeastRungs || successes < kSuccessesToStop) && limit <= kHighestRung) {
    std::vector<std::future<Rung>> batch;
    for (int k = 0; k < kParallelRuns; ++k, limit += kRungStep) {
      batch.push_back(std::async(std::launch::async, run_fit, limit, base, data));
    }
    for (auto& pending : batch) {
      const Rung r = pending.get();
      ++rungs;
      const std::string where = "ulimit -v " + std::to_string(r.limit / 1024) + "\n" + r.run.err;
      ASSERT_NE(r.run.exit_status, -1) << "crashed: " << where;
      if (r.run.exit_status == 0) {
        ++successes;
        EXPECT_EQ(error_lines(r.run.err), 0u) << where;
        EXPECT_EQ(r.run.out, free_run.run.out) << "the listing differs from the run without a limit: " << where;
        EXPECT_EQ(r.after.at("data/p.csv"), fit_output) << where;
        EXPECT_EQ(r.after.at("data/p.schema.json"), fit_side_file) << where;
        continue;
      }
      if (r.run.err.find(kModuleNotLoaded) != std::string::npos) {
        // Near the floor the libraries' mappings fit or not as their random addresses fall:
        // the runner then refuses the run before any step, cleanly.
        EXPECT_EQ(r.run.exit_status, 2) << where;
        EXPECT_EQ(error_lines(r.run.err), 1u) << where;
        EXPECT_TRUE(r.after == r.before) << "a file changed or was left behind: " << where;
        continue;
      }
      ++out_of_memory;
      EXPECT_EQ(r.run.exit_status, 2) << where;
      EXPECT_NE(r.run.err.find("ended with status 1016."), std::string::npos) << where;
      EXPECT_EQ(error_lines(r.run.err), 1u) << where;
      EXPECT_NE(r.run.err.find("ERROR: Out of memory"), std::string::npos) << where;
      EXPECT_TRUE(r.after == r.before) << "a file changed or was left behind: " << where;
    }
    if (::testing::Test::HasFailure()) break;  // one failing rung says enough
  }
  EXPECT_GT(successes, 0) << "the fit did not succeed under " << kHighestRung / kMegabyte << " MB";
  // The ladder met the step's memory at several places, not only at its start.
  EXPECT_GE(out_of_memory, 3);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace

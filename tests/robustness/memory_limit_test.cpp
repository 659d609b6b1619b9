// A fit run under a ladder of address-space limits (ulimit -v), from the least the runner needs
// to run a tiny step up to a limit the fit fits in. Memory then runs out anywhere: in C++
// allocation of the host, the module and the libraries, in the file mapping, in thread starts
// and in the matrix extension. Every rung must end with step status 1016 and one out-of-memory
// message, or succeed with the output of a run without a limit; never a crash, and an old
// output data set stays as it was unless the run succeeds. A second ladder runs a step of
// 10,000 BY groups with JSON and HTML files, whose tables must not pile up in memory: its
// memory runs out in the listing and the files as well, which are then complete or absent.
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
#include <nlohmann/json.hpp>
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

// Many small BY groups, each with its tables: the listing, the JSON and the HTML file of the
// step grow with the groups, the memory they need must not.
constexpr int kByGroups = 10000;
const char kByGroupProgram[] =
    "proc tovarin data=b;\n"
    "  by g;\n"
    "  model y = x;\n"
    "run;\n";
// The step needs little more than the tiny one: its rungs start below the floor, a megabyte
// apart, so that memory runs out at several places of the step, its listing and its files.
constexpr long long kByGroupRungStep = kMegabyte;
constexpr long long kByGroupStartBelowFloor = 3 * kMegabyte;
constexpr int kByGroupLeastRungs = 6;
const char kOldJson[] = "{\"old\": true}\n";
const char kOldHtml[] = "<p>old</p>\n";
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

// Three records in each of kByGroups groups, sorted by g.
void write_by_group_data(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "g,x,y\n";
  std::uint64_t state = 54321;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  char line[64];
  for (int g = 0; g < kByGroups; ++g) {
    for (int k = 0; k < 3; ++k) {
      const double x = uniform();
      std::snprintf(line, sizeof line, "%d,%.4f,%.4f\n", g, x, 0.1 * (g % 11) + x + uniform());
      out << line;
    }
  }
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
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

// One run of the BY-group step in a folder of its own: data/ (the data set), tmp/ (TMPDIR), an
// old out.json and out.html, which the run replaces whole or leaves as they were.
Rung run_by_groups(long long limit, const std::string& base, const std::string& data) {
  Rung r;
  r.limit = limit;
  const std::string folder = base + "/by" + std::to_string(limit / 1024);
  for (const char* sub : {"data", "tmp"}) fs::create_directories(folder + "/" + sub);
  fs::create_hard_link(data, folder + "/data/b.csv");
  robustness_test::write_file(folder + "/out.json", kOldJson);
  robustness_test::write_file(folder + "/out.html", kOldHtml);
  robustness_test::write_file(folder + "/b.qor", kByGroupProgram);
  r.before = robustness_test::snapshot(folder);
  RunnerCall call;
  call.runner = ladder_runner();
  call.folder = folder;
  call.arguments = {"run", "b.qor", "--data", "data", "--json", "out.json", "--html", "out.html"};
  call.environment = {{"TMPDIR", folder + "/tmp"}, {"QOR_TEST_FIXED_CLOCK", "1"}};
  call.address_space_bytes = limit;
  r.run = robustness_test::run_runner(call);
  r.after = robustness_test::snapshot(folder);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return r;
}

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

TEST(MemoryLimitLadder, ByGroupsListedAndFiledAsTheyEndFilesCompleteOrAbsent) {
  ASSERT_TRUE(fs::exists(ladder_runner())) << "no runner without sanitizers at " << ladder_runner();
  const std::string base = robustness_test::fresh_folder("memory_limit_by_groups");
  const std::string data = base + "/b.csv";
  write_by_group_data(data);

  const Rung free_run = run_by_groups(0, base, data);
  ASSERT_EQ(free_run.run.exit_status, 0) << free_run.run.err;
  ASSERT_EQ(error_lines(free_run.run.err), 0u) << free_run.run.err;
  const std::string json = free_run.after.at("out.json");
  const std::string html = free_run.after.at("out.html");
  // Every group, in order and with its tables, in the listing and in both files; the log holds
  // the note of every group and ends with the step's closing note.
  EXPECT_EQ(count_of(free_run.run.out, "--- g="), static_cast<std::size_t>(kByGroups));
  EXPECT_NE(free_run.run.out.find("--- g=9999 ---"), std::string::npos);
  const nlohmann::json document = nlohmann::json::parse(json);
  ASSERT_EQ(document.at("steps").size(), 1u);
  const nlohmann::json& step = document["steps"][0];
  EXPECT_EQ(step.at("status"), 0);
  ASSERT_EQ(step.at("groups").size(), static_cast<std::size_t>(kByGroups));
  for (int g = 0; g < kByGroups; ++g) {
    const nlohmann::json& group = step["groups"][static_cast<std::size_t>(g)];
    ASSERT_EQ(group.at("by").at("g"), g);
    ASSERT_EQ(group.at("items").size(), 6u) << "group " << g;
    ASSERT_EQ(group["items"][5].at("name"), "FitStatistics") << "group " << g;
  }
  ASSERT_EQ(step.at("log").size(), static_cast<std::size_t>(kByGroups) + 1);
  EXPECT_EQ(step["log"][0].at("number"), 285);
  EXPECT_EQ(step["log"][kByGroups].at("text"), "PROC TOVARIN (step 1, line 1) ended with status 0.");
  EXPECT_EQ(count_of(html, "<section class=\"by-group\">"), static_cast<std::size_t>(kByGroups));
  EXPECT_EQ(html.substr(html.size() - 8), "</html>\n");
  EXPECT_EQ(free_run.after.size(), free_run.before.size()) << "a file was left behind";

  const long long floor = start_floor(base);
  ASSERT_GT(floor, 0) << "the runner did not start under any limit up to " << kHighestRung / kMegabyte << " MB";

  int out_of_memory = 0, successes = 0, rungs = 0;
  long long limit = floor - kByGroupStartBelowFloor;
  while ((rungs < kByGroupLeastRungs || successes < kSuccessesToStop) && limit <= kHighestRung) {
    std::vector<std::future<Rung>> batch;
    for (int k = 0; k < kParallelRuns; ++k, limit += kByGroupRungStep) {
      batch.push_back(std::async(std::launch::async, run_by_groups, limit, base, data));
    }
    for (auto& pending : batch) {
      const Rung r = pending.get();
      ++rungs;
      const std::string where = "ulimit -v " + std::to_string(r.limit / 1024) + "\n" + r.run.err;
      ASSERT_NE(r.run.exit_status, -1) << "crashed: " << where;
      // Nothing but the two files may change, and nothing may be added.
      std::map<std::string, std::string> unchanged = r.after;
      unchanged["out.json"] = r.before.at("out.json");
      unchanged["out.html"] = r.before.at("out.html");
      EXPECT_TRUE(unchanged == r.before) << "a file was left behind or changed: " << where;
      if (r.run.exit_status == 0) {
        ++successes;
        EXPECT_EQ(error_lines(r.run.err), 0u) << where;
        EXPECT_EQ(r.run.out, free_run.run.out) << "the listing differs from the run without a limit: " << where;
        EXPECT_EQ(r.after.at("out.json"), json) << where;
        EXPECT_EQ(r.after.at("out.html"), html) << where;
        continue;
      }
      if (r.run.err.find(kModuleNotLoaded) != std::string::npos) {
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
      // A file is the old one, or a whole one: the step with its status 1016.
      const std::string& got_json = r.after.at("out.json");
      if (got_json != kOldJson) {
        EXPECT_EQ(got_json.rfind("{\"steps\":[{\"procedure\":\"TOVARIN\",\"status\":1016,", 0), 0u) << where;
        EXPECT_EQ(got_json.substr(got_json.size() - 3), "]}\n") << where;
      }
      const std::string& got_html = r.after.at("out.html");
      if (got_html != kOldHtml) {
        EXPECT_EQ(got_html.substr(got_html.size() - 8), "</html>\n") << where;
      }
    }
    if (::testing::Test::HasFailure()) break;  // one failing rung says enough
  }
  EXPECT_GT(successes, 0) << "the BY groups did not succeed under " << kHighestRung / kMegabyte << " MB";
  EXPECT_GE(out_of_memory, 1);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace

// The options of constructed effects whose values set a size (SPLINE DEGREE=, its knot counts
// and MULTISCALE scales, POLYNOMIAL DEGREE= and MDEGREE=), at the boundaries of their ranges
// and at their largest values, each in a fit of sleepstudy under an address-space limit of
// 1 GB. Every value is fitted (the designs of lower rank among them too) or refused before
// anything is built for it, with an ERROR that names the option, the columns it makes and a
// smaller value that fits (a NOTE gives the memory), and that value is fitted under the same
// limit. Before, ENDSCALE=15
// grew until the limit ended the step with 1016 (without a limit, until the kernel killed
// the process), and DEGREE=14 or EQUAL(14) ended with 1012. Runs the ladder's runner (one
// built without the sanitizers, whose address-space reservation no limit admits).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "runner_process.h"

namespace {

namespace fs = std::filesystem;
using robustness_test::RunnerCall;
using robustness_test::RunnerRun;

constexpr long long kLimit = 1024LL << 20;
constexpr int kParallelRuns = 4;

enum class Outcome { kFitted, kRefused, kEither };

struct SizeCase {
  const char* effect;
  Outcome outcome;
  const char* option;  // the option a refusal names, with its value
  bool run_offered;    // the value a refusal offers is run too
};

const SizeCase kCases[] = {
    {"spline(Days / degree=0)", Outcome::kFitted, nullptr, false},
    {"spline(Days / degree=14)", Outcome::kFitted, nullptr, false},
    {"spline(Days / degree=100)", Outcome::kFitted, nullptr, false},
    {"spline(Days / knotmethod=equal(14))", Outcome::kFitted, nullptr, false},
    {"spline(Days / knotmethod=equal(20))", Outcome::kFitted, nullptr, false},
    {"spline(Days / knotmethod=equal(1000))", Outcome::kFitted, nullptr, false},
    {"spline(Days / knotmethod=multiscale(endscale=0))", Outcome::kFitted, nullptr, false},
    {"spline(Days / knotmethod=multiscale(startscale=3))", Outcome::kFitted, nullptr, false},
    {"spline(Days / knotmethod=multiscale(startscale=4))", Outcome::kFitted, nullptr, false},
    // 8 243 and 16 439 columns: whether their cross products fit depends on how much of the
    // limit the runner's own mappings take.
    {"spline(Days / knotmethod=multiscale(endscale=12))", Outcome::kEither, "ENDSCALE=12", false},
    {"spline(Days / knotmethod=multiscale(endscale=13))", Outcome::kEither, "ENDSCALE=13", false},
    {"spline(Days / knotmethod=multiscale(endscale=14))", Outcome::kRefused, "ENDSCALE=14", true},
    {"spline(Days / knotmethod=multiscale(endscale=15))", Outcome::kRefused, "ENDSCALE=15", false},
    {"spline(Days / knotmethod=multiscale(startscale=15 endscale=15))", Outcome::kRefused, "ENDSCALE=15", true},
    // 101 values a record in each scale: the equations' sums of their products refuse it
    // before the cross products would (ENDSCALE=9, offered, takes 800 MB and 15 seconds).
    {"spline(Days / degree=100 knotmethod=multiscale(endscale=15))", Outcome::kRefused, "ENDSCALE=15", false},
    {"poly(Days / degree=1)", Outcome::kFitted, nullptr, false},
    {"poly(Days / degree=100)", Outcome::kFitted, nullptr, false},
    {"poly(Days / degree=100 mdegree=1)", Outcome::kFitted, nullptr, false},
    // Monomials of two variables: 5 150 columns, each filled by every record.
    {"poly(Days Day / degree=100)", Outcome::kRefused, "DEGREE=100", false},
    {"spline(Days Day / knotmethod=multiscale(endscale=13))", Outcome::kRefused, "ENDSCALE=13", true},
};

std::string program(const std::string& effect) {
  return "proc tovarin data=s;\n  class Subject;\n  effect sp = " + effect +
         ";\n  model Reaction = sp;\n  random int / subject=Subject;\nrun;\n";
}

// The sleepstudy data set of the repository, as s.csv.
void write_data(const std::string& folder) {
  fs::copy_file(fs::path(QOR_SOURCE_DIR) / "tests/fit/data/sleepstudy_days.csv", fs::path(folder) / "s.csv");
}

RunnerRun run_limited(const std::string& folder, const std::string& name, const std::string& effect) {
  robustness_test::write_file(folder + "/" + name + ".qor", program(effect));
  RunnerCall call;
  call.runner = QOR_LADDER_RUNNER;
  call.folder = folder;
  call.arguments = {"run", name + ".qor", "--data", "."};
  call.environment = {{"TMPDIR", folder}};
  call.address_space_bytes = kLimit;
  return robustness_test::run_runner(call);
}

bool fitted(const RunnerRun& r) {
  return (r.exit_status == 0 || r.exit_status == 1) && r.err.find("ERROR:") == std::string::npos &&
         r.out.find("Covariance Parameter Estimates") != std::string::npos;
}

// The value a refusal offers in place of `option` ("ENDSCALE=12", "STARTSCALE=12 ENDSCALE=12",
// "DEGREE=40"), or "" when the step was not refused so.
std::string offered_value(const RunnerRun& r, const std::string& option) {
  const std::regex refusal("ERROR: The effect sp makes [0-9]+ design columns with " + option +
                           ", too many for the memory this step can use; "
                           "((STARTSCALE=[0-9]+ )?ENDSCALE=[0-9]+|DEGREE=[0-9]+) makes few enough\\.\n"
                           "NOTE: The [0-9]+ design columns of the effect sp need [0-9.]+ [A-Za-z]+ of memory; "
                           "this step can use [0-9.]+ [A-Za-z]+\\.\n");
  std::smatch m;
  if (r.exit_status != 2 || r.err.find("ended with status 1012.") == std::string::npos ||
      !std::regex_search(r.err, m, refusal)) {
    return "";
  }
  return m[1];
}

TEST(OptionSizes, EveryValueIsFittedOrRefusedWithASmallerValueThatFits) {
  const std::string folder = robustness_test::fresh_folder("option_sizes");
  write_data(folder);
  std::vector<RunnerRun> runs(std::size(kCases));
  for (std::size_t first = 0; first < std::size(kCases); first += kParallelRuns) {
    std::vector<std::future<RunnerRun>> batch;
    for (std::size_t i = first; i < std::min(first + kParallelRuns, std::size(kCases)); ++i) {
      batch.push_back(std::async(std::launch::async, run_limited, folder, "case" + std::to_string(i),
                                 std::string(kCases[i].effect)));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) runs[first + i] = batch[i].get();
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const SizeCase& c = kCases[i];
    const RunnerRun& r = runs[i];
    SCOPED_TRACE(c.effect);
    EXPECT_EQ(r.signal, 0) << r.err;
    const std::string offered = c.option != nullptr ? offered_value(r, c.option) : "";
    switch (c.outcome) {
      case Outcome::kFitted:
        EXPECT_TRUE(fitted(r)) << "exit " << r.exit_status << "\n" << r.err;
        break;
      case Outcome::kRefused:
        EXPECT_NE(offered, "") << "exit " << r.exit_status << "\n" << r.err;
        break;
      case Outcome::kEither:
        EXPECT_TRUE(fitted(r) || !offered.empty()) << "exit " << r.exit_status << "\n" << r.err;
        break;
    }
    if (offered.empty() || !c.run_offered) continue;
    // The value offered is fitted under the same limit.
    const std::string effect =
        std::regex_replace(std::string(c.effect), std::regex("multiscale\\([^)]*\\)"), "multiscale(" + offered + ")");
    const RunnerRun again = run_limited(folder, "offered" + std::to_string(i), effect);
    EXPECT_TRUE(fitted(again)) << effect << ": exit " << again.exit_status << "\n" << again.err;
  }
}

}  // namespace

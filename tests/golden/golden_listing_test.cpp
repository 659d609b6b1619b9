// The listing and the JSON of examples/sleepstudy.qor against the committed golden files
// (update_golden.sh writes them): words, texts and integers must match exactly, numbers within
// the rounding noise of another CPU or BLAS kernel (tolerant_text.h says how much). The run is
// repeated with OpenBLAS forced to other kernels. The committed JSON is itself held to lme4's
// numbers (tests/peers/expected/sleepstudy_un.json), so a golden file can only hold a right fit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "golden_run.h"
#include "tolerant_text.h"

namespace {

using golden::Json;
using golden::kSource;
using golden::read_file;

using ExampleRun = golden::ProgramRun;

// `environment` is prefixed to the command (for example "OPENBLAS_CORETYPE=Prescott").
ExampleRun run_example(const std::string& environment = "") {
  return golden::run_program("examples/sleepstudy.qor", "examples/data", environment);
}

using golden::expect_same_json;

const Json& table(const Json& document, const std::string& name) {
  for (const Json& item : document["steps"][0]["groups"][0]["items"]) {
    if (item["name"] == name) return item;
  }
  static const Json none = Json::object();
  ADD_FAILURE() << "no table " << name;
  return none;
}

std::string trimmed(const Json& cell) {
  std::string text = cell.get<std::string>();
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void expect_golden(const ExampleRun& run) {
  ASSERT_FALSE(run.document.is_discarded());
  const std::string golden = read_file(kSource + "/tests/golden/sleepstudy.lst");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(qor::testing::compare_listing(run.listing, golden), "");
  expect_same_json(run.document, Json::parse(read_file(kSource + "/tests/golden/sleepstudy.json")), "$");
}

TEST(GoldenExample, ListingAndJsonMatchTheCommittedFiles) { expect_golden(run_example()); }

// OpenBLAS picks its kernel from the CPU; forcing older and newer ones shows that the golden
// files hold on machines other than the one that wrote them.
TEST(GoldenExample, ListingAndJsonHoldUnderOtherBlasKernels) {
  for (const char* kernel : {"Prescott", "Nehalem", "Sandybridge", "Haswell", "Zen"}) {
    SCOPED_TRACE(kernel);
    expect_golden(run_example(std::string("OPENBLAS_CORETYPE=") + kernel));
  }
}

// The comparison itself: rounding noise passes, a wrong number, a changed word and a lost line
// fail.
TEST(GoldenExample, ToleranceSeparatesRoundingFromFaults) {
  using qor::testing::compare_listing;
  const std::string golden = "Iteration  Change  Max Gradient\n1  .03505987395  .14639352387\n2  0.8633  <.0001\n";
  EXPECT_EQ(compare_listing("Iteration  Change  Max Gradient\n1  .03505987397  .14639352448\n2  0.8634  <.0001\n",
                            golden),
            "");
  EXPECT_NE(compare_listing("Iteration  Change  Max Gradient\n1  .03505987395  .14639362387\n2  0.8633  <.0001\n",
                            golden),
            "");
  EXPECT_NE(compare_listing("Iteration  Change  Max Gradient\n1  .03505987395  .14639352387\n2  0.8635  <.0001\n",
                            golden),
            "");
  EXPECT_NE(compare_listing("Iteration  Change  Max Gradient\n1  .03505987395  .14639352387\n2  0.8633  0.0001\n",
                            golden),
            "");
  EXPECT_NE(compare_listing("Iteration  Change  Max Gradient\n1  .03505987395  .14639352387\n", golden), "");
}

// The example runs at the default settings, which end with Newton steps at the optimum: the
// criterion agrees to 1e-12 (measured 9e-15 relative; the information criteria follow it), the
// covariance parameters to 1e-6 of the largest (measured 3.1e-7 of each), the fixed effects and
// the predictions to 1e-6 of the larger of the value and its standard error (measured 1.2e-7).
TEST(GoldenExample, CommittedNumbersAgreeWithThePeers) {
  const Json golden = Json::parse(read_file(kSource + "/tests/golden/sleepstudy.json"));
  const Json peer = Json::parse(read_file(kSource + "/tests/peers/expected/sleepstudy_un.json"));

  const double criterion = peer["reml_criterion"].get<double>();
  EXPECT_NEAR(table(golden, "FitStatistics")["rows"][0][1].get<double>(), criterion, 1e-12 * criterion);
  // The information criteria from their formulas: d = 4 parameters, N = 18 subjects,
  // n* = n - p = 178.
  const double d = 4, subjects = 18, n_star = 178;
  const double criteria[] = {criterion + 2 * d, criterion + 2 * d * n_star / (n_star - d - 1),
                             criterion + d * std::log(subjects), criterion + d * (std::log(subjects) + 1),
                             criterion + 2 * d * std::log(std::log(subjects))};
  const Json& fit = table(golden, "FitStatistics")["rows"];
  ASSERT_EQ(fit.size(), 6U);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(fit[i + 1][1].get<double>(), criteria[i], 1e-12 * criterion) << i;
  const Json& history = table(golden, "IterHistory")["rows"];
  EXPECT_NEAR(history.back()[2].get<double>(), criterion, 1e-12 * criterion);

  const Json& cov = table(golden, "CovParms")["rows"];
  ASSERT_EQ(cov.size(), peer["cov_parms"].size());
  double largest = 0;
  for (const Json& p : peer["cov_parms"]) largest = std::max(largest, std::fabs(p["estimate"].get<double>()));
  for (std::size_t i = 0; i < cov.size(); ++i) {
    EXPECT_EQ(trimmed(cov[i][0]), peer["cov_parms"][i]["name"].get<std::string>());
    EXPECT_NEAR(cov[i][2].get<double>(), peer["cov_parms"][i]["estimate"].get<double>(), 1e-6 * largest) << i;
  }

  const Json& fixed = table(golden, "ParameterEstimates")["rows"];
  ASSERT_EQ(fixed.size(), peer["fixed"].size());
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const Json& p = peer["fixed"][i];
    const double se = p["stderr"].get<double>();
    EXPECT_EQ(trimmed(fixed[i][0]), p["effect"].get<std::string>());
    EXPECT_NEAR(fixed[i][1].get<double>(), p["estimate"].get<double>(),
                1e-6 * std::max(se, std::fabs(p["estimate"].get<double>())));
    EXPECT_NEAR(fixed[i][2].get<double>(), se, 1e-6 * se);
  }

  const Json& blups = table(golden, "SolutionR")["rows"];
  ASSERT_EQ(blups.size(), peer["blups"].size());
  for (std::size_t i = 0; i < blups.size(); ++i) {
    const Json& p = peer["blups"][i];
    const double se = p["stderr_pred"].get<double>();
    EXPECT_EQ(trimmed(blups[i][0]), p["effect"].get<std::string>()) << i;
    EXPECT_EQ(trimmed(blups[i][1]), p["subject"].get<std::string>()) << i;
    EXPECT_NEAR(blups[i][2].get<double>(), p["estimate"].get<double>(),
                1e-6 * std::max(se, std::fabs(p["estimate"].get<double>())))
        << i;
    EXPECT_NEAR(blups[i][3].get<double>(), se, 1e-6 * se) << i;
  }
}

}  // namespace

// A fit that does not converge is never reported as success: through the built runner, an
// iteration limit, a function-call limit before the first iteration and an EM-REML pass limit
// each give one WARNING naming the reason, a step status of 1 and a non-zero exit. Estimates
// are printed only when the run got past its first iteration, and then in their natural scale:
// the printed parameters, given back as PARMS with NOITER, reproduce the last objective.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using runner_step::column_numbers;
using runner_step::log_lines;
using runner_step::run_step;

const fs::path kData = fs::path(QOR_SOURCE_DIR) / "tests/peers/data";

constexpr char kSleepstudy[] =
    "proc tovarin data=sleepstudy; class Subject; model Reaction = Days; "
    "random intercept Days / subject=Subject type=un; ";

struct FailedFit {
  const char* name;
  std::string program;
  const char* reason;   // in the WARNING
  bool estimates;       // CovParms printed
  bool results;         // FitStatistics and the tables after it printed (EM-REML's last pass)
};

class FailedFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor_failed_fit_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FailedFitTest, WarnsRaisesTheStatusAndPrintsOnlyMeaningfulEstimates) {
  const FailedFit cases[] = {
      {"iteration_limit", std::string(kSleepstudy) + "nloptions maxiter=1; run;", "the iteration limit (MAXITER=)",
       true, false},
      {"before_first_iteration", std::string(kSleepstudy) + "nloptions maxfunc=1; run;",
       "the function-call limit (MAXFUNC=)", false, false},
      {"em_pass_limit",
       "proc tovarin data=pastes method=emreml(maxiter=2); class batch cask; model strength = ; "
       "random batch cask(batch); run;",
       "MAXITER= limit", true, true},
  };
  for (const FailedFit& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, c.name, c.program, kData);
    ASSERT_FALSE(run.doc.is_discarded()) << run.listing;
    EXPECT_EQ(run.exit_status, 1) << run.listing;
    EXPECT_EQ(runner_step::step_status(run.doc), 1) << run.listing;
    const auto warnings = log_lines(run.doc, "WARNING");
    ASSERT_EQ(warnings.size(), 1u) << run.listing;
    EXPECT_NE(warnings[0].find("did not converge"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), std::vector<double>{1.0});
    EXPECT_EQ(!column_numbers(run.doc, "CovParms", "Estimate").empty(), c.estimates) << run.listing;
    EXPECT_EQ(find_run_table(run.doc, "FitStatistics") != nullptr, c.results) << run.listing;
  }
}

// The parameters printed after an iteration limit are those of the last point, in the scale
// PARMS reads: held there, they give the objective of the last iteration.
TEST_F(FailedFitTest, EstimatesOfTheLastPointAreInTheirNaturalScale) {
  const auto failed = run_step(dir_, "limit", std::string(kSleepstudy) + "nloptions maxiter=1; run;", kData);
  const std::vector<double> estimates = column_numbers(failed.doc, "CovParms", "Estimate");
  const std::vector<double> history = column_numbers(failed.doc, "IterHistory", "Objective");
  ASSERT_EQ(estimates.size(), 4u) << failed.listing;
  ASSERT_EQ(history.size(), 2u) << failed.listing;
  // A profiled ratio would be of order 1; the intercept variance of these data is several hundred.
  EXPECT_GT(estimates[0], 100.0);

  std::ostringstream parms;
  parms.precision(17);
  parms << std::string(kSleepstudy) << "parms";
  for (double v : estimates) parms << " (" << v << ")";
  parms << " / noiter; run;";
  const auto held = run_step(dir_, "held", parms.str(), kData);
  ASSERT_EQ(held.exit_status, 0) << held.listing;
  const nlohmann::json* fit = find_run_table(held.doc, "FitStatistics");
  ASSERT_NE(fit, nullptr) << held.listing;
  const double criterion = cell_number((*fit)["rows"][0][1]);
  EXPECT_NEAR(criterion, history.back(), 1e-9 * std::fabs(history.back()));
}

}  // namespace

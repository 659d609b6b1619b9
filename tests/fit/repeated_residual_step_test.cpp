// A REPEATED TYPE=VC structure of one group without RANDOM effects is the residual variance of a
// fixed-effects model, also where its variance is a parameter of its own (NOPROFILE, a GROUP=
// effect of one level, PARMS HOLD=): through the built runner, the covariance parameter, the
// solution's standard errors and -2 Res Log Likelihood agree with repeated_residual_reference.R
// (its results in data/repeated_residual_reference.json): lm's fit, or a dense REML criterion at
// the held variance, with and without weights. Under a BY statement each group is such a model
// or not by its own levels of the GROUP= effect.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_step::column_numbers;
using runner_step::run_step;

const fs::path kSource = QOR_SOURCE_DIR;

double relative(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

struct ResidualCase {
  const char* name;
  const char* procedure_options;
  const char* repeated_options;
  const char* parms;
  bool weighted;
  bool held;  // the reference at the held variance 2000, else at lm's estimate
};

// The criterion once left out N log sigma^2 under NOPROFILE (502.2 for 1893.7), and a held
// variance scaled the equations twice (1677.5 for 1895.2, standard errors sqrt(2000) times
// too large).
const ResidualCase kCases[] = {
    {"noprofile", " noprofile", "", "", false, false},
    {"group_of_one_level", "", " group=One", "", false, false},
    {"hold", "", "", "parms (2000) / hold=1;", false, true},
    {"weighted_noprofile", " noprofile", "", "", true, false},
    {"weighted_hold", "", "", "parms (2000) / hold=1;", true, true},
};

class RepeatedResidualFixture : public runner_step::StepFolder {
 protected:
  RepeatedResidualFixture() : StepFolder("qor_repeated_residual_") {}
  void SetUp() override {
    StepFolder::SetUp();
    for (const char* name : {"sleepstudy_dcw.csv", "sleepstudy_by_group.csv"}) {
      fs::copy_file(kSource / "tests/fit/data" / name, dir_ / name, fs::copy_options::overwrite_existing);
    }
  }
  static json reference() { return runner_step::fit_reference("repeated_residual_reference.json"); }
};

class RepeatedResidualStep : public RepeatedResidualFixture, public ::testing::WithParamInterface<ResidualCase> {};

// The document of one BY group alone, so that the table helpers read that group's tables.
json group_document(const json& doc, std::size_t g) {
  json one = json::object();
  one["steps"] = json::array({json::object()});
  one["steps"][0]["groups"] = json::array({doc["steps"][0]["groups"][g]});
  return one;
}

// Held to 1e-10 relative (they agree to about 1e-13).
TEST_P(RepeatedResidualStep, FitsTheResidualVarianceOfTheFixedEffectsModel) {
  const ResidualCase& c = GetParam();
  const json all = reference();
  ASSERT_FALSE(all.is_discarded());
  const json& model = all[c.weighted ? "weighted" : "unweighted"];
  const json& ref = model[c.held ? "held" : "fitted"];
  const std::string program = std::string("proc tovarin data=sleepstudy_dcw") + c.procedure_options +
                              "; class Subject Dc One; model Reaction = Days / solution;" +
                              (c.weighted ? " weight w;" : "") + " repeated Dc / subject=Subject type=vc" +
                              c.repeated_options + "; " + c.parms + " run;";
  const auto run = run_step(dir_, c.name, program, dir_);
  ASSERT_EQ(run.exit_status, 0) << run.listing;
  EXPECT_EQ(runner_step::step_status(run.doc), 0);

  const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
  ASSERT_EQ(cov.size(), 1u) << run.listing;
  EXPECT_LT(relative(cov[0], ref["residual"].get<double>()), 1e-10) << cov[0];

  const json* fit = find_run_table(run.doc, "FitStatistics");
  ASSERT_NE(fit, nullptr) << run.listing;
  EXPECT_EQ(cell_text((*fit)["rows"][0][0]), "-2 Res Log Likelihood");
  const double criterion = cell_number((*fit)["rows"][0][1]);
  EXPECT_LT(relative(criterion, ref["reml_criterion"].get<double>()), 1e-10) << criterion;

  const std::vector<double> estimate = column_numbers(run.doc, "ParameterEstimates", "Estimate");
  const std::vector<double> stderr_ = column_numbers(run.doc, "ParameterEstimates", "StdErr");
  ASSERT_EQ(estimate.size(), 2u) << run.listing;
  ASSERT_EQ(stderr_.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_LT(relative(estimate[i], model["estimate"][i].get<double>()), 1e-10) << i;
    EXPECT_LT(relative(stderr_[i], ref["stderr"][i].get<double>()), 1e-10) << i << ": " << stderr_[i];
  }
}

// The first BY group's GROUP= effect has one level (lm's fit), the second's two: the second
// group once went on as a fixed-effects model too, and showed 0 and 2276.69 (the first group's
// residual variance) for its two variances. Held to 1e-10 (they agree to about 1e-11).
TEST_F(RepeatedResidualFixture, EachByGroupIsAFixedEffectsModelByItsOwnLevels) {
  const json all = reference();
  ASSERT_FALSE(all.is_discarded());
  const auto run = run_step(dir_, "by_group",
                            "proc tovarin data=sleepstudy_by_group; by B; class Subject Dc G; "
                            "model Reaction = Days; repeated Dc / subject=Subject group=G type=vc; run;",
                            dir_);
  ASSERT_EQ(run.exit_status, 0) << run.listing;
  ASSERT_EQ(run.doc["steps"][0]["groups"].size(), 2u) << run.listing;
  const json& fitted = all["unweighted"]["fitted"];
  const json& two = all["by_group_two_levels"];
  const std::vector<double> expected_cov[] = {
      {fitted["residual"].get<double>()}, {two["residual"][0].get<double>(), two["residual"][1].get<double>()}};
  const double expected_criterion[] = {fitted["reml_criterion"].get<double>(), two["reml_criterion"].get<double>()};
  for (std::size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE("BY group " + std::to_string(g + 1));
    const json doc = group_document(run.doc, g);
    const std::vector<double> cov = column_numbers(doc, "CovParms", "Estimate");
    ASSERT_EQ(cov.size(), expected_cov[g].size()) << run.listing;
    for (std::size_t i = 0; i < cov.size(); ++i) {
      EXPECT_LT(relative(cov[i], expected_cov[g][i]), 1e-10) << i << ": " << cov[i];
    }
    const json* fit = find_run_table(doc, "FitStatistics");
    ASSERT_NE(fit, nullptr) << run.listing;
    const double criterion = cell_number((*fit)["rows"][0][1]);
    EXPECT_LT(relative(criterion, expected_criterion[g]), 1e-10) << criterion;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RepeatedResidualStep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ResidualCase>& info) { return std::string(info.param.name); });

}  // namespace

// METHOD=EMREML through the built runner, against emreml_reference.R (its results in
// data/emreml_reference.json): under ITDETAILS each Iteration History row shows the
// parameters of its pass, as a dense EM iteration on V computes them from the same start; and
// a REPEATED TYPE=VC structure without RANDOM effects, the residual variance alone, is fitted
// as the fixed-effects model it is (lm's numbers), NOPROFILE or not.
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

json reference() { return runner_step::fit_reference("emreml_reference.json"); }

double relative(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

class EmremlStep : public runner_step::StepFolder {
 protected:
  EmremlStep() : StepFolder("qor_emreml_step_") {}
  void SetUp() override {
    StepFolder::SetUp();
    fs::copy_file(kSource / "tests/peers/data/penicillin.csv", dir_ / "penicillin.csv",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(kSource / "tests/fit/data/sleepstudy_dc.csv", dir_ / "sleepstudy_dc.csv",
                  fs::copy_options::overwrite_existing);
  }
};

// The dense iteration agrees with the run's objective to 1e-13 and its parameters to 1e-12
// (relative) over the seven passes; held to 1e-10 and 1e-9. The Parm columns once showed
// the starting values on every row.
TEST_F(EmremlStep, IterationHistoryShowsEachPassParameters) {
  const json ref = reference();
  ASSERT_FALSE(ref.is_discarded());
  const auto run = run_step(dir_, "penicillin_passes",
                            "proc tovarin data=penicillin method=emreml itdetails; class plate sample; "
                            "model diameter = ; random plate sample; run;",
                            dir_);
  ASSERT_EQ(run.exit_status, 0) << run.listing;
  const std::vector<double> objective = column_numbers(run.doc, "IterHistory", "Objective");
  const std::vector<double> iteration = column_numbers(run.doc, "IterHistory", "Iteration");
  const json& passes = ref["penicillin_passes"];
  ASSERT_GE(objective.size(), 5u) << run.listing;
  ASSERT_LE(objective.size(), passes.size());
  for (int p = 1; p <= 3; ++p) {
    const std::vector<double> parm = column_numbers(run.doc, "IterHistory", "Parm" + std::to_string(p));
    ASSERT_EQ(parm.size(), objective.size()) << "Parm" << p;
    for (std::size_t row = 0; row < parm.size(); ++row) {
      const json& pass = passes[static_cast<std::size_t>(iteration[row])];
      EXPECT_LT(relative(parm[row], pass["parameters"][p - 1].get<double>()), 1e-9)
          << "row " << row << " Parm" << p << " = " << parm[row];
    }
  }
  for (std::size_t row = 0; row < objective.size(); ++row) {
    const json& pass = passes[static_cast<std::size_t>(iteration[row])];
    EXPECT_LT(relative(objective[row], pass["objective"].get<double>()), 1e-10) << "row " << row;
  }
  // The last row's parameters are the estimates.
  const std::vector<double> estimates = column_numbers(run.doc, "CovParms", "Estimate");
  ASSERT_EQ(estimates.size(), 3u);
  for (int p = 1; p <= 3; ++p) {
    EXPECT_EQ(column_numbers(run.doc, "IterHistory", "Parm" + std::to_string(p)).back(), estimates[p - 1]);
  }
}

// R-square and the like aside, the tables of the fixed-effects fit: the residual variance, the
// solution and the REML criterion agree with lm to 1e-13; held to 1e-10.
TEST_F(EmremlStep, RepeatedVarianceComponentAloneIsAFixedEffectsFit) {
  const json ref = reference()["sleepstudy_repeated_vc"];
  ASSERT_FALSE(ref.is_null());
  for (const char* options : {"", " noprofile"}) {
    SCOPED_TRACE(options);
    const auto run = run_step(dir_, "sleepstudy_repeated_vc",
                              std::string("proc tovarin data=sleepstudy_dc method=emreml") + options +
                                  "; class Subject Dc; model Reaction = Days / solution; "
                                  "repeated Dc / subject=Subject type=vc; run;",
                              dir_);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_EQ(runner_step::step_status(run.doc), 0);
    const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
    ASSERT_EQ(cov.size(), 1u) << run.listing;
    EXPECT_LT(relative(cov[0], ref["residual"].get<double>()), 1e-10);
    const std::vector<double> estimate = column_numbers(run.doc, "ParameterEstimates", "Estimate");
    const std::vector<double> stderr_ = column_numbers(run.doc, "ParameterEstimates", "StdErr");
    ASSERT_EQ(estimate.size(), 2u) << run.listing;
    ASSERT_EQ(stderr_.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_LT(relative(estimate[i], ref["estimate"][i].get<double>()), 1e-10) << i;
      EXPECT_LT(relative(stderr_[i], ref["stderr"][i].get<double>()), 1e-10) << i;
    }
    const json* fit = find_run_table(run.doc, "FitStatistics");
    ASSERT_NE(fit, nullptr) << run.listing;
    EXPECT_EQ(cell_text((*fit)["rows"][0][0]), "-2 Res Log Likelihood");
    EXPECT_LT(relative(cell_number((*fit)["rows"][0][1]), ref["reml_criterion"].get<double>()), 1e-10);
  }
}

}  // namespace

// Fixed columns of lower rank than their count, where columns nearly dependent on those before
// them come ahead of a dependent one, through the built runner. The dependent column's pivot
// then holds only rounding, far above SINGULAR='s share of its diagonal: such designs ended with
// "not positive semi-definite" (status 1012) or kept the rounding as a column of its own. Against
// R (rank_deficient_reference.R, its results in data/rank_deficient_reference.json): 14 B-spline
// columns of rank 10 as lm fits them; constructed effects of sleepstudy's Days that span every
// day, fitted as factor(Days) on every road of the solver (REML with the direct solve and the
// relative factor, EM-REML, REPEATED, the BLUP solves DIRECT, IOC and IOD at fixed parameters);
// and a covariate aliased by a SINGULAR= above the share the response's shift keeps, whose
// shift coefficient became the fit of the covariate before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_step::column_numbers;
using runner_step::run_step;

const fs::path kData = fs::path(QOR_SOURCE_DIR) / "tests/fit/data";

json reference() { return runner_step::fit_reference("rank_deficient_reference.json"); }

std::vector<double> numbers(const json& values) { return values.get<std::vector<double>>(); }

// Every element of got within `tolerance` of want, relative; a readable list of those that are not.
std::string differences(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  if (got.size() != want.size()) return "count " + std::to_string(got.size()) + " against " + std::to_string(want.size());
  std::string out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= tolerance * std::fabs(want[i])))
      out += " [" + std::to_string(i) + "] " + std::to_string(got[i]) + " vs " + std::to_string(want[i]);
  }
  return out;
}

// The columns of the solution that are not aliased (a standard error).
int kept_columns(const json& doc) {
  int kept = 0;
  for (double se : column_numbers(doc, "ParameterEstimates", "StdErr")) kept += std::isnan(se) ? 0 : 1;
  return kept;
}

class RankDeficient : public runner_step::StepFolder {
 protected:
  RankDeficient() : StepFolder("qor_rank_deficient_") {}
};

TEST_F(RankDeficient, SplineColumnsOfRankTenAsLmFitsThem) {
  const json ref = reference();
  ASSERT_TRUE(ref.contains("bs14")) << "rank_deficient_reference.json is missing";
  const struct {
    const char* name;
    const char* program;
  } cases[] = {
      {"bs14", "proc tovarin data=bs14; model y = c1-c14 / noint solution; run;"},
      {"bs14b", "proc tovarin data=bs14b; model y = c1-c14 / solution; run;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, c.name, c.program, kData);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_EQ(kept_columns(run.doc), ref[c.name]["rank"].get<int>()) << run.listing;
    const std::vector<double> residual = column_numbers(run.doc, "CovParms", "Estimate");
    EXPECT_EQ(differences(residual, {ref[c.name]["residual_variance"].get<double>()}, 1e-8), "") << run.listing;
  }
}

std::string sleepstudy_program(const std::string& effect, const std::string& options = "",
                               const std::string& covariance = "random int / subject=Subject;") {
  return "proc tovarin data=sleepstudy_days" + options + "; class Subject Day; effect sp = " + effect +
         "; model Reaction = sp / solution; " + covariance + " run;";
}

// The constructed effects that ended the step or did not converge: the B-spline ones span every
// day (rank 10, the fit of factor(Days)); the powers of Days up to 99 or 100 keep those up to the
// eighth.
TEST_F(RankDeficient, ConstructedEffectsFitWhatTheirColumnsSpan) {
  const json ref = reference();
  ASSERT_TRUE(ref.contains("random_intercept")) << "rank_deficient_reference.json is missing";
  const struct {
    const char* effect;
    const char* expected;
    int kept;
  } cases[] = {
      {"spline(Days / knotmethod=equal(14))", "random_intercept", 10},
      {"spline(Days / knotmethod=equal(20))", "random_intercept", 10},
      {"spline(Days / knotmethod=multiscale(startscale=3))", "random_intercept", 10},
      {"spline(Days / knotmethod=multiscale(startscale=4))", "random_intercept", 10},
      // X'X's pivots keep few digits, and its fit of the response on the columns stopped the
      // line search
      {"spline(Days / degree=14)", "random_intercept", 10},
      {"poly(Days / degree=100)", "degree8", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect);
    const auto run = run_step(dir_, "effect", sleepstudy_program(c.effect), kData);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_EQ(kept_columns(run.doc), c.kept) << run.listing;
    EXPECT_EQ(differences(column_numbers(run.doc, "CovParms", "Estimate"), numbers(ref[c.expected]), 1e-5), "")
        << run.listing;
  }
}

// One design on every road: REML (the direct solve; the relative factor with TYPE=UN),
// EM-REML and a REPEATED structure estimate factor(Days)'s covariance parameters. B-splines of
// degree 9: the direct road stopped short of convergence, and the UN road reported as
// converged a covariance of 1.5e-4 where factor(Days) has 10.3.
TEST_F(RankDeficient, EveryRoadFitsTheSpanOfTheColumns) {
  const json ref = reference();
  ASSERT_TRUE(ref.contains("random_un")) << "rank_deficient_reference.json is missing";
  const std::string effect = "spline(Days / degree=9)";
  const struct {
    const char* name;
    std::string program;
    const char* expected;
    double tolerance;  // EM-REML stops by XCONV= on the change of the parameters; lme4 holds UN(2,1) to 1e-5
  } cases[] = {
      {"direct", sleepstudy_program(effect), "random_intercept", 1e-7},
      {"emreml", sleepstudy_program(effect, " method=emreml"), "random_intercept", 1e-5},
      {"relative_factor", sleepstudy_program(effect, "", "random int Days / subject=Subject type=un;"), "random_un",
       1e-5},
      {"repeated", sleepstudy_program(effect, "", "repeated Day / subject=Subject type=ar(1);"), "repeated_ar1", 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, c.name, c.program, kData);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_EQ(kept_columns(run.doc), 10) << run.listing;
    EXPECT_EQ(differences(column_numbers(run.doc, "CovParms", "Estimate"), numbers(ref[c.expected]), c.tolerance), "")
        << run.listing;
  }
}

// The BLUP solves at lme4's estimates: each random intercept is lme4's.
TEST_F(RankDeficient, BlupSolvesGiveTheRandomEffects) {
  const json ref = reference();
  ASSERT_TRUE(ref.contains("random_intercept_blup")) << "rank_deficient_reference.json is missing";
  fs::copy_file(kData / "sleepstudy_days.csv", dir_ / "sleepstudy_days.csv");
  const std::vector<double> parms = numbers(ref["random_intercept"]);
  for (const char* method : {"direct", "ioc", "iod"}) {
    SCOPED_TRACE(method);
    char parms_text[128];
    std::snprintf(parms_text, sizeof parms_text, "parms (%.17g) (%.17g);", parms[0], parms[1]);
    const std::string program = sleepstudy_program("spline(Days / degree=9)",
                                                   std::string(" blup(method=") + method + ")=blup_" + method,
                                                   std::string("random int / subject=Subject; ") + parms_text);
    const auto run = run_step(dir_, method, program, dir_);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    std::ifstream in(dir_ / ("blup_" + std::string(method) + ".csv"));
    std::vector<double> blups;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("BLUP,", 0) == 0) blups.push_back(std::stod(line.substr(line.rfind(',') + 1)));
    }
    // Relative to the largest of them: the smaller ones hold the rounding of the larger.
    std::vector<double> expected = numbers(ref["random_intercept_blup"]);
    double largest = 0.0;
    for (double v : expected) largest = std::max(largest, std::fabs(v));
    ASSERT_EQ(blups.size(), expected.size()) << run.listing;
    for (std::size_t i = 0; i < blups.size(); ++i) EXPECT_NEAR(blups[i], expected[i], 1e-7 * largest) << i;
  }
}

// SINGULAR=1e-5 aliases x2 (x1 plus noise of 3e-3). The response's shift, a least-squares fit
// that kept x2, gave x2 a coefficient that the solve, dropping x2, took back into nothing: the
// estimate of x1 came out as the fit's own, near -16. Now the fit and the solve alias the same
// columns, and the estimates are those of y ~ x1.
TEST_F(RankDeficient, AliasedByALargerSingularAsTheShiftAliasesIt) {
  const json ref = reference();
  ASSERT_TRUE(ref.contains("near_collinear")) << "rank_deficient_reference.json is missing";
  const auto run = run_step(dir_, "near_collinear",
                            "proc tovarin data=near_collinear singular=1e-5; class g; model y = x1 x2 / solution; "
                            "random int / subject=g; run;",
                            kData);
  ASSERT_EQ(run.exit_status, 0) << run.listing;
  std::vector<double> estimate = column_numbers(run.doc, "ParameterEstimates", "Estimate");
  ASSERT_EQ(estimate.size(), 3u) << run.listing;
  EXPECT_EQ(estimate[2], 0.0) << run.listing;
  estimate.pop_back();
  EXPECT_EQ(differences(estimate, numbers(ref["near_collinear"]["estimate"]), 1e-6), "") << run.listing;
  EXPECT_EQ(differences(column_numbers(run.doc, "CovParms", "Estimate"), numbers(ref["near_collinear"]["cov_parms"]),
                        1e-5),
            "")
      << run.listing;
}

}  // namespace

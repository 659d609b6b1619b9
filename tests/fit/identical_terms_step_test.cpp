// Copies of one RANDOM statement, through the built runner. k copies of `random int /
// subject=b group=a` give V the sum of the copies' variances in each group of a: the
// restricted likelihood is that of one statement whose variances are those sums, and the split
// over the copies is not identified (the information matrix is singular along it). Each fit
// must reach the one statement's optimum (lme4 and a dense REML optimisation in R,
// identical_terms_reference.R, its results in data/identical_terms_reference.json) or else not
// claim to have converged. Before, 20 copies stopped with GCONV satisfied 0.2 above the optimum:
// the copies of a variance heading for its bound met it at step lengths that differed by
// rounding, all but one stopped a few ulps short of it, and every later step stopped there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_step::column_numbers;
using runner_step::run_step;

const fs::path kData = fs::path(QOR_SOURCE_DIR) / "tests/fit/data";

json reference() { return runner_step::fit_reference("identical_terms_reference.json"); }

double criterion(const json& doc) {
  const json* fit = find_run_table(doc, "FitStatistics");
  if (fit == nullptr) return NAN;
  for (const json& row : (*fit)["rows"]) {
    if (cell_text(row[0]) == "-2 Res Log Likelihood") return cell_number(row[1]);
  }
  return NAN;
}

std::string program(int copies, const std::string& method) {
  std::string text = "proc tovarin data=identical_terms" + method + "; class a b; model y = x;\n";
  for (int i = 0; i < copies; ++i) text += "  random int / subject=b group=a;\n";
  return text + "run;\n";
}

class IdenticalTerms : public runner_step::StepFolder {
 protected:
  IdenticalTerms() : StepFolder("qor_identical_terms_") {}
};

TEST_F(IdenticalTerms, CopiesReachTheOneStatementOptimum) {
  const json ref = reference();
  ASSERT_TRUE(ref.contains("reml_criterion")) << "identical_terms_reference.json is missing";
  const std::vector<double> peer = ref["cov_parms"].get<std::vector<double>>();  // a = 0, 1, 2, residual
  ASSERT_EQ(peer.size(), 4u);
  const double largest = *std::max_element(peer.begin(), peer.end());
  // EM-REML stops by XCONV=1e-6 on the change of the parameters, which on this flat likelihood
  // leaves the variance of group 2 7e-4 from the optimum with one statement as with copies:
  // its variances are held to that; its criterion, like the optimizer's, to 1e-6.
  const struct {
    int copies;
    const char* method;
    double variance_tolerance;  // relative
  } cases[] = {
      {1, "", 1e-5},  {2, "", 1e-5},  {5, "", 1e-5},  {20, "", 1e-5},
      {1, " method=emreml", 2e-3}, {2, " method=emreml", 2e-3}, {5, " method=emreml", 2e-3},
      {20, " method=emreml", 2e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.copies) + " copies" + c.method);
    const auto run = run_step(dir_, "copies_" + std::to_string(c.copies), program(c.copies, c.method), kData);
    ASSERT_FALSE(run.doc.is_discarded()) << run.listing;
    const std::vector<double> status = column_numbers(run.doc, "ConvergenceStatus", "Status");
    ASSERT_EQ(status.size(), 1u) << run.listing;
    if (status[0] != 0) {
      // Short of the optimum a fit must say that it did not converge.
      EXPECT_NE(run.exit_status, 0) << run.listing;
      EXPECT_NE(runner_step::step_status(run.doc), 0) << run.listing;
      ADD_FAILURE() << "no convergence at the one statement's optimum\n" << run.listing;
      continue;
    }
    EXPECT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_NEAR(criterion(run.doc), ref["reml_criterion"].get<double>(), 1e-6) << run.listing;
    // CovParms: the copies in statement order, each with its three groups, then the residual.
    const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
    ASSERT_EQ(cov.size(), static_cast<std::size_t>(3 * c.copies + 1)) << run.listing;
    for (std::size_t g = 0; g < 3; ++g) {
      double sum = 0;
      for (int copy = 0; copy < c.copies; ++copy) {
        EXPECT_GE(cov[3 * static_cast<std::size_t>(copy) + g], 0.0);
        sum += cov[3 * static_cast<std::size_t>(copy) + g];
      }
      // Relative to the group's variance; a variance whose optimum is 0 within 1e-5 of the largest.
      EXPECT_LE(std::fabs(sum - peer[g]), c.variance_tolerance * (peer[g] > 0 ? peer[g] : largest)) << "group " << g;
    }
    EXPECT_LE(std::fabs(cov.back() - peer[3]), c.variance_tolerance * peer[3]) << "residual";
  }
}

}  // namespace

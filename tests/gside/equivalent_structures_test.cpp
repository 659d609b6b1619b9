// A 2 x 2 G block of a random intercept and slope is the same model under TYPE=UN, CHOL, CSH
// and UCH: each fit, mapped to the covariance matrix, must reach lme4's REML fit of
// sleepstudy (criterion, variances, covariance and residual) through the whole runner.
// Measured at the default settings, under the default and the forced Prescott and Zen OpenBLAS
// kernels: every structure reaches the same point, the criterion within 1.6e-14 of lme4's
// (relative) and the covariance matrix within 3.1e-7 of its variances, lme4's own distance
// from the optimum; the tolerances are 1e-12 and 1e-6. Each fit must also converge.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "../reports/runner_report.h"

namespace {

using runner_report::rows_of;
using runner_report::run_runner;

struct Covariance {
  double v11, v21, v22, residual;
};

struct StructureCase {
  const char* type;
  // CovParms estimates in table order (the residual last) to the covariance of the block.
  Covariance (*map)(const std::vector<double>&);
};

Covariance from_un(const std::vector<double>& e) { return {e[0], e[1], e[2], e[3]}; }
Covariance from_chol(const std::vector<double>& e) {
  return {e[0] * e[0], e[0] * e[1], e[1] * e[1] + e[2] * e[2], e[3]};
}
Covariance from_heterogeneous(const std::vector<double>& e) {
  return {e[0], e[2] * std::sqrt(e[0] * e[1]), e[1], e[3]};
}

const StructureCase kCases[] = {
    {"un", from_un}, {"chol", from_chol}, {"csh", from_heterogeneous}, {"uch", from_heterogeneous}};

TEST(EquivalentStructures, ReachLme4sFitOfARandomInterceptAndSlope) {
  const std::string top = QOR_SOURCE_DIR;
  std::ifstream in(top + "/tests/peers/expected/sleepstudy_un.json");
  ASSERT_TRUE(in) << "cannot open sleepstudy_un.json";
  const nlohmann::json peer = nlohmann::json::parse(in);
  const double criterion = peer["reml_criterion"].get<double>();
  const auto& cp = peer["cov_parms"];
  const Covariance want{cp[0]["estimate"].get<double>(), cp[1]["estimate"].get<double>(),
                        cp[2]["estimate"].get<double>(), cp[3]["estimate"].get<double>()};

  for (const StructureCase& c : kCases) {
    const std::filesystem::path program =
        std::filesystem::temp_directory_path() / ("qor_structure_" + std::string(c.type) + ".qor");
    std::ofstream(program) << "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n"
                           << "  random intercept Days / subject=Subject type=" << c.type << ";\nrun;\n";
    const auto out = run_runner(program.string(), top + "/examples/data");
    std::filesystem::remove(program);

    const nlohmann::json fit = rows_of(out.document, "FitStatistics");
    ASSERT_FALSE(fit.empty()) << c.type << "\n" << out.listing;
    EXPECT_EQ(out.document["steps"][0]["status"], 0) << c.type << "\n" << out.listing;
    const nlohmann::json convergence = rows_of(out.document, "ConvergenceStatus");
    ASSERT_FALSE(convergence.empty()) << c.type;
    EXPECT_EQ(convergence[0][1], 0) << c.type << "\n" << out.listing;
    EXPECT_NEAR(fit[0][1].get<double>(), criterion, 1e-12 * criterion) << c.type;

    std::vector<double> estimates;
    for (const auto& row : rows_of(out.document, "CovParms")) estimates.push_back(row.back().get<double>());
    ASSERT_EQ(estimates.size(), 4u) << c.type;
    const Covariance got = c.map(estimates);
    EXPECT_NEAR(got.v11, want.v11, 1e-6 * want.v11) << c.type;
    EXPECT_NEAR(got.v21, want.v21, 1e-6 * want.v11) << c.type;
    EXPECT_NEAR(got.v22, want.v22, 1e-6 * want.v22) << c.type;
    EXPECT_NEAR(got.residual, want.residual, 1e-6 * want.residual) << c.type;
  }
}

}  // namespace

// A fit that does not converge is never reported as success: through the built runner, an
// iteration limit (also on a response in micrometres), a function-call limit
// before the first iteration, an EM-REML pass limit and a DUD fit whose point the central
// differences cannot show stationary each give one WARNING naming the
// reason, a step status of 1, a non-zero exit and no table built on the estimates. Estimates
// are printed only when the run got past its first iteration, and then in their natural scale:
// the printed parameters, given back as PARMS with NOITER, reproduce the last objective of the
// Iteration History, which ends at iteration MAXITER.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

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
  int history_rows;     // Iteration History rows: iterations 0 to MAXITER
};

class FailedFitTest : public runner_step::StepFolder {
 protected:
  FailedFitTest() : StepFolder("qor_failed_fit_") {}
  void SetUp() override {
    StepFolder::SetUp();
    for (const char* name : {"sleepstudy.csv", "pastes.csv"}) {
      fs::copy_file(kData / name, dir_ / name, fs::copy_options::overwrite_existing);
    }
    // A random effect of one record per level beside the residual: only the sum of the two
    // variances is determined, and the criterion is flat along the ridge where it is fixed.
    std::ofstream ridge(dir_ / "ridge.csv");
    ridge << "id,x,y\n";
    for (int i = 1; i <= 40; ++i) {
      ridge << "r" << i << "," << i << "," << 1 + 0.5 * i + ((i * 7) % 13 - 6) / 4.0 << "\n";
    }
    // Orthodont with the response in micrometres: a fit far from 1 in every parameter.
    std::ifstream in(kData / "orthodont.csv");
    std::ofstream out(dir_ / "orthodont_um.csv");
    std::string line;
    std::getline(in, line);
    out << line << "\n";
    while (std::getline(in, line)) {
      const std::size_t comma = line.rfind(',');
      out << line.substr(0, comma + 1) << std::stod(line.substr(comma + 1)) * 1e6 << "\n";
    }
  }
};

TEST_F(FailedFitTest, WarnsRaisesTheStatusAndPrintsOnlyMeaningfulEstimates) {
  const FailedFit cases[] = {
      {"iteration_limit", std::string(kSleepstudy) + "nloptions maxiter=1; run;", "the iteration limit (MAXITER=)",
       true, 2},
      {"double_dogleg_at_the_limit_in_micrometres",
       "proc tovarin data=orthodont_um; class Subject; model distance = age; "
       "random intercept age / subject=Subject; nloptions technique=dbldog maxiter=3; run;",
       "the iteration limit (MAXITER=)", true, 4},
      {"before_first_iteration", std::string(kSleepstudy) + "nloptions maxfunc=1; run;",
       "the function-call limit (MAXFUNC=)", false, 1},
      {"em_pass_limit",
       "proc tovarin data=pastes method=emreml(maxiter=2); class batch cask; model strength = ; "
       "random batch cask(batch); run;",
       "MAXITER= limit", true, 3},
      // Without the gradient the technique stops on the ridge by a default criterion; the
      // central differences there are the values' rounding and cannot confirm the point. The
      // simplex steps by values alone and meets the same end. Such fits once ended converged.
      {"dud_on_a_flat_ridge", "proc tovarin data=ridge dud; class id; model y = x; random id; run;",
       "Convergence could not be confirmed", true, 2},
      {"dud_simplex_on_a_flat_ridge",
       "proc tovarin data=ridge dud; class id; model y = x; random id; nloptions technique=nmsimp; run;",
       "Convergence could not be confirmed", true, 2},
  };
  for (const FailedFit& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, c.name, c.program, dir_);
    ASSERT_FALSE(run.doc.is_discarded()) << run.listing;
    EXPECT_EQ(run.exit_status, 1) << run.listing;
    EXPECT_EQ(runner_step::step_status(run.doc), 1) << run.listing;
    // Besides the fit's own WARNING, the ridge's effect of one level per observation is named.
    std::vector<std::string> warnings;
    for (const std::string& w : log_lines(run.doc, "WARNING")) {
      if (w.find("has a level of its own for each of the") == std::string::npos) warnings.push_back(w);
    }
    ASSERT_EQ(warnings.size(), 1u) << run.listing;
    EXPECT_NE(warnings[0].find("did not converge"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), std::vector<double>{1.0});
    EXPECT_EQ(!column_numbers(run.doc, "CovParms", "Estimate").empty(), c.estimates) << run.listing;
    EXPECT_EQ(column_numbers(run.doc, "IterHistory", "Objective").size(), static_cast<std::size_t>(c.history_rows))
        << run.listing;
    for (const char* table : {"FitStatistics", "ParameterEstimates", "SolutionR"}) {
      EXPECT_EQ(find_run_table(run.doc, table), nullptr) << table << "\n" << run.listing;
    }
  }
}

// The parameters printed after an iteration limit are those of the last point, in the scale
// PARMS reads: held there (with the residual variance, NOPROFILE), they give the objective of
// the last row of the Iteration History. EM-REML's pass limit once printed parameters one
// update ahead of that row.
TEST_F(FailedFitTest, EstimatesOfTheLastPointAreInTheirNaturalScale) {
  const struct {
    const char* name;
    const char* data;
    std::string model;  // the statements after the PROC statement's options
    const char* method;
    const char* limit;
    std::size_t parameters;
    double smallest;    // the first estimate is at least this: no profiled ratio (of order 1)
  } cases[] = {
      {"iteration_limit", "sleepstudy", "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;", "",
       "nloptions maxiter=1;", 4, 100.0},
      {"em_pass_limit", "pastes", "class batch cask; model strength = ; random batch cask(batch);", " method=emreml(maxiter=2)",
       "", 3, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = c.data;
    const auto failed = run_step(dir_, std::string("limit_") + c.name,
                                 std::string("proc tovarin data=") + data + c.method + "; " + c.model + c.limit + " run;",
                                 dir_);
    const std::vector<double> estimates = column_numbers(failed.doc, "CovParms", "Estimate");
    const std::vector<double> history = column_numbers(failed.doc, "IterHistory", "Objective");
    ASSERT_EQ(estimates.size(), c.parameters) << failed.listing;
    ASSERT_FALSE(history.empty()) << failed.listing;
    EXPECT_GT(estimates[0], c.smallest);

    std::ostringstream parms;
    parms.precision(17);
    parms << "proc tovarin data=" << data << " noprofile; " << c.model << " parms";
    for (double v : estimates) parms << " (" << v << ")";
    parms << " / noiter; run;";
    const auto held = run_step(dir_, std::string("held_") + c.name, parms.str(), dir_);
    ASSERT_EQ(held.exit_status, 0) << held.listing;
    const nlohmann::json* fit = find_run_table(held.doc, "FitStatistics");
    ASSERT_NE(fit, nullptr) << held.listing;
    const double criterion = cell_number((*fit)["rows"][0][1]);
    EXPECT_NEAR(criterion, history.back(), 1e-9 * std::fabs(history.back()));
  }
}

}  // namespace

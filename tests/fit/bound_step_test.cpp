// Fits that end on a bound, through the built runner, against lme4 (bounds_reference.R, its
// results in data/bounds_reference.json): a random intercept and slope whose correlation is -1
// (ChickWeight, one BY group per diet) says which parameter is on its bound; a variance component set to zero (Dyestuff2, and the first example) is reported
// after the convergence status as a note, not as an error. pdG is 0 wherever the G block
// is singular at the estimates, whatever the TYPE= that holds it. An unstructured residual
// covariance whose optimum is positive definite but close to a correlation of 1 (Loblolly)
// ends there. Blocks with one common variance (CS, UC) and CSH end converged on the edge where
// they are singular (boundary_reference.R, its results in data/boundary_reference.json); the
// Newton techniques reach a CS optimum inside the edges or say they did not
// (inside_cs_reference.R, data/inside_cs_reference.json).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <map>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_step::column_numbers;
using runner_step::log_lines;
using runner_step::run_step;

const fs::path kSource = QOR_SOURCE_DIR;
const fs::path kData = kSource / "tests/fit/data";

json reference() { return runner_step::fit_reference("bounds_reference.json"); }

// The document of one BY group alone, so that the table helpers read that group's tables.
json group_document(const json& doc, std::size_t g) {
  json one = json::object();
  one["steps"] = json::array({json::object()});
  one["steps"][0]["groups"] = json::array({doc["steps"][0]["groups"][g]});
  return one;
}

double criterion(const json& doc) {
  const json* fit = find_run_table(doc, "FitStatistics");
  if (fit == nullptr) return NAN;
  for (const json& row : (*fit)["rows"]) {
    if (cell_text(row[0]) == "-2 Res Log Likelihood") return cell_number(row[1]);
  }
  return NAN;
}

double relative(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

// The checks every run of the edge tests gets, whichever way it ended: one convergence status; a
// run that reports convergence exits 0 without the not-converged WARNING and with -2RLL at
// `optimum` (no more than rounding below it, 5e-8 relative above); one that does not was expected
// not to converge, exits non-zero and says so. Returns whether the run reported convergence.
bool reaches_optimum_or_says_not(const runner_step::StepRun& run, double optimum, bool converges) {
  const std::vector<double> status = runner_step::column_numbers(run.doc, "ConvergenceStatus", "Status");
  EXPECT_EQ(status.size(), 1u) << run.listing;
  if (status.size() != 1u) return false;
  const std::vector<std::string> warnings = runner_step::log_lines(run.doc, "WARNING");
  const bool said = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.rfind("The fit did not converge: ", 0) == 0;
  });
  if (status[0] == 0) {
    EXPECT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_FALSE(said) << run.listing;
    const double minus2 = criterion(run.doc);
    EXPECT_GE(minus2, optimum - 1e-9 * optimum);
    EXPECT_LE(minus2, optimum + 5e-8 * optimum) << run.listing;
    return true;
  }
  EXPECT_FALSE(converges) << run.listing;
  EXPECT_NE(run.exit_status, 0);
  EXPECT_TRUE(said) << run.listing;
  return false;
}

class BoundStep : public runner_step::StepFolder {
 protected:
  BoundStep() : StepFolder("qor_bound_step_") {}
};

// On diets 2 and 3 the correlation of intercepts and slopes is -1 at the optimum: the Cholesky
// factor's second diagonal ends on its bound 0, -2 Res Log Likelihood reaches lme4's within
// 1e-6 (lme4's relative factor stops 7e-8 and 1e-8 above 0 there), and the log names the
// parameter. Diets 1 and 4 are inside and reach lme4's optimum.
TEST_F(BoundStep, CorrelationOfMinusOneReachesThePeersOptimum) {
  const json ref = reference();
  ASSERT_TRUE(ref.contains("chickweight"));
  const auto run = run_step(dir_, "chickweight",
                            "proc tovarin data=chickweight; by Diet; class Chick; model weight = Time / solution; "
                            "random int Time / subject=Chick type=un; run;",
                            kData);
  ASSERT_EQ(run.exit_status, 0) << run.listing;
  ASSERT_EQ(run.doc["steps"][0]["groups"].size(), ref["chickweight"].size());
  for (std::size_t g = 0; g < ref["chickweight"].size(); ++g) {
    const json& peer = ref["chickweight"][g];
    SCOPED_TRACE("diet " + std::to_string(peer["diet"].get<int>()));
    const json doc = group_document(run.doc, g);
    EXPECT_EQ(column_numbers(doc, "ConvergenceStatus", "Status"), std::vector<double>{0.0});
    // pdG: 0 where the peer's G block is singular (its factor's last diagonal within 1e-6 of 0).
    const bool singular = std::fabs(peer["theta"][2].get<double>()) < 1e-6;
    EXPECT_EQ(column_numbers(doc, "ConvergenceStatus", "pdG"), std::vector<double>{singular ? 0.0 : 1.0});
    EXPECT_NEAR(criterion(doc), peer["reml_criterion"].get<double>(), 1e-6);
    const std::vector<double> cov = column_numbers(doc, "CovParms", "Estimate");
    ASSERT_EQ(cov.size(), 4u);
    for (std::size_t i = 0; i < cov.size(); ++i) EXPECT_LT(relative(cov[i], peer["cov_parms"][i]), 2e-5) << i;
    // Fixed effects relative to their standard errors, as the peer comparisons measure them.
    const std::vector<double> fixed = column_numbers(doc, "ParameterEstimates", "Estimate");
    const std::vector<double> se = column_numbers(doc, "ParameterEstimates", "StdErr");
    ASSERT_EQ(fixed.size(), 2u);
    ASSERT_EQ(se.size(), 2u);
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      const double peer_fixed = peer["fixed"][i].get<double>();
      EXPECT_LT(std::fabs(fixed[i] - peer_fixed) / std::max(std::fabs(peer_fixed), se[i]), 1e-6) << i;
    }
  }
  const std::vector<std::string> notes = log_lines(run.doc, "NOTE");
  const std::string on_floor =
      "The covariance parameter UN(2,2) ended with its Cholesky factor's diagonal on its lower bound: the "
      "covariance block is singular there (a correlation of 1 or -1).";
  EXPECT_EQ(std::count(notes.begin(), notes.end(), on_floor), 2) << run.listing;
}

// The batch variance of Dyestuff2 is 0 at the optimum: the fit sets it to zero, says so after
// the convergence status (a note, the step status stays 0) and solves again without it.
TEST_F(BoundStep, VarianceSetToZeroIsReportedAsANote) {
  const json ref = reference();
  const std::string zero_text = "The estimated covariance matrix G of the random effects is not positive definite.";
  const auto run = run_step(dir_, "dyestuff2",
                            "proc tovarin data=dyestuff2; class Batch; model Yield = / solution; random Batch; run;",
                            kData);
  ASSERT_EQ(run.exit_status, 0) << run.listing;
  EXPECT_EQ(runner_step::step_status(run.doc), 0);
  EXPECT_TRUE(log_lines(run.doc, "ERROR").empty()) << run.listing;
  const std::vector<std::string> notes = log_lines(run.doc, "NOTE");
  EXPECT_EQ(std::count(notes.begin(), notes.end(), zero_text), 1) << run.listing;
  // In the listing the text follows the ConvergenceStatus table, before the estimates.
  const std::size_t status = run.listing.find("Convergence Status");
  ASSERT_NE(status, std::string::npos);
  const std::size_t text = run.listing.find(zero_text, status);
  ASSERT_NE(text, std::string::npos) << run.listing;
  EXPECT_LT(text, run.listing.find("Covariance Parameter Estimates", status));
  const json& peer = ref["dyestuff2"];
  EXPECT_NEAR(criterion(run.doc), peer["reml_criterion"].get<double>(), 1e-6);
  const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
  ASSERT_EQ(cov.size(), 2u);
  EXPECT_EQ(cov[0], 0.0);
  EXPECT_LT(relative(cov[1], peer["cov_parms"][1]), 1e-6);

  EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "pdG"), std::vector<double>{0.0});

  // The first example's block variance is inside its bound, and the note is not given.
  const fs::path example = kSource / "examples/first.qor";
  std::ifstream in(example);
  const std::string program((std::istreambuf_iterator<char>(in)), {});
  const auto first = run_step(dir_, "first", program, kSource / "examples/data");
  ASSERT_EQ(first.exit_status, 0) << first.listing;
  const std::vector<double> first_cov = column_numbers(first.doc, "CovParms", "Estimate");
  ASSERT_FALSE(first_cov.empty());
  EXPECT_GT(first_cov[0], 0.0);
  const std::vector<std::string> first_notes = log_lines(first.doc, "NOTE");
  EXPECT_EQ(std::count(first_notes.begin(), first_notes.end(), zero_text), 0) << first.listing;
}

// y = 2x on x = 1..4 leaves no residual: the residual variance is 0, on its bound, and the
// restricted likelihood has no value there. FitStatistics shows it and the five criteria
// built on it as missing (not the objective's stand-in for an unusable point), the WARNING
// says why, and the statistics of the least-squares fit remain (R-square 1, root MSE 0).
TEST_F(BoundStep, ExactFitHasNoLikelihood) {
  std::ofstream(dir_ / "exact.csv") << "x,y\n1,2\n2,4\n3,6\n4,8\n";
  const auto run = run_step(dir_, "exact", "proc tovarin data=exact; model y = x; run;", dir_);
  ASSERT_FALSE(run.doc.is_discarded()) << run.listing;
  EXPECT_EQ(log_lines(run.doc, "WARNING"),
            std::vector<std::string>{"The residual variance is zero or cannot be estimated."});
  const std::vector<double> values = column_numbers(run.doc, "FitStatistics", "Value");
  ASSERT_EQ(values.size(), 9u) << run.listing;
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::isnan(values[i])) << "row " << i << "\n" << run.listing;
  EXPECT_EQ(values[6], 1.0);  // R-square
  EXPECT_EQ(values[7], 0.0);  // root MSE
}

// The same exact fit with a random intercept for each pair of rows: the residual variance is 0
// wherever the fit starts, so no point can be evaluated. Each method says so in its own terms
// and fails: the optimizer at its starting point (not "iteration -1"), EM-REML at its first
// update (not as if it had reached its MAXITER= limit of 200 updates). Six blocks of eight rows
// with y = 2x + block are fitted exactly by the block effects: the optimizer evaluates points
// whose residual variance collapses from its start on, some hundred of them, and says so once
// with their count and why (the data are fitted exactly), where it used to give one WARNING line
// per rejected point.
TEST_F(BoundStep, ExactFitWithARandomEffectSaysWhyItFails) {
  std::ofstream(dir_ / "exact_pairs.csv") << "x,y,s\n1,2,1\n2,4,1\n3,6,2\n4,8,2\n";
  {
    std::ofstream blocks(dir_ / "exact_blocks.csv");
    blocks << "block,x,y\n";
    for (int block = 0; block < 6; ++block)
      for (int i = 0; i < 8; ++i) blocks << block << "," << (3 * i + block) % 7 << "," << 2 * ((3 * i + block) % 7) + block << "\n";
  }
  const std::string exact = "The residual variance fell below the SINGRES= tolerance at points the optimizer evaluated, which "
                            "were rejected (";
  const std::string why = "): there the model fits the data exactly, and the restricted likelihood grows without bound as "
                          "the residual variance goes to 0.";
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> warnings;  // the count of rejected points in the first as "#" when it is not fixed
  } cases[] = {
      {"pairs_reml", "proc tovarin data=exact_pairs method=reml; class s; model y = x; random s; run;",
       {exact + "2 evaluations, the first at the starting point" + why,
        "The fit did not converge: The optimization stopped before the first iteration: the objective or its "
        "derivatives could not be evaluated at the starting point. No covariance parameters were estimated."}},
      {"pairs_emreml", "proc tovarin data=exact_pairs method=emreml; class s; model y = x; random s; run;",
       {"The residual variance fell below the SINGRES= tolerance (iteration 1); the point is rejected.",
        "The fit did not converge: The residual variance fell below the SINGRES= tolerance (iteration 1); the "
        "point is rejected. No covariance parameters were estimated."}},
      {"blocks_reml", "proc tovarin data=exact_blocks; class block; model y = x; random block; run;",
       {exact + "# evaluations, the first at iteration 0" + why, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, std::string("exact_") + c.name, c.program, dir_);
    EXPECT_EQ(run.exit_status, 1) << run.listing;
    EXPECT_EQ(runner_step::step_status(run.doc), 1);
    std::vector<std::string> warnings = log_lines(run.doc, "WARNING");
    ASSERT_EQ(warnings.size(), c.warnings.size()) << run.listing;
    if (const std::size_t hash = c.warnings[0].find('#'); hash != std::string::npos) {
      // Many points, their number as the optimizer's path makes it.
      const std::size_t end = warnings[0].find(' ', hash);
      ASSERT_NE(end, std::string::npos);
      EXPECT_GT(std::stoi(warnings[0].substr(hash, end - hash)), 10) << warnings[0];
      warnings[0].replace(hash, end - hash, "#");
      EXPECT_EQ(warnings[1].rfind("The fit did not converge: ", 0), 0u) << warnings[1];
      warnings[1].clear();
    }
    EXPECT_EQ(warnings, c.warnings) << run.listing;
    EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), std::vector<double>{1.0}) << run.listing;
  }
  // Under NOPROFILE the residual variance is a parameter the optimizer tries: values below the
  // tolerance are rejected trial points, said once in a note, and imply no exact fit.
  const auto run = run_step(dir_, "exact_blocks_noprofile",
                            "proc tovarin data=exact_blocks noprofile; class block; model y = x; random block; run;", dir_);
  const std::vector<std::string> notes = log_lines(run.doc, "NOTE");
  const std::string tried = "The optimizer tried values of the residual variance below the SINGRES= tolerance, which were "
                            "rejected (";
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.rfind(tried, 0) == 0; }), 1)
      << run.listing;
  for (const std::string& w : log_lines(run.doc, "WARNING")) EXPECT_EQ(w.find("SINGRES"), std::string::npos) << w;
}

// The batch variance of Dyestuff2 held as a 1 x 1 unstructured block (UN or CHOL) ends at 0 as
// the variance component does: the same fit as lme4's, pdG 0 as for TYPE=VC, and the note
// names the variance on its bound without a correlation, which a 1 x 1 block does not have.
TEST_F(BoundStep, UnstructuredBlockAtZeroIsNotPositiveDefinite) {
  const json ref = reference();
  const json& peer = ref["dyestuff2"];
  for (const char* type : {"un", "chol"}) {
    SCOPED_TRACE(type);
    const auto run = run_step(dir_, std::string("dyestuff2_") + type,
                              std::string("proc tovarin data=dyestuff2; class Batch; model Yield = / solution; "
                                          "random intercept / subject=Batch type=") + type + "; run;",
                              kData);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_NEAR(criterion(run.doc), peer["reml_criterion"].get<double>(), 1e-6);
    const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
    ASSERT_EQ(cov.size(), 2u);
    EXPECT_EQ(cov[0], 0.0);
    EXPECT_LT(relative(cov[1], peer["cov_parms"][1]), 1e-6);
    EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "pdG"), std::vector<double>{0.0}) << run.listing;
    const std::string name = std::string(type) == "un" ? "UN(1,1)" : "CHOL(1,1)";
    const std::vector<std::string> notes = log_lines(run.doc, "NOTE");
    const std::string on_floor = "The covariance parameter " + name +
                                 ", a variance, ended on its lower bound (the first diagonal of its block's Cholesky "
                                 "factor): the covariance block is singular there.";
    EXPECT_EQ(std::count(notes.begin(), notes.end(), on_floor), 1) << run.listing;
    for (const std::string& note : notes) EXPECT_EQ(note.find("correlation"), std::string::npos) << note;
  }
}

// Loblolly's heights of 14 seeds at six ages, with a mean per age: the REML optimum of the
// unstructured covariance over the ages is the sample covariance of the seeds' height profiles
// (divisor 13), positive definite, with the second age's conditional standard deviation 0.2144
// (a correlation of 0.965 with the first). The fit reaches it from its own start and from PARMS
// at it, with TYPE=UN (and CHOL) on the height and on the height plus 1000 x age (a response
// the fixed effects take up): its criterion within 1e-6 of gls's, every parameter counted in
// the information criteria, and no factor diagonal on a bound.
struct LoblollyOptimum {
  std::vector<double> covariance;  // the lower triangle by rows
  std::vector<double> factor;      // its Cholesky factor, likewise
};

LoblollyOptimum loblolly_optimum(const fs::path& csv) {
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  std::map<std::string, std::map<double, double>> heights;  // seed -> age -> height
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string seed, age, height;
    std::getline(row, seed, ',');
    std::getline(row, age, ',');
    std::getline(row, height, ',');
    heights[seed][std::stod(age)] = std::stod(height);
  }
  constexpr int t = 6;
  std::vector<double> mean(t, 0.0), s(t * t, 0.0);
  for (const auto& [seed, profile] : heights) {
    int i = 0;
    for (const auto& [age, h] : profile) mean[i++] += h / static_cast<double>(heights.size());
  }
  for (const auto& [seed, profile] : heights) {
    std::vector<double> d;
    int i = 0;
    for (const auto& [age, h] : profile) d.push_back(h - mean[i++]);
    for (int a = 0; a < t; ++a)
      for (int b = 0; b < t; ++b) s[a * t + b] += d[a] * d[b] / static_cast<double>(heights.size() - 1);
  }
  LoblollyOptimum out;
  std::vector<double> l(t * t, 0.0);
  for (int j = 0; j < t; ++j) {
    double d = s[j * t + j];
    for (int k = 0; k < j; ++k) d -= l[j * t + k] * l[j * t + k];
    l[j * t + j] = std::sqrt(d);
    for (int i = j + 1; i < t; ++i) {
      double v = s[i * t + j];
      for (int k = 0; k < j; ++k) v -= l[i * t + k] * l[j * t + k];
      l[i * t + j] = v / l[j * t + j];
    }
  }
  for (int i = 0; i < t; ++i)
    for (int j = 0; j <= i; ++j) {
      out.covariance.push_back(s[i * t + j]);
      out.factor.push_back(l[i * t + j]);
    }
  return out;
}

double fit_statistic(const json& doc, const std::string& label) {
  const json* fit = find_run_table(doc, "FitStatistics");
  if (fit == nullptr) return NAN;
  for (const json& row : (*fit)["rows"]) {
    if (cell_text(row[0]) == label) return cell_number(row[1]);
  }
  return NAN;
}

TEST_F(BoundStep, UnstructuredResidualReachesItsPositiveDefiniteOptimum) {
  const fs::path data = kSource / "tests/peers/data";
  const LoblollyOptimum optimum = loblolly_optimum(data / "loblolly.csv");
  ASSERT_EQ(optimum.covariance.size(), 21u);
  ASSERT_NEAR(optimum.factor[2], 0.2144, 1e-4);  // the diagonal the fit used to stop above
  std::ifstream peer_file(kSource / "tests/peers/expected/loblolly_un.json");
  const json peer = json::parse(peer_file, nullptr, false);
  ASSERT_TRUE(peer.contains("reml_criterion"));
  const double gls_criterion = peer["reml_criterion"].get<double>();
  const struct {
    const char* name;
    const char* response;
    const char* type;
    bool from_parms;
  } cases[] = {
      {"un", "height", "un", false},        {"chol", "height", "chol", false},
      {"un_shift", "height_age", "un", false}, {"un_parms", "height", "un", true},
      {"un_shift_parms", "height_age", "un", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream program;
    program.precision(17);
    program << "proc tovarin data=loblolly; class Seed age; model " << c.response << " = age / solution; "
            << "repeated age / subject=Seed type=" << c.type << ";";
    if (c.from_parms) {
      program << " parms";
      for (double v : optimum.covariance) program << " (" << v << ")";
      program << ";";
    }
    program << " run;";
    const auto run = run_step(dir_, std::string("loblolly_") + c.name, program.str(), data);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_EQ(runner_step::step_status(run.doc), 0);
    EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "Status"), std::vector<double>{0.0}) << run.listing;
    const double minus2 = criterion(run.doc);
    EXPECT_LT(relative(minus2, gls_criterion), 1e-6) << minus2;
    // Each of the 21 parameters is counted: none ended on a bound.
    EXPECT_NEAR(fit_statistic(run.doc, "AIC  (Smaller is Better)") - minus2, 42.0, 1e-9);
    const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
    const std::vector<double>& expected = std::string(c.type) == "chol" ? optimum.factor : optimum.covariance;
    ASSERT_EQ(cov.size(), expected.size());
    for (std::size_t i = 0; i < cov.size(); ++i) EXPECT_LT(relative(cov[i], expected[i]), 1e-6) << i;
    for (const std::string& note : log_lines(run.doc, "NOTE")) {
      EXPECT_EQ(note.find("on its lower bound"), std::string::npos) << note;
      EXPECT_EQ(note.find("outside its bounds"), std::string::npos) << note;
    }
  }
}

// A block of an intercept and a slope with one common variance, whose optimum is singular
// (boundary_reference.R: the dense criterion over both edges finds the edge, lme4 fits it).
// Orthodont's optimum has CS's Variance at 0 (a correlation of 1), each ChickWeight diet's has
// CS = -Variance/2 (a correlation of -1), an edge that no box bound holds. TYPE=CS ends there
// converged, as TYPE=UC ends on its correlation's bound: status 0, the criterion and the
// estimates of the peer, a note naming the parameter on the edge, and pdG 0. TYPE=CSH, the same
// as UN for two columns, ends with its correlation on its floor on diets 2 and 3 (lme4's
// correlation -1 there, bounds_reference.json) with pdG 0, and inside on diets 1 and 4. The
// bounds keep correlations within 1e-6 of -1 and 1: the criterion stays within 5e-8 of its size
// above the peer's, the estimates within 1e-5 (relative to the block's largest).
TEST_F(BoundStep, BlocksWithACommonVarianceEndOnTheEdgeWhereTheyAreSingular) {
  std::ifstream edge_file(kData / "boundary_reference.json");
  const json edges = json::parse(edge_file, nullptr, false);
  ASSERT_TRUE(edges.contains("cases"));
  const json ref = reference();
  const std::string cs_on_edge =
      "The covariance parameter CS ended on its lower bound, -0.4999997 times Variance, where the correlation within "
      "its block is -0.999999: the covariance block is singular there.";
  struct Expected {
    double criterion;
    std::vector<double> cov;
    bool singular;
  };
  const auto cs_family = [&](const char* name, const char* values) {
    std::vector<Expected> out;
    for (const json& c : edges["cases"]) {
      if (c["case"] != name) continue;
      out.push_back({c["reml_criterion"].get<double>(), c[values].get<std::vector<double>>(), true});
    }
    return out;
  };
  std::vector<Expected> csh;
  for (const json& diet : ref["chickweight"]) {
    const std::vector<double> un = diet["cov_parms"].get<std::vector<double>>();
    const bool singular = std::fabs(diet["theta"][2].get<double>()) < 1e-6;
    csh.push_back({diet["reml_criterion"].get<double>(), {un[0], un[2], un[1] / std::sqrt(un[0] * un[2]), un[3]}, singular});
  }
  const fs::path orthodont = kSource / "tests/peers/data";
  const std::string chicks = "proc tovarin data=chickweight; by Diet; class Chick; model weight = Time; random int Time / subject=Chick type=";
  const std::string subjects = "proc tovarin data=orthodont; class Subject; model distance = age; random intercept age / subject=Subject type=";
  const struct {
    const char* name;
    std::string program;
    fs::path data;
    std::vector<Expected> expected;
    std::string note;
    int notes;
  } cases[] = {
      {"orthodont_cs", subjects + "cs; run;", orthodont, cs_family("orthodont", "cs"),
       "The covariance parameter Variance ended on its lower bound.", 1},
      {"orthodont_uc", subjects + "uc; run;", orthodont, cs_family("orthodont", "uc"),
       "The covariance parameter UC ended on its upper bound.", 1},
      {"chickweight_cs", chicks + "cs; run;", kData, cs_family("chickweight", "cs"), cs_on_edge, 4},
      {"chickweight_uc", chicks + "uc; run;", kData, cs_family("chickweight", "uc"),
       "The covariance parameter UC ended on its lower bound.", 4},
      {"chickweight_csh", chicks + "csh; run;", kData, csh, "The covariance parameter CSH ended on its lower bound.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, c.name, c.program, c.data);
    ASSERT_EQ(run.exit_status, 0) << run.listing;
    EXPECT_EQ(runner_step::step_status(run.doc), 0);
    EXPECT_TRUE(log_lines(run.doc, "WARNING").empty()) << run.listing;
    ASSERT_EQ(run.doc["steps"][0]["groups"].size(), c.expected.size());
    for (std::size_t g = 0; g < c.expected.size(); ++g) {
      SCOPED_TRACE("group " + std::to_string(g + 1));
      const Expected& e = c.expected[g];
      const json doc = group_document(run.doc, g);
      EXPECT_EQ(column_numbers(doc, "ConvergenceStatus", "Status"), std::vector<double>{0.0});
      EXPECT_EQ(column_numbers(doc, "ConvergenceStatus", "pdG"), std::vector<double>{e.singular ? 0.0 : 1.0});
      const double minus2 = criterion(doc);
      EXPECT_GE(minus2, e.criterion - 1e-9 * e.criterion);
      EXPECT_LE(minus2, e.criterion + 5e-8 * e.criterion);
      const std::vector<double> cov = column_numbers(doc, "CovParms", "Estimate");
      ASSERT_EQ(cov.size(), e.cov.size());
      double largest = 0.0;
      for (std::size_t i = 0; i + 1 < e.cov.size(); ++i) largest = std::max(largest, std::fabs(e.cov[i]));
      for (std::size_t i = 0; i < cov.size(); ++i) {
        EXPECT_LE(std::fabs(cov[i] - e.cov[i]), 1e-5 * std::max(std::fabs(e.cov[i]), largest)) << i << " " << cov[i];
      }
    }
    const std::vector<std::string> notes = log_lines(run.doc, "NOTE");
    EXPECT_EQ(std::count(notes.begin(), notes.end(), c.note), c.notes) << run.listing;
  }
}

}  // namespace

namespace {

// Orthodont's CS model, whose optimum has Variance on its floor (boundary_reference.json),
// under every technique and with bounds that leave the covariance without its link to the
// Variance. A run that reports convergence (status 0) reaches the peer's -2 Res Log Likelihood
// within 5e-8 of its size; one that cannot says that the fit did not converge, with a non-zero
// status. Near the singular block the gradient is noisy and the objective concave along the
// edge CS = -Variance/2: NEWRAP's steps there ran to the end of the box and called the failed
// step rounding (458.8), NMSIMP's end was taken for rounding (445.8), a LOWERB= value on CS
// left QUANEW stopped where that bound meets the edge (452.1), and NMSIMP under NOPROFILE
// stopped 0.011 above the optimum; each reported convergence. NEWRAP and NRRIDG crept along
// the edge by the steps their ridge allowed (the Hessian is indefinite there) and stopped at
// MAXITER= 50 iterations, still on the edge (NEWRAP 6.2 above the optimum); with more, NRRIDG
// ended beside Variance's floor, lower than it only by the objective's noise there. The
// techniques that reach the
// optimum must go on doing so, with Variance on its floor and its note (CONGRA left it at
// 1.5e-9, five times its floor, with no note and a count of three parameters in AIC; DBLDOG
// under NOPROFILE a third above its floor).
TEST_F(BoundStep, EveryTechniqueOnTheCsEdgeReachesTheOptimumOrSaysItDidNot) {
  const double optimum = runner_step::case_value(kData / "boundary_reference.json", "orthodont", "reml_criterion");
  ASSERT_TRUE(std::isfinite(optimum)) << "boundary_reference.json has no orthodont case";
  const std::string model =
      "proc tovarin data=orthodont%s; class Subject; model distance = age; random intercept age / subject=Subject "
      "type=cs; %s run;";
  const auto program = [&](const std::string& proc, const std::string& statements) {
    char text[400];
    std::snprintf(text, sizeof text, model.c_str(), proc.c_str(), statements.c_str());
    return std::string(text);
  };
  const struct {
    const char* name;
    std::string program;
    bool converges;  // reaches the optimum
  } cases[] = {
      {"default", program("", ""), true},
      {"quanew", program("", "nloptions technique=quanew;"), true},
      {"trureg", program("", "nloptions technique=trureg;"), true},
      {"dbldog", program("", "nloptions technique=dbldog;"), true},
      {"congra", program("", "nloptions technique=congra;"), true},
      {"nmsimp", program("", "nloptions technique=nmsimp;"), true},
      {"newrap", program("", "nloptions technique=newrap;"), true},
      {"nrridg", program("", "nloptions technique=nrridg;"), true},
      {"lowerb_cs", program("", "parms / lowerb=.,-0.1,.;"), false},
      {"lowerb_cs_wider", program("", "parms / lowerb=.,-0.2,.;"), false},
      {"upperb_cs", program("", "parms / upperb=.,10,.;"), false},
      {"nobound", program("", "parms / nobound;"), false},
      {"lowerb_variance_nmsimp", program("", "parms / lowerb=0,.,.; nloptions technique=nmsimp;"), false},
      {"noprofile_nmsimp", program(" noprofile", "nloptions technique=nmsimp;"), true},
      {"noprofile_dbldog", program(" noprofile", "nloptions technique=dbldog;"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_step(dir_, c.name, c.program, kSource / "tests/peers/data");
    if (reaches_optimum_or_says_not(run, optimum, c.converges)) {
      EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "pdG"), std::vector<double>{0.0});
      const std::vector<std::string> notes = log_lines(run.doc, "NOTE");
      EXPECT_EQ(std::count(notes.begin(), notes.end(), "The covariance parameter Variance ended on its lower bound."), 1)
          << run.listing;
    } else {
      EXPECT_NE(runner_step::step_status(run.doc), 0);
    }
  }
}

}  // namespace

namespace {

// Sleepstudy's CS block has its optimum inside, away from the edges (inside_cs_reference.R, a
// dense optimum of the restricted likelihood). A Newton technique whose Hessian is indefinite on
// the way takes longer steps along the negative curvature; NEWRAP's used to reach Variance's floor
// in one step and stop there on the singular block, not converged, and NRRIDG's noisy gradient
// held Variance on that floor where a step inward lowers the objective, reported converged 0.36
// above the optimum. A run that reports convergence reaches the optimum; one that cannot says so.
TEST_F(BoundStep, NewtonTechniquesOnAnInsideCsOptimumReachItOrSayTheyDidNot) {
  const fs::path reference = kData / "inside_cs_reference.json";
  const double optimum = runner_step::case_value(reference, "sleepstudy", "reml_criterion");
  ASSERT_TRUE(std::isfinite(optimum)) << "inside_cs_reference.json has no sleepstudy case";
  std::ifstream in(reference);
  const json doc = json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.contains("cases"));
  const std::vector<double> expected = doc["cases"][0]["cs"].get<std::vector<double>>();
  const std::string model = "proc tovarin data=sleepstudy; class Subject; model Reaction = Days; "
                            "random int Days / subject=Subject type=cs; nloptions technique=";
  const struct {
    const char* technique;
    bool converges;  // reaches the optimum
  } cases[] = {{"quanew", true}, {"newrap", true}, {"nrridg", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.technique);
    const auto run = run_step(dir_, std::string("inside_") + c.technique, model + c.technique + "; run;",
                              kSource / "tests/peers/data");
    if (reaches_optimum_or_says_not(run, optimum, c.converges)) {
      const std::vector<double> cov = column_numbers(run.doc, "CovParms", "Estimate");
      ASSERT_EQ(cov.size(), expected.size());
      for (std::size_t i = 0; i < cov.size(); ++i) EXPECT_LT(relative(cov[i], expected[i]), 1e-5) << i;
      EXPECT_EQ(column_numbers(run.doc, "ConvergenceStatus", "pdG"), std::vector<double>{1.0});
    }
  }
}

}  // namespace

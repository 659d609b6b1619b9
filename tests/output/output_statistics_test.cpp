// The OUTPUT data set's statistics of whole steps against R (reference/output_*.json, from
// make_references.R): Pred against lme4's fitted values and PredPA against its population
// prediction; standard errors, limits, residuals, studentized and Pearson residuals and the
// variances against the dense mixed-model equations at the peer's covariances. Random
// intercept and slope (sleepstudy), a split plot with aliased columns and character CLASS
// variables (oats), and REPEATED AR(1), UN and VC with GROUP= (nlme gls), whose conditional
// statistics equal the population-averaged ones.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "runner_support.h"

namespace {

using namespace output_test;

struct OutputCase {
  const char* name;       // reference/output_<name>.json
  const char* data;       // data file (path from the repository root)
  const char* member;
  const char* statements;
  double tolerance;       // relative to each variable's scale: lme4's covariances agree with ours to
                          // about 1e-7 here, nlme's to about 1e-5 (measured 5e-8 and 1.1e-5)
};

const OutputCase kCases[] = {
    {"sleepstudy_un", "examples/data/sleepstudy.csv", "sleepstudy",
     "class Subject;\n  model Reaction = Days;\n  random intercept Days / subject=Subject type=un;", 1e-6},
    {"oats_splitplot", "examples/data/oats.csv", "oats",
     "class Block Variety nitro;\n  model yield = Variety nitro Variety*nitro;\n  random Block Block*Variety;", 1e-6},
    {"bodyweight_ar1", "tests/peers/data/bodyweight.csv", "bodyweight",
     "class Rat Diet Visit;\n  model weight = Time Diet Time*Diet;\n  repeated Visit / subject=Rat type=ar(1);", 5e-5},
    {"repeated_un", "tests/peers/data/repeated.csv", "repeated",
     "class id trt time;\n  model y = trt time trt*time;\n  repeated time / subject=id type=un;", 5e-5},
    {"repeated_vc_group", "tests/peers/data/repeated.csv", "repeated",
     "class id trt time;\n  model y = trt time trt*time;\n  repeated time / subject=id group=trt type=vc;", 5e-5},
};

// Compares one variable of the data set with the reference values; returns the worst
// difference relative to the variable's scale (its largest magnitude, at least 1). A failure
// names the variable and the first row beyond `tolerance`.
double compare_variable(const DataSet& out, const std::string& variable, const json& expected, double tolerance,
                        const std::string& where) {
  double worst = 0;
  EXPECT_EQ(static_cast<std::int64_t>(expected.size()), out.rows()) << where << " " << variable;
  if (!out.has(variable)) {
    ADD_FAILURE() << where << ": no variable " << variable;
    return INFINITY;
  }
  double scale = 1;
  for (const json& v : expected) scale = std::max(scale, std::fabs(v.get<double>()));
  bool reported = false;
  for (std::int64_t i = 0; i < out.rows() && i < static_cast<std::int64_t>(expected.size()); ++i) {
    const double got = out.number(variable, i);
    const double want = expected[static_cast<std::size_t>(i)].get<double>();
    const double difference = std::fabs(got - want) / scale;
    if (!(difference <= worst)) worst = std::isnan(difference) ? INFINITY : difference;
    if (!reported && !(difference <= tolerance)) {
      ADD_FAILURE() << where << ": " << variable << " row " << i + 1 << " is " << got << ", R gives " << want;
      reported = true;
    }
  }
  return worst;
}

class OutputStatistics : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputStatistics, MatchR) {
  const OutputCase& c = GetParam();
  Library library;
  library.add(c.data, c.member);
  const RunResult run = library.run(std::string("proc tovarin data=") + c.member + ";\n  " + c.statements +
                                    "\n  output out=pred / allstats;\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const json reference = read_reference(std::string("output_") + c.name + ".json");
  const DataSet out = library.read("pred");
  double worst = 0;
  for (const auto& [name, values] : reference["statistics"].items()) {
    worst = std::max(worst, compare_variable(out, name, values, c.tolerance, c.name));
    // Without random effects the conditional statistic is the population-averaged one.
    if (!reference["statistics"].contains("Pred")) {
      const std::string conditional = name.substr(0, name.size() - 2);
      compare_variable(out, conditional, values, c.tolerance, c.name);
    }
  }
  const json& fitted = reference["fitted"];
  compare_variable(out, reference["statistics"].contains("Pred") ? "Pred" : "PredPA", fitted, c.tolerance, c.name);
  if (reference.contains("predict_population")) {
    compare_variable(out, "PredPA", reference["predict_population"], c.tolerance, c.name);
  }
  std::printf("%s: worst relative difference %.2g over %zu statistics\n", c.name, worst, reference["statistics"].size());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputStatistics, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fit that stops without converging has said so in a WARNING; its rows still carry every
// statistic, those of the last point it reached. Its printed covariance parameters, held there
// by PARMS with NOITER (and NOPROFILE), give a fit that converges trivially: its rows must be
// the same. EM-REML's pass limit once left the rows one update behind the printed estimates.
TEST(OutputStatistics, AFitThatDidNotConvergeWritesTheRowsOfItsLastPoint) {
  struct Case {
    const char* name;
    const char* procedure;  // the PROC statement's options
    const char* model;
    const char* nloptions;
  };
  const Case cases[] = {
      {"simplex_iteration_limit", "", "random intercept Days / subject=Subject type=un;\n",
       "  nloptions tech=nmsimp maxiter=1;\n"},
      {"em_pass_limit", " method=emreml(maxiter=1)", "random intercept / subject=Subject;\n", ""},
  };
  Library library;
  library.add("examples/data/sleepstudy.csv", "sleepstudy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string("  class Subject;\n  model Reaction = Days;\n  ") + c.model;
    const RunResult failed = library.run(std::string("proc tovarin data=sleepstudy") + c.procedure + ";\n" + body +
                                         c.nloptions + "  output out=last / allstats;\nrun;\n");
    EXPECT_EQ(failed.step_status(), 1) << failed.log;
    EXPECT_NE(failed.log.find("did not converge"), std::string::npos) << failed.log;
    const json* cov = nullptr;
    for (const json* t : find_tables(failed.document, "CovParms")) cov = t;
    ASSERT_NE(cov, nullptr) << failed.log;
    const int estimate = column_index(*cov, "Estimate");
    std::ostringstream parms;
    parms.precision(17);
    parms << "  parms";
    for (const json& row : (*cov)["rows"]) parms << " (" << row[estimate].get<double>() << ")";
    parms << " / noiter;\n";
    // NOPROFILE: the residual variance is held at its printed value too, not estimated again.
    const RunResult held = library.run("proc tovarin data=sleepstudy noprofile;\n" + body + parms.str() +
                                       "  output out=held / allstats;\nrun;\n");
    ASSERT_EQ(held.step_status(), 0) << held.log;

    const DataSet last = library.read("last");
    const DataSet expected = library.read("held");
    ASSERT_EQ(last.variables(), expected.variables());
    std::size_t compared = 0;
    for (std::size_t k = 0; k < expected.variables(); ++k) {
      const std::string variable = expected.name(k);
      if (variable == "Subject" || variable == "Days" || variable == "Reaction") continue;
      json values = json::array();
      for (std::int64_t i = 0; i < expected.rows(); ++i) values.push_back(expected.number(variable, i));
      // The parameters went through 17 significant digits: the rows agree to far below 1e-9.
      compare_variable(last, variable, values, 1e-9, c.name);
      ++compared;
    }
    EXPECT_GE(compared, 16U);
    for (std::int64_t i = 0; i < last.rows(); ++i) ASSERT_FALSE(std::isnan(last.number("Pred", i))) << "row " << i + 1;
  }
}

// A model without any effect (NOINT, no RANDOM statement) predicts 0 for every observation:
// its residuals are the responses and its variance lm's residual variance, sum(y^2) / n
// (reference/output_no_effects.json, from make_closed_form_references.R). A prediction known
// exactly has no standard error and no limits.
TEST(OutputStatistics, AModelWithoutEffectsPredictsZero) {
  Library library;
  library.add("tests/peers/data/sleepstudy.csv", "sleepstudy");
  const RunResult run = library.run(
      "proc tovarin data=sleepstudy;\n  model Reaction = / noint;\n  output out=o pred resid var pearson;\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const json reference = read_reference("output_no_effects.json");
  const double sigma2 = reference["sigma2"].get<double>();
  const DataSet out = library.read("o");
  ASSERT_EQ(out.rows(), 180);
  json zeros = json::array(), variances = json::array(), pearson = json::array();
  for (const json& r : reference["residuals"]) {
    zeros.push_back(0.0);
    variances.push_back(sigma2);
    pearson.push_back(r.get<double>() / std::sqrt(sigma2));
  }
  compare_variable(out, "Pred", zeros, 1e-12, "no effects");
  compare_variable(out, "Resid", reference["residuals"], 1e-12, "no effects");
  compare_variable(out, "Variance", variances, 1e-9, "no effects");
  compare_variable(out, "Pearson", pearson, 1e-9, "no effects");
}

// The comparison fails on a reference with one value moved by 1e-3.
TEST(OutputStatisticsChecker, CatchesAWrongValue) {
  Library library;
  library.add("examples/data/sleepstudy.csv", "sleepstudy");
  const RunResult run = library.run(
      "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n"
      "  random intercept Days / subject=Subject type=un;\n  output out=pred student(noblup)=s;\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  json values = read_reference("output_sleepstudy_un.json")["statistics"]["StudentPA"];
  values[17] = values[17].get<double>() + 1e-3;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    compare_variable(library.read("pred"), "s", values, 1e-6, "doctored");
  }
  EXPECT_EQ(failures.size(), 1);
}

}  // namespace

// Whole steps with EFFECT statements through the built runner against lme4 fits of the same
// models on design columns built by hand (fits_reference.R, references/fits.json): MULTIMEMBER
// in MODEL (criterion, covariance parameters, estimates, LS-means and their differences) and in
// RANDOM (criterion and covariance parameters), SPLINE and POLYNOMIAL in MODEL (covariance
// parameters; the criterion of a reparameterized X differs by the log-determinant of X'V-X),
// COLLECTION and LAG in MODEL (with LS-means), every kind in RANDOM, a POLYNOMIAL whose statement
// leaves reserved records empty, and an ESTIMATE completed over a MULTIMEMBER effect with and
// without a TEST statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using runner_step::column_numbers;

const fs::path kSource = QOR_SOURCE_DIR;

nlohmann::json read_reference() {
  std::ifstream in(kSource / "tests/effects/references/fits.json");
  EXPECT_TRUE(in.good()) << "references/fits.json is missing";
  return nlohmann::json::parse(in, nullptr, false);
}

// Every number within a relative tolerance of the expected one; a readable difference list.
std::string compare(const std::vector<double>& got, const nlohmann::json& expected, double tolerance) {
  std::string out;
  if (!expected.is_array() || got.size() != expected.size())
    return "count " + std::to_string(got.size()) + " against " + std::to_string(expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double e = expected[i].get<double>();
    if (!(std::fabs(got[i] - e) <= tolerance * std::max(1.0, std::fabs(e))))
      out += " [" + std::to_string(i) + "] " + std::to_string(got[i]) + " vs " + std::to_string(e);
  }
  return out;
}

// The texts of one column of the first table of that name, in row order.
std::vector<std::string> column_texts(const nlohmann::json& doc, const std::string& table, const std::string& column) {
  std::vector<std::string> out;
  const nlohmann::json* t = find_run_table(doc, table);
  if (t == nullptr) return out;
  std::size_t c = 0;
  for (; c < (*t)["columns"].size(); ++c)
    if ((*t)["columns"][c].value("name", "") == column) break;
  if (c == (*t)["columns"].size()) return out;
  for (const nlohmann::json& row : (*t)["rows"]) out.push_back(cell_text(row[c]));
  return out;
}

double criterion(const nlohmann::json& doc) {
  const std::vector<double> values = column_numbers(doc, "FitStatistics", "Value");
  return values.empty() ? NAN : values[0];
}

class ConstructedFits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor_constructed_fits_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    reference_ = read_reference();
    ASSERT_TRUE(reference_.is_object());
  }
  void TearDown() override { fs::remove_all(dir_); }
  runner_step::StepRun run(const std::string& name, const std::string& program, const fs::path& data) {
    return runner_step::run_step(dir_, name, program, data);
  }
  fs::path dir_;
  nlohmann::json reference_;
};

// Relative tolerances near the agreement measured with lme4 on the hand-built columns, with a
// margin for other BLAS kernels: covariance parameters 8.7e-7 at worst (LAG in RANDOM), estimates
// and LS-means 5.1e-9 (LAG), the criterion 7.2e-15 (COLLECTION).
constexpr double kParms = 2e-6;
constexpr double kCriterion = 1e-11;
constexpr double kEstimates = 1e-7;

TEST_F(ConstructedFits, MultimemberInModelWithLsmeans) {
  const auto r = run("mm_fixed", R"(proc tovarin data=teams;
  class g a1 a2;
  effect team = mm(a1 a2);
  model y = team x / solution;
  random intercept / subject=g;
  lsmeans team / diff;
run;
)", kSource / "tests/effects/data");
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  const nlohmann::json& e = reference_["multimember_fixed"];
  EXPECT_NEAR(criterion(r.doc), e["m2rll"].get<double>(), kCriterion * std::fabs(e["m2rll"].get<double>()));
  EXPECT_EQ(compare(column_numbers(r.doc, "CovParms", "Estimate"), e["covparms"], kParms), "");
  EXPECT_EQ(compare(column_numbers(r.doc, "ParameterEstimates", "Estimate"), e["estimates"], kEstimates), "");
  EXPECT_EQ(compare(column_numbers(r.doc, "LSMeans", "Estimate"), e["lsmeans"], kEstimates), "");
  EXPECT_EQ(compare(column_numbers(r.doc, "LSMeans", "StdErr"), e["lsmeans_se"], kEstimates), "");
  EXPECT_EQ(compare(column_numbers(r.doc, "Diffs", "Estimate"), e["diffs"], kEstimates), "");
  EXPECT_EQ(compare(column_numbers(r.doc, "Diffs", "StdErr"), e["diffs_se"], kEstimates), "");
  // The levels of the piece label the rows: the solution's team rows, every LS-mean, both
  // levels of every difference.
  using Texts = std::vector<std::string>;
  EXPECT_EQ(column_texts(r.doc, "ParameterEstimates", "team"), (Texts{"", "A", "B", "C", "D", ""}));
  EXPECT_EQ(column_texts(r.doc, "LSMeans", "team"), (Texts{"A", "B", "C", "D"}));
  EXPECT_EQ(column_texts(r.doc, "Diffs", "team"), (Texts{"A", "A", "A", "B", "B", "C"}));
  EXPECT_EQ(column_texts(r.doc, "Diffs", "_team"), (Texts{"B", "C", "D", "C", "D", "D"}));
  // The comparison sees a wrong value: the LS-means all at the first one.
  const std::vector<double> flat(4, e["lsmeans"][0].get<double>());
  EXPECT_NE(compare(flat, e["lsmeans"], kEstimates), "");
}

TEST_F(ConstructedFits, MultimemberInRandom) {
  const auto r = run("mm_random", R"(proc tovarin data=teams;
  class g a1 a2;
  effect team = mm(a1 a2);
  model y = x;
  random team;
  random intercept / subject=g;
run;
)", kSource / "tests/effects/data");
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  const nlohmann::json& e = reference_["multimember_random"];
  EXPECT_NEAR(criterion(r.doc), e["m2rll"].get<double>(), kCriterion * std::fabs(e["m2rll"].get<double>()));
  EXPECT_EQ(compare(column_numbers(r.doc, "CovParms", "Estimate"), e["covparms"], kParms), "");
}

TEST_F(ConstructedFits, RandomSolutionAndAnomRowsShowThePieceLevels) {
  const auto r = run("mm_labels", R"(proc tovarin data=teams;
  class g a1 a2;
  effect team = mm(a1 a2);
  model y = team x;
  random intercept / subject=g;
  lsmeans team / diff=anom;
run;
proc tovarin data=teams;
  class g a1 a2;
  effect team = mm(a1 a2);
  model y = x;
  random team / solution;
run;
)", kSource / "tests/effects/data");
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  using Texts = std::vector<std::string>;
  EXPECT_EQ(column_texts(r.doc, "Diffs", "team"), (Texts{"A", "B", "C", "D"}));
  EXPECT_EQ(column_texts(r.doc, "Diffs", "_team"), (Texts{"Avg", "Avg", "Avg", "Avg"}));
  ASSERT_TRUE(r.doc.contains("steps") && r.doc["steps"].size() == 2);
  nlohmann::json second;
  second["steps"] = nlohmann::json::array({r.doc["steps"][1]});
  EXPECT_EQ(column_texts(second, "SolutionR", "team"), (Texts{"A", "B", "C", "D"}));
}

// The numbers a reference holds among criterion, covariance parameters, estimates, LS-means
// and differences, against the run's tables; the row counts of LS-means and Diffs included.
void expect_fit(const nlohmann::json& doc, const nlohmann::json& e, const std::string& name) {
  SCOPED_TRACE(name);
  const double m2rll = e["m2rll"].get<double>();
  EXPECT_NEAR(criterion(doc), m2rll, kCriterion * std::fabs(m2rll));
  EXPECT_EQ(compare(column_numbers(doc, "CovParms", "Estimate"), e["covparms"], kParms), "");
  const struct {
    const char* key;
    const char* table;
    const char* column;
  } parts[] = {{"estimates", "ParameterEstimates", "Estimate"}, {"lsmeans", "LSMeans", "Estimate"},
               {"lsmeans_se", "LSMeans", "StdErr"},          {"diffs", "Diffs", "Estimate"},
               {"diffs_se", "Diffs", "StdErr"}};
  for (const auto& part : parts) {
    if (e.contains(part.key)) {
      EXPECT_EQ(compare(column_numbers(doc, part.table, part.column), e[part.key], kEstimates), "") << part.key;
    }
  }
  if (e.contains("used")) {
    const std::vector<double> n = column_numbers(doc, "NObs", "N");
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1], e["used"].get<double>());
  }
}

TEST_F(ConstructedFits, CollectionInModel) {
  const auto r = run("collection_fixed", R"(proc tovarin data=teams;
  class g a1 a2;
  effect c = collection(x a1 a2);
  model y = c / solution;
  random intercept / subject=g;
run;
)", kSource / "tests/effects/data");
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  expect_fit(r.doc, reference_["collection_fixed"], "collection_fixed");
  using Texts = std::vector<std::string>;
  EXPECT_EQ(column_texts(r.doc, "ParameterEstimates", "c"),
            (Texts{"", "x", "a1:A", "a1:B", "a1:C", "a1:D", "a2:A", "a2:B", "a2:C", "a2:D"}));
}

// LS-means of a COLLECTION of two CLASS variables: a level of one member averages over the
// levels of the other.
TEST_F(ConstructedFits, CollectionLsmeans) {
  const auto r = run("collection_lsmeans", R"(proc tovarin data=teams;
  class g a1 a2;
  effect c = collection(a1 a2);
  model y = c x;
  random intercept / subject=g;
  lsmeans c / diff;
run;
)", kSource / "tests/effects/data");
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  const nlohmann::json& e = reference_["collection_two"];
  expect_fit(r.doc, e, "collection_two");
  using Texts = std::vector<std::string>;
  const Texts levels{"a1:A", "a1:B", "a1:C", "a1:D", "a2:A", "a2:B", "a2:C", "a2:D"};
  EXPECT_EQ(column_texts(r.doc, "LSMeans", "c"), levels);
  const Texts first = column_texts(r.doc, "Diffs", "c"), second = column_texts(r.doc, "Diffs", "_c");
  ASSERT_EQ(first.size(), 28u);
  EXPECT_EQ(first[0] + " " + second[0], "a1:A a1:B");
  EXPECT_EQ(first[27] + " " + second[27], "a2:C a2:D");
  // The comparison sees a wrong value: the LS-means of one member in place of the other's.
  std::vector<double> swapped(e["lsmeans"].begin(), e["lsmeans"].end());
  std::rotate(swapped.begin(), swapped.begin() + 4, swapped.end());
  EXPECT_NE(compare(swapped, e["lsmeans"], kEstimates), "");
}

// LAG of a1 one period back within g: the first period of every group has zero columns, and
// the period after group 3's missing one is not used.
TEST_F(ConstructedFits, LagInModelWithLsmeans) {
  const auto r = run("lag_fixed", R"(proc tovarin data=panel;
  class g t a1;
  effect l = lag(a1 / nlag=1 within=g period=t);
  model y = l x / solution;
  random intercept / subject=g;
  lsmeans l / diff;
run;
)", kSource / "tests/effects/data");
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  expect_fit(r.doc, reference_["lag_fixed"], "lag_fixed");
  using Texts = std::vector<std::string>;
  EXPECT_EQ(column_texts(r.doc, "ParameterEstimates", "l"), (Texts{"", "A", "B", "C", "D", ""}));
  EXPECT_EQ(column_texts(r.doc, "LSMeans", "l"), (Texts{"A", "B", "C", "D"}));
  EXPECT_EQ(column_texts(r.doc, "Diffs", "_l"), (Texts{"B", "C", "D", "C", "D", "D"}));
}

// Every kind in RANDOM: one variance for all the columns of the effect (per subject when the
// statement has SUBJECT=).
TEST_F(ConstructedFits, EveryKindInRandom) {
  struct Case {
    const char* name;
    const char* data;
    fs::path folder;
    const char* statements;
  };
  const fs::path effects = kSource / "tests/effects/data", examples = kSource / "examples/data";
  const Case cases[] = {
      {"collection_random", "teams", effects,
       "class g a1 a2;\n  effect c = collection(a1 a2);\n  model y = x;\n  random c;\n  random intercept / subject=g;"},
      {"lag_random", "panel", effects,
       "class g t a1;\n  effect l = lag(a1 / nlag=1 within=g period=t);\n  model z = x;\n  random l;\n"
       "  random intercept / subject=g;"},
      {"spline_random", "sleepstudy", examples,
       "class Subject;\n  effect s = spline(Days / degree=1 knotmethod=equal(1));\n  model Reaction = Days;\n"
       "  random s / subject=Subject;"},
      {"polynomial_random", "sleepstudy", examples,
       "class Subject;\n  effect p = poly(Days / degree=2 noseparate);\n  model Reaction = Days;\n"
       "  random intercept / subject=Subject;\n  random p / subject=Subject;"},
  };
  for (const Case& c : cases) {
    const auto r = run(c.name, std::string("proc tovarin data=") + c.data + ";\n  " + c.statements + "\nrun;\n", c.folder);
    ASSERT_EQ(r.exit_status, 0) << c.name << "\n" << r.listing;
    expect_fit(r.doc, reference_[c.name], c.name);
  }
}

// A POLYNOMIAL with MDEGREE=1 makes fewer terms than its statement reserves records for: the
// empty records are passed over by the set-up, the labels and the tables, and the fit is that
// of x, t and x*t.
TEST_F(ConstructedFits, PolynomialWithEmptyReservedRecords) {
  const auto r = run("poly_mdegree", R"(proc tovarin data=panel mmeq;
  class g;
  effect p = poly(x t / degree=2 mdegree=1);
  model y = p / solution;
  random intercept / subject=g;
run;
)", kSource / "tests/effects/data");
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  expect_fit(r.doc, reference_["polynomial_mdegree"], "polynomial_mdegree");
  EXPECT_EQ(column_texts(r.doc, "ParameterEstimates", "Effect"), (std::vector<std::string>{"Intercept", "x", "t", "x*t"}));
  EXPECT_EQ(column_numbers(r.doc, "MMEq", "Row").size(), 14u);  // 4 fixed columns, 10 subjects
}

// The relations between effects that ESTIMATE rows are completed with do not depend on a TEST
// statement of another effect: the intercept of ESTIMATE is spread over the columns of a
// standardized MULTIMEMBER effect (whose rows sum to 1) with and without it.
TEST_F(ConstructedFits, EstimateDoesNotDependOnATestStatement) {
  const nlohmann::json& e = reference_["stdize_estimate"];
  for (const char* test : {"", "  test x;\n"}) {
    SCOPED_TRACE(std::string("with '") + test + "'");
    const auto r = run("stdize_estimate", std::string(R"(proc tovarin data=teams;
  class g a1 a2;
  effect team = mm(a1 a2 / stdize);
  model y = team x;
  random intercept / subject=g;
  estimate 'i' intercept 1;
)") + test + "run;\n", kSource / "tests/effects/data");
    ASSERT_EQ(r.exit_status, 0) << r.listing;
    const nlohmann::json expected = {e["estimate"], e["stderr"]};
    const std::vector<double> got = {column_numbers(r.doc, "Estimates", "Estimate").at(0),
                                     column_numbers(r.doc, "Estimates", "StdErr").at(0)};
    EXPECT_EQ(compare(got, expected, kEstimates), "");
  }
}

TEST_F(ConstructedFits, SplineAndPolynomialInModel) {
  struct Case {
    const char* name;
    const char* effect;
    const char* reference;
  };
  const Case cases[] = {
      {"spline", "effect s = spline(Days / knotmethod=equal(2));", "spline_fixed"},
      {"polynomial", "effect s = polynomial(Days / degree=2);", "polynomial_fixed"},
  };
  for (const Case& c : cases) {
    const auto r = run(c.name, std::string("proc tovarin data=sleepstudy;\n  class Subject;\n  ") + c.effect +
                                   "\n  model Reaction = s;\n  random intercept / subject=Subject;\nrun;\n",
                       kSource / "examples/data");
    ASSERT_EQ(r.exit_status, 0) << c.name << "\n" << r.listing;
    EXPECT_EQ(compare(column_numbers(r.doc, "CovParms", "Estimate"), reference_[c.reference]["covparms"], kParms), "")
        << c.name;
  }
  // Raw polynomial columns are the hand-built ones: the criterion agrees too.
  const auto r = run("poly_criterion", R"(proc tovarin data=sleepstudy;
  class Subject;
  effect s = polynomial(Days / degree=2);
  model Reaction = s;
  random intercept / subject=Subject;
run;
)", kSource / "examples/data");
  const double polynomial_m2rll = reference_["polynomial_fixed"]["m2rll"].get<double>();
  EXPECT_NEAR(criterion(r.doc), polynomial_m2rll, kCriterion * std::fabs(polynomial_m2rll));
}

}  // namespace

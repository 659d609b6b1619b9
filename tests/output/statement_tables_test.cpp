// The Estimates, Contrasts, LSMeans, Diffs and Slices tables through the built runner, for what
// the peer suite cannot show: rows that are not estimable, refused and one-sided ESTIMATE
// statements, coefficient lists longer than the effect, the place of the E tables, switches
// that one BY group's data turn off and the next group turns on again, the DF labels of the
// Slices table, and the SolutionR rows of a random effect whose variance is 0. The numbers
// themselves are compared with the peers in tests/peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <string>
#include <vector>

#include "runner_support.h"

namespace {

using namespace output_test;

// The rows of the named table's column, as numbers (NaN for missing cells) or texts.
std::vector<double> numbers(const json* table, const std::string& column) {
  std::vector<double> out;
  const int k = column_index(*table, column);
  if (k < 0) return out;
  for (const json& row : (*table)["rows"]) out.push_back(row[k].is_number() ? row[k].get<double>() : NAN);
  return out;
}
std::vector<std::string> texts(const json* table, const std::string& column) {
  std::vector<std::string> out;
  const int k = column_index(*table, column);
  if (k < 0) return out;
  for (const json& row : (*table)["rows"]) out.push_back(row[k].is_string() ? row[k].get<std::string>() : "");
  return out;
}

const json* first_table(const json& document, const std::string& name) {
  const auto all = find_tables(document, name);
  return all.empty() ? nullptr : all.front();
}

// The names of the step's tables in the order of the document.
void collect_names(const json& items, std::vector<std::string>* out) {
  for (const json& item : items) {
    if (item.value("kind", "") == "table") out->push_back(item.value("name", ""));
    if (item.contains("items")) collect_names(item["items"], out);
  }
}
std::vector<std::string> table_order(const json& document) {
  std::vector<std::string> out;
  for (const json& group : document["steps"][0]["groups"]) collect_names(group["items"], &out);
  return out;
}

// Split plot with an empty cell (a3 b4): the LS-mean of a3 and every row that needs it are not
// estimable.
const char* kEmptyCellProgram =
    "proc tovarin data=splitplot_empty;\n"
    "  class Block A B;\n"
    "  model y = A B A*B;\n"
    "  random Block Block*A;\n"
    "  estimate 'a2 - a1' A -1 1 / e;\n"
    "  estimate 'a3 - a1' A -1 0 1;\n"
    "  estimate 'long list' B 1 -1 0 0 0;\n"
    "  estimate 'lower' A -1 1 / lower cl;\n"
    "  estimate 'upper' A -1 1 / upper cl;\n"
    "  contrast 'with a3' A -1 0 1, A -1 1 0 / e;\n"
    "  contrast 'a1 = a2' A 1 -1 0;\n"
    "run;\n";

TEST(StatementTables, RowsThatAreNotEstimableHaveMissingStatisticsAWarningAndAStatus) {
  Library library;
  library.add("tests/peers/data/splitplot_empty.csv", "splitplot_empty");
  const RunResult run = library.run(kEmptyCellProgram);
  ASSERT_EQ(run.exit_code == 0 || run.exit_code == 1, true) << run.log;
  EXPECT_EQ(run.step_status(), 4) << run.log;
  EXPECT_NE(run.log.find("WARNING: The ESTIMATE row a3 - a1 is not estimable; its statistics are missing."),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("WARNING: The CONTRAST with a3 has rows that are not estimable; its statistics are missing."),
            std::string::npos)
      << run.log;
  const json* estimates = first_table(run.document, "Estimates");
  ASSERT_NE(estimates, nullptr) << run.log;
  EXPECT_EQ(texts(estimates, "Label"), (std::vector<std::string>{"a2 - a1", "a3 - a1", "long list", "lower", "upper"}));
  for (const char* column : {"Estimate", "StdErr", "DF", "tValue", "Probt"}) {
    EXPECT_TRUE(std::isnan(numbers(estimates, column)[1])) << column;
    EXPECT_FALSE(std::isnan(numbers(estimates, column)[0])) << column;
  }
  const json* contrasts = first_table(run.document, "Contrasts");
  ASSERT_NE(contrasts, nullptr);
  EXPECT_TRUE(std::isnan(numbers(contrasts, "FValue")[0]));
  EXPECT_TRUE(std::isnan(numbers(contrasts, "NumDF")[0]));
  EXPECT_GT(numbers(contrasts, "FValue")[1], 0.0);
}

TEST(StatementTables, ALongCoefficientListIsCutWithAWarning) {
  Library library;
  library.add("tests/peers/data/splitplot_empty.csv", "splitplot_empty");
  const RunResult run = library.run(kEmptyCellProgram);
  EXPECT_NE(run.log.find("WARNING: The coefficient list of effect B has 5 values, but the effect has 4 levels; "
                         "the values after the last level are ignored."),
            std::string::npos)
      << run.log;
  // The first four values are used: b1 - b2, as the LS-means differences give it.
  const RunResult lsmeans = library.run(
      "proc tovarin data=splitplot_empty;\n  class Block A B;\n  model y = A B A*B;\n  random Block Block*A;\n"
      "  estimate 'b1 - b2' B 1 -1 0 0;\nrun;\n");
  const json* cut = first_table(run.document, "Estimates");
  const json* exact = first_table(lsmeans.document, "Estimates");
  ASSERT_NE(cut, nullptr);
  ASSERT_NE(exact, nullptr) << lsmeans.log;
  EXPECT_DOUBLE_EQ(numbers(cut, "Estimate")[2], numbers(exact, "Estimate")[0]);
  EXPECT_DOUBLE_EQ(numbers(cut, "StdErr")[2], numbers(exact, "StdErr")[0]);
}

// LOWER and UPPER give one-sided p-values and one confidence limit; both together are refused.
TEST(StatementTables, OneSidedEstimatesAndTheRefusalOfBothSides) {
  Library library;
  library.add("tests/peers/data/splitplot_empty.csv", "splitplot_empty");
  const RunResult run = library.run(kEmptyCellProgram);
  const json* estimates = first_table(run.document, "Estimates");
  ASSERT_NE(estimates, nullptr) << run.log;
  const std::vector<double> p = numbers(estimates, "Probt");
  const std::vector<double> t = numbers(estimates, "tValue");
  const std::vector<double> lower = numbers(estimates, "Lower");
  const std::vector<double> upper = numbers(estimates, "Upper");
  const std::vector<double> estimate = numbers(estimates, "Estimate");
  ASSERT_GT(t[0], 0.0);
  // Rows 4 and 5 are row 1 with LOWER and UPPER: t > 0, so the upper tail holds half the
  // two-sided p-value and the lower tail the rest.
  EXPECT_NEAR(p[4], p[0] / 2, 1e-15);
  EXPECT_NEAR(p[3], 1 - p[0] / 2, 1e-15);
  EXPECT_EQ(texts(estimates, "Tails"), (std::vector<std::string>{"Both", "Both", "Both", "Lower", "Upper"}));
  // A lower-tailed test has an upper bound only, an upper-tailed one a lower bound only, both
  // at the one-sided t quantile: the same distance from the estimate.
  EXPECT_TRUE(std::isnan(lower[3]));
  EXPECT_TRUE(std::isnan(upper[4]));
  EXPECT_NEAR(upper[3] - estimate[3], estimate[4] - lower[4], 1e-12);
  EXPECT_GT(upper[3], estimate[3]);

  const RunResult both = library.run(
      "proc tovarin data=splitplot_empty;\n  class Block A B;\n  model y = A B A*B;\n  random Block Block*A;\n"
      "  estimate 'a2 - a1' A -1 1 / lower upper;\n  estimate 'b1 - b2' B 1 -1;\nrun;\n");
  EXPECT_NE(both.log.find("WARNING: An ESTIMATE statement gives both LOWER and UPPER; the statement is ignored."),
            std::string::npos)
      << both.log;
  EXPECT_EQ(both.step_status(), 4) << both.log;
  const json* rest = first_table(both.document, "Estimates");
  ASSERT_NE(rest, nullptr) << both.log;
  EXPECT_EQ(texts(rest, "Label"), (std::vector<std::string>{"b1 - b2"}));
  // The refused statement was the only one-sided one: the rows left are all two-sided.
  EXPECT_LT(column_index(*rest, "Tails"), 0) << rest->dump();
}

// A statement refused while it is read says why in a WARNING and the step ends with status 4;
// the other statements still give their rows.
TEST(StatementTables, RefusedStatementsSayWhyAndRaiseTheStatus) {
  const char* kTwoSubjects = "  random intercept / subject=Block;\n  random intercept / subject=Block*Variety;\n";
  struct Case {
    const char* random;     // RANDOM statement or empty
    const char* statement;  // the refused statement
    const char* warning;
  } cases[] = {
      {"  random Block;\n", "  estimate 'zero' nitro 1 -1 / divisor=0;\n",
       "WARNING: A DIVISOR of the ESTIMATE row zero is too close to zero; the statement is ignored."},
      {"  random Block;\n", "  estimate 'both' nitro 1 -1 / lower upper;\n",
       "WARNING: An ESTIMATE statement gives both LOWER and UPPER; the statement is ignored."},
      {"", "  estimate 'blup' Variety 1 -1 | Block 1;\n",
       "WARNING: The coefficient rows of the ESTIMATE statement cannot be built"},
      {"", "  contrast 'blup' Variety 1 -1 | Block 1;\n",
       "WARNING: The coefficient rows of the CONTRAST statement cannot be built"},
      // SUBJECT values cannot say which of two SUBJECT= effects they weight.
      {kTwoSubjects, "  estimate 'block 1' nitro 1 -1 | intercept 1 / subject 1 0 0 0 0 0;\n",
       "WARNING: The random-effect part of the ESTIMATE statement cannot be placed"},
      {kTwoSubjects, "  contrast 'block 1' nitro 1 -1 | intercept 1 / subject 1 0 0 0 0 0;\n",
       "WARNING: The random-effect part of the CONTRAST statement cannot be placed"},
  };
  Library library;
  library.add("tests/peers/data/oats.csv", "oats");
  for (const Case& c : cases) {
    const RunResult run = library.run(std::string("proc tovarin data=oats;\n  class Block Variety nitro;\n") +
                                      "  model yield = Variety nitro;\n" + c.random + c.statement +
                                      "  estimate 'kept' nitro 1 -1;\nrun;\n");
    EXPECT_NE(run.log.find(c.warning), std::string::npos) << c.statement << run.log;
    EXPECT_EQ(run.step_status(), 4) << c.statement << run.log;
    const json* estimates = first_table(run.document, "Estimates");
    ASSERT_NE(estimates, nullptr) << c.statement << run.log;
    EXPECT_EQ(texts(estimates, "Label"), (std::vector<std::string>{"kept"})) << c.statement;
  }
}

// Each E table comes before the table of its statement's results.
TEST(StatementTables, CoefficientTablesPrecedeTheirResults) {
  Library library;
  library.add("tests/peers/data/splitplot_empty.csv", "splitplot_empty");
  const RunResult run = library.run(kEmptyCellProgram);
  const std::vector<std::string> order = table_order(run.document);
  std::vector<std::string> relevant;
  for (const std::string& name : order)
    if (name == "Coef" || name == "Estimates" || name == "Contrasts") relevant.push_back(name);
  EXPECT_EQ(relevant, (std::vector<std::string>{"Coef", "Estimates", "Coef", "Contrasts"})) << run.log;
  EXPECT_LT(run.log.find("Coefficients for Estimate a2 - a1"), run.log.find("\nEstimates\n"));
  EXPECT_LT(run.log.find("Coefficients for Contrast with a3"), run.log.find("\nContrasts\n"));
}

// A control level that the first BY group lacks turns its differences off there, with a
// note; the second group has the level and its differences again. ANOM is on in both.
TEST(StatementTables, SwitchesTurnedOffInOneByGroupAreOnInTheNext) {
  Library library;
  std::string data = "g,t,y\n";
  const double y[] = {9.1, 10.4, 9.8, 10.9, 11.2, 10.1, 12.3, 11.7, 13.0, 12.2, 12.9, 13.6, 9.5, 10.0, 9.2, 10.6};
  int k = 0;
  for (int g : {1, 2})
    for (const char* t : {"a", "b", "c"}) {
      if (g == 1 && std::string(t) == "c") continue;
      for (int r = 0; r < 3; ++r) data += std::to_string(g) + "," + t + "," + std::to_string(y[k++ % 16]) + "\n";
    }
  library.write("bydiff.csv", data);
  const RunResult run = library.run(
      "proc tovarin data=bydiff;\n  by g;\n  class t;\n  model y = t;\n"
      "  lsmeans t / diff=control('c');\n  lsmeans t / diff=anom;\nrun;\n");
  EXPECT_NE(run.log.find("NOTE: The differences of the LSMEANS statement of t are not computed in this BY group."),
            std::string::npos)
      << run.log;
  EXPECT_EQ(run.step_status(), 4) << run.log;
  const auto diffs = find_tables(run.document, "Diffs");
  // Group 1: the ANOM differences only (2 levels); group 2: control (2 rows) and ANOM (3 rows).
  ASSERT_EQ(diffs.size(), 3u) << run.log;
  EXPECT_EQ(texts(diffs[0], "AnomDiff"), (std::vector<std::string>{"Yes", "Yes"}));
  EXPECT_EQ(texts(diffs[1], "_t"), (std::vector<std::string>{"c", "c"}));
  EXPECT_EQ(texts(diffs[2], "AnomDiff"), (std::vector<std::string>{"Yes", "Yes", "Yes"}));
}

// DIFF=ANOM under a WEIGHT variable: the average weights each LS-mean by 1 / (l (X'WX)^- l'),
// with the weighted X'X, while the estimability work uses the unweighted one; emmeans on
// lm(weights = w) with those weights gives the reference (make_statement_references.R).
TEST(StatementTables, AnomWeightsUseTheWeightedCrossProducts) {
  const json reference = read_reference("anom_weighted.json");
  Library library;
  library.add("tests/output/data/oats_weighted.csv", "oats_weighted");
  const RunResult run = library.run(
      "proc tovarin data=oats_weighted;\n  class Block Variety nitro;\n  model yield = Block Variety nitro;\n"
      "  weight w;\n  lsmeans Variety / diff=anom;\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const json* lsmeans = first_table(run.document, "LSMeans");
  const json* diffs = first_table(run.document, "Diffs");
  ASSERT_NE(lsmeans, nullptr) << run.log;
  ASSERT_NE(diffs, nullptr) << run.log;
  EXPECT_EQ(texts(lsmeans, "Variety"), reference["levels"].get<std::vector<std::string>>());
  EXPECT_EQ(texts(diffs, "_Variety"), (std::vector<std::string>{"Avg", "Avg", "Avg"}));
  for (const auto& [table, key] : {std::pair{lsmeans, "lsmeans"}, std::pair{diffs, "anom"}}) {
    for (const auto& [column, field] : {std::pair{"Estimate", "estimate"}, std::pair{"StdErr", "stderr"},
                                        std::pair{"DF", "df"}, std::pair{"tValue", "t_value"}}) {
      const std::vector<double> got = numbers(table, column);
      ASSERT_EQ(got.size(), 3u) << key;
      for (std::size_t j = 0; j < 3; ++j)
        EXPECT_TRUE(near(got[j], reference[key][j][field].get<double>(), 1e-9)) << key << " " << column << " " << j;
    }
    const std::vector<double> p = numbers(table, "Probt");
    for (std::size_t j = 0; j < 3; ++j) {
      const double want = reference[key][j]["probt"].get<double>();
      EXPECT_NEAR(std::log(p[j]), std::log(want), 1e-8 * std::max(1.0, std::fabs(std::log(want)))) << key << " " << j;
    }
  }
}

// The Slices table labels its DF columns as the Tests3 and Contrasts tables do: "Num DF" for
// NumDF, "Den DF" for DenDF.
TEST(StatementTables, SlicesLabelTheirDfColumnsAsTheTestsDo) {
  Library library;
  library.add("tests/peers/data/oats.csv", "oats");
  const RunResult run = library.run(
      "proc tovarin data=oats;\n  class Block Variety nitro;\n  model yield = Variety nitro Variety*nitro;\n"
      "  random Block Block*Variety;\n  lsmeans Variety*nitro / slice=Variety;\nrun;\n");
  const json* slices = first_table(run.document, "Slices");
  ASSERT_NE(slices, nullptr) << run.log;
  EXPECT_EQ(numbers(slices, "NumDF"), (std::vector<double>{3, 3, 3}));
  EXPECT_EQ(numbers(slices, "DenDF"), (std::vector<double>{60, 60, 60}));
  const auto at = run.log.find("Tests of Effect Slices");
  ASSERT_NE(at, std::string::npos) << run.log;
  // The two header lines: "Num  Den" above "DF   DF", Num first.
  const auto num = run.log.find("Num", at);
  const auto den = run.log.find("Den", at);
  ASSERT_NE(num, std::string::npos);
  EXPECT_LT(num, den);
  EXPECT_EQ(run.log.substr(num, 8), "Num  Den") << run.log.substr(at, 400);
}

// A CLASS variable of another effect of the LSMEANS statement has a column in LSMeans and Diffs
// that the procedure does not print, and so has a CLASS variable of the sliced effect that is
// not the slice's in Slices: the listing leaves those columns out and the JSON marks them
// hidden. Each table's own variables are shown.
TEST(StatementTables, ColumnsOfOtherEffectsAreNotPrinted) {
  Library library;
  library.add("tests/peers/data/oats.csv", "oats");
  const RunResult run = library.run(
      "proc tovarin data=oats;\n  class Block Variety nitro;\n  model yield = Variety nitro Variety*nitro;\n"
      "  random Block Block*Variety;\n  lsmeans Variety Variety*nitro / diff slice=(Variety nitro);\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  // The CLASS columns of each table (those before Estimate, or NumDF in Slices) and whether hidden.
  auto class_columns = [](const json* table) {
    std::vector<std::pair<std::string, bool>> out;
    for (const json& column : (*table)["columns"]) {
      const std::string name = column["name"].get<std::string>();
      if (name == "Estimate" || name == "NumDF") break;
      if (name != "Effect") out.emplace_back(name, column["hidden"].get<bool>());
    }
    return out;
  };
  using Columns = std::vector<std::pair<std::string, bool>>;
  const auto lsmeans = find_tables(run.document, "LSMeans");
  const auto diffs = find_tables(run.document, "Diffs");
  const auto slices = find_tables(run.document, "Slices");
  ASSERT_EQ(lsmeans.size(), 2U) << run.log;
  ASSERT_EQ(diffs.size(), 2U) << run.log;
  ASSERT_EQ(slices.size(), 2U) << run.log;
  EXPECT_EQ(class_columns(lsmeans[0]), (Columns{{"Variety", false}, {"nitro", true}}));
  EXPECT_EQ(class_columns(lsmeans[1]), (Columns{{"Variety", false}, {"nitro", false}}));
  EXPECT_EQ(class_columns(diffs[0]),
            (Columns{{"Variety", false}, {"nitro", true}, {"_Variety", false}, {"_nitro", true}}));
  EXPECT_EQ(class_columns(diffs[1]),
            (Columns{{"Variety", false}, {"nitro", false}, {"_Variety", false}, {"_nitro", false}}));
  EXPECT_EQ(class_columns(slices[0]), (Columns{{"Variety", false}, {"nitro", true}}));
  EXPECT_EQ(class_columns(slices[1]), (Columns{{"Variety", true}, {"nitro", false}}));

  // In the listing the LS-means of Variety go from the Variety column straight to the estimate.
  const auto at = run.log.find("Least Squares Means\nEffect Variety\n");
  ASSERT_NE(at, std::string::npos) << run.log;
  const auto header = run.log.find("Effect   Variety", at);
  ASSERT_NE(header, std::string::npos) << run.log.substr(at, 400);
  EXPECT_EQ(run.log.substr(header, run.log.find('\n', header) - header),
            "Effect   Variety      Estimate     Error  DF  Value     |t|");
}

// LSMEANS of an effect with a covariate: the statement rules refuse it while the statement is
// read, an ERROR that ends the step (status 2000). In a step with EFFECT statements a name may
// stand for a constructed effect, so the check waits for the fit: a WARNING, no table for that
// effect, status 4, and the other effects keep their LS-means.
TEST(StatementTables, LsmeansOfACovariateIsRefused) {
  Library library;
  library.add("tests/peers/data/oats.csv", "oats");
  const std::string model = "  class Block Variety;\n  model yield = Variety nitro;\n  random Block;\n";
  const RunResult read = library.run("proc tovarin data=oats;\n" + model + "  lsmeans Variety nitro;\nrun;\n");
  EXPECT_EQ(read.exit_code, 2) << read.log;
  EXPECT_EQ(read.step_status(), 2000) << read.log;
  EXPECT_NE(read.log.find("ERROR: LSMEANS statement, line 5: The continuous variable nitro is not allowed in this "
                          "effect list."),
            std::string::npos)
      << read.log;
  EXPECT_EQ(first_table(read.document, "LSMeans"), nullptr);

  const RunResult fitted = library.run("proc tovarin data=oats;\n  effect v = mm(Variety);\n" + model +
                                       "  lsmeans Variety nitro;\nrun;\n");
  EXPECT_EQ(fitted.step_status(), 4) << fitted.log;
  EXPECT_NE(fitted.log.find("WARNING: line 6: The effect nitro has no least-squares means: the LSMEANS statement "
                            "needs an effect of CLASS variables without covariates; the LSMEANS statement skips it."),
            std::string::npos)
      << fitted.log;
  const auto tables = find_tables(fitted.document, "LSMeans");
  ASSERT_EQ(tables.size(), 1U) << fitted.log;
  EXPECT_EQ(texts(tables[0], "Effect"), (std::vector<std::string>{"Variety", "Variety", "Variety"}));
}

// A random effect whose variance is estimated as 0 is predicted exactly: lme4 gives the levels
// of zero_variance.csv the prediction 0 with a conditional variance of 0 (to rounding). Each
// row is 0 with standard error 0 and, under CL, the limits 0 and 0 at the level asked for.
TEST(StatementTables, ARandomEffectOfVarianceZeroHasLimitsAtItsLevel) {
  Library library;
  library.add("tests/peers/data/zero_variance.csv", "zero_variance");
  const struct {
    const char* options;
    double alpha;
  } cases[] = {{"solution cl", 0.05}, {"solution alpha=0.1", 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const RunResult run = library.run(std::string("proc tovarin data=zero_variance;\n  class grp;\n  model y = ;\n"
                                                  "  random grp / ") + c.options + ";\nrun;\n");
    ASSERT_EQ(run.step_status(), 0) << run.log;
    const json* table = first_table(run.document, "SolutionR");
    ASSERT_NE(table, nullptr) << run.log;
    ASSERT_EQ((*table)["rows"].size(), 6u);
    for (const char* column : {"Estimate", "StdErrPred", "Lower", "Upper"}) {
      EXPECT_EQ(numbers(table, column), std::vector<double>(6, 0.0)) << column;
    }
    EXPECT_EQ(numbers(table, "Alpha"), std::vector<double>(6, c.alpha));
  }
}

}  // namespace

// The report tables end to end through the built runner, over data/plots.csv (nine plots in
// three blocks, one response missing). The cells are worked out by hand from the data: 8 of
// 9 observations used; y has mean 100/8 = 12.5, sum of squared deviations 50 (sd sqrt(50/7)),
// range 8 to 17; x over the used rows has mean 2.25, sd sqrt(7.5/7), range 1 to 4. Fitted
// values come from lme4 and nlme (reference/runner_fixture_references.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "runner_report.h"

namespace {

using runner_report::cell_text;
using runner_report::run_runner;
using runner_report::rows_of;
using runner_report::run_statements;
using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

const Json& references() {
  static const Json values = Json::parse(runner_report::read_file(
      std::string(QOR_SOURCE_DIR) + "/tests/reports/reference/runner_fixture_references.json"));
  return values;
}

Rows text_rows(const Json& rows) {
  Rows out;
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (const auto& cell : row) cells.push_back(cell_text(cell));
    out.push_back(std::move(cells));
  }
  return out;
}

struct SimpleRow {
  const char* variable;
  double mean, std_dev, cv, minimum, maximum;
};

struct InfoCase {
  const char* what;
  const char* statements;
  Rows model_info;
  Rows class_levels;
  Rows dimensions;
  std::vector<SimpleRow> simple;  // empty: no SimpleStatistics table
};

const double kSdY = std::sqrt(50.0 / 7.0);
const double kSdX = std::sqrt(7.5 / 7.0);

TEST(RunnerReportTables, ModelInformationOfFiveModels) {
  const Rows info_residual = {{"Data Set", "WORK.plots"},
                              {"Dependent Variable", "y"},
                              {"Estimation Technique", "REML"},
                              {"Degrees of Freedom Method", "Residual"}};
  const InfoCase cases[] = {
      {"one-way",
       "proc tovarin data=plots; class trt; model y = trt; run;",
       info_residual,
       {{"trt", "3", "A B C"}},
       {{"G-side Cov. Parameters", "0"},
        {"R-side Cov. Parameters", "1"},
        {"Columns in X", "4"},
        {"Columns in Z", "0"},
        {"Subjects", "1"}},
       {}},
      // 1 + 3 blocks + 3 treatments + x = 8 columns of X.
      {"two-way with a covariate",
       "proc tovarin data=plots simple; class block trt; model y = block trt x / ddfm=none; run;",
       {{"Data Set", "WORK.plots"},
        {"Dependent Variable", "y"},
        {"Estimation Technique", "REML"},
        {"Degrees of Freedom Method", "None"}},
       {{"block", "3", "1 2 3"}, {"trt", "3", "A B C"}},
       {{"G-side Cov. Parameters", "0"},
        {"R-side Cov. Parameters", "1"},
        {"Columns in X", "8"},
        {"Columns in Z", "0"},
        {"Subjects", "1"}},
       {{"y", 12.5, kSdY, 100 * kSdY / 12.5, 8, 17}, {"x", 2.25, kSdX, 100 * kSdX / 2.25, 1, 4}}},
      // The weight gets the last row of the simple statistics, from the used rows.
      {"weighted one-way",
       "proc tovarin data=plots simple; class trt; model y = trt; weight x; run;",
       {{"Data Set", "WORK.plots"},
        {"Dependent Variable", "y"},
        {"Weight Variable", "x"},
        {"Estimation Technique", "REML"},
        {"Degrees of Freedom Method", "Residual"}},
       {{"trt", "3", "A B C"}},
       {{"G-side Cov. Parameters", "0"},
        {"R-side Cov. Parameters", "1"},
        {"Columns in X", "4"},
        {"Columns in Z", "0"},
        {"Subjects", "1"}},
       {{"y", 12.5, kSdY, 100 * kSdY / 12.5, 8, 17}, {"x", 2.25, kSdX, 100 * kSdX / 2.25, 1, 4}}},
      // One intercept column of Z per block.
      {"random intercept per block",
       "proc tovarin data=plots simple; class block trt; model y = trt; random intercept / subject=block; run;",
       info_residual,
       {{"block", "3", "1 2 3"}, {"trt", "3", "A B C"}},
       {{"G-side Cov. Parameters", "1"},
        {"R-side Cov. Parameters", "1"},
        {"Columns in X", "4"},
        {"Columns in Z per Subject", "1"},
        {"Subjects", "3"}},
       {{"y", 12.5, kSdY, 100 * kSdY / 12.5, 8, 17}}},
      // AR(1) holds the correlation and the residual variance.
      {"repeated AR(1) per block",
       "proc tovarin data=plots; class block trt dose; model y = trt; repeated trt / subject=block type=ar(1); run;",
       info_residual,
       {{"block", "3", "1 2 3"}, {"trt", "3", "A B C"}, {"dose", "2", "hi lo"}},
       {{"G-side Cov. Parameters", "0"},
        {"R-side Cov. Parameters", "2"},
        {"Columns in X", "4"},
        {"Columns in Z per Subject", "0"},
        {"Subjects", "3"}},
       {}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.what);
    const runner_report::RunOutput out = run_statements(c.statements);
    ASSERT_FALSE(out.document.is_discarded()) << out.listing;
    EXPECT_EQ(out.document["steps"][0]["status"], 0) << out.listing;
    EXPECT_EQ(text_rows(rows_of(out.document, "ModelInfo")), c.model_info);
    EXPECT_EQ(text_rows(rows_of(out.document, "ClassLevels")), c.class_levels);
    // Both rows carry the counts read and used in their hidden columns.
    EXPECT_EQ(text_rows(rows_of(out.document, "NObs")),
              (Rows{{"Number of Observations Read", "9", "9", "8"}, {"Number of Observations Used", "8", "9", "8"}}));
    EXPECT_EQ(text_rows(rows_of(out.document, "Dimensions")), c.dimensions);
    const Json simple = rows_of(out.document, "SimpleStatistics");
    ASSERT_EQ(simple.size(), c.simple.size());
    for (std::size_t i = 0; i < c.simple.size(); ++i) {
      const SimpleRow& e = c.simple[i];
      EXPECT_EQ(cell_text(simple[i][0]), e.variable);
      const double expected[] = {e.mean, e.std_dev, e.cv, e.minimum, e.maximum};
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(simple[i][k + 1].get<double>(), expected[k], 1e-12) << e.variable << k;
    }
  }
}

TEST(RunnerReportTables, ClassLevelLimits) {
  struct Case {
    const char* options;
    Rows class_levels;
    std::vector<std::string> log_pieces;
  };
  const Case cases[] = {
      {"noclprint=0", {}, {}},
      // Three or more levels are not listed, and the log says so for each such variable.
      {"noclprint=3",
       {{"block", "3", "not printed"}, {"trt", "3", "not printed"}, {"dose", "2", "hi lo"}},
       {"NOTE: The levels of the CLASS variable block are not printed.",
        "NOTE: The levels of the CLASS variable trt are not printed."}},
      {"maxclprint=2", {{"block", "3", "1 2 ..."}, {"trt", "3", "A B ..."}, {"dose", "2", "hi lo"}}, {}},
      {"maxclprint=0", {{"block", "3", "1 2 3"}, {"trt", "3", "A B C"}, {"dose", "2", "hi lo"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const runner_report::RunOutput out = run_statements(std::string("proc tovarin data=plots ") + c.options +
                                                        "; class block trt dose; model y = trt dose; run;");
    EXPECT_EQ(text_rows(rows_of(out.document, "ClassLevels")), c.class_levels) << out.listing;
    EXPECT_EQ(runner_report::tables_named(out.document, "ClassLevels").size(), c.class_levels.empty() ? 0U : 1U);
    for (const std::string& piece : c.log_pieces) EXPECT_NE(out.listing.find(piece), std::string::npos) << piece;
  }
}

// A character level is its formatted text without leading blanks: the values "  Q", " R" and
// "S" are the levels Q, R and S of ClassLevels, and the effect tables label their rows the
// same. TRUNCATE=2 cuts what is left after the blanks go ("  Q" is Q, not a blank level).
TEST(RunnerReportTables, EffectTablesNameTheLevelsAsClassLevelsDoes) {
  const struct {
    const char* class_options;
    std::vector<std::string> levels;  // in level order
  } cases[] = {
      {"", {"Q", "R", "S"}},
      {" / truncate=2", {"Q", "R", "S"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.class_options);
    const runner_report::RunOutput out =
        run_statements(std::string("proc tovarin data=blank_levels; class g") + c.class_options +
                       "; model y = g / solution; lsmeans g / diff; run;");
    const Json& levels = rows_of(out.document, "ClassLevels");
    ASSERT_EQ(levels.size(), 1u) << out.listing;
    std::string listed;
    for (std::size_t i = 0; i < c.levels.size(); ++i) listed += (i == 0 ? "" : " ") + c.levels[i];
    EXPECT_EQ(cell_text(levels[0][2]), listed);
    const auto column = [&](const char* table, const char* name) {
      std::vector<std::string> texts;
      for (const Json& t : runner_report::tables_named(out.document, table)) {
        std::size_t k = 0;
        while (k < t["columns"].size() && t["columns"][k].value("name", "") != name) ++k;
        for (const Json& row : t["rows"]) texts.push_back(k < row.size() ? cell_text(row[k]) : "?");
      }
      return texts;
    };
    const std::vector<std::string> intercept_first = {"", c.levels[0], c.levels[1], c.levels[2]};
    EXPECT_EQ(column("ParameterEstimates", "g"), intercept_first) << out.listing;
    EXPECT_EQ(column("LSMeans", "g"), c.levels) << out.listing;
    EXPECT_EQ(column("Diffs", "g"), (std::vector<std::string>{c.levels[0], c.levels[0], c.levels[1]})) << out.listing;
    EXPECT_EQ(column("Diffs", "_g"), (std::vector<std::string>{c.levels[1], c.levels[2], c.levels[2]})) << out.listing;
  }
}

// The iteration history has one row per iteration, numbered from 0, with "." as the first
// change; its last row is the converged iteration, whose objective is the -2 Res Log Likelihood
// of the peers, and the covariance parameters are the peers'. The optimizer's change is the
// drop of the objective; an EM step counts one evaluation.
// Measured at the default criteria, with the Newton steps that end a run: the objective agrees
// to 1.9e-14 relative, the parameters to 1.1e-8 (REML) and 4.6e-8 (EM-REML), the same under the
// forced Prescott and Zen kernels; the tolerances are 1e-12 and 5e-7.
TEST(RunnerReportTables, IterationHistoryEndsAtTheConvergedIteration) {
  struct Case {
    const char* what;
    const char* statements;
    const char* reference;
    std::vector<const char*> parameters;  // references of the CovParms rows, in order
    const char* convergence;
    bool em;
  };
  const char* kGconv = "Convergence criterion (GCONV=1e-08) satisfied.";
  const Case cases[] = {
      {"random intercept",
       "proc tovarin data=plots; class block trt; model y = trt; random intercept / subject=block; run;",
       "random_intercept_reml_criterion", {"random_intercept_block", "random_intercept_residual"}, kGconv, false},
      {"repeated AR(1)",
       "proc tovarin data=plots; class block trt; model y = trt; repeated trt / subject=block type=ar(1); run;",
       "ar1_reml_criterion", {"ar1_rho", "ar1_residual"}, kGconv, false},
      {"random intercept by EM-REML",
       "proc tovarin data=plots method=emreml; class block trt; model y = trt; random intercept / subject=block; run;",
       "random_intercept_reml_criterion", {"random_intercept_block", "random_intercept_residual"},
       "Convergence criteria met (XCONV=1e-06).", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const runner_report::RunOutput out = run_statements(c.statements);
    const Json history = rows_of(out.document, "IterHistory");
    ASSERT_GE(history.size(), 2U) << out.listing;
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i][0].get<int>(), static_cast<int>(i));
    EXPECT_TRUE(runner_report::is_missing_cell(history[0][3]));
    for (std::size_t i = 1; i < history.size(); ++i) {
      if (c.em) {
        EXPECT_EQ(history[i][1].get<int>(), 1);
      } else {
        EXPECT_NEAR(history[i][3].get<double>(), history[i - 1][2].get<double>() - history[i][2].get<double>(), 1e-9);
      }
    }
    const double last = history.back()[2].get<double>();
    const double criterion = references().at(c.reference).get<double>();
    EXPECT_NEAR(last, criterion, 1e-12 * criterion);
    const Json cov = rows_of(out.document, "CovParms");
    ASSERT_EQ(cov.size(), c.parameters.size());
    for (std::size_t i = 0; i < cov.size(); ++i) {
      const double expected = references().at(c.parameters[i]).get<double>();
      EXPECT_NEAR(cov[i][2].get<double>(), expected, 5e-7 * expected) << c.parameters[i];
    }
    EXPECT_EQ(text_rows(rows_of(out.document, "ConvergenceStatus")), (Rows{{c.convergence, "0", "1"}}));
    const Json fit = rows_of(out.document, "FitStatistics");
    ASSERT_FALSE(fit.empty());
    EXPECT_DOUBLE_EQ(fit[0][1].get<double>(), last);
  }
}

// ITDETAILS adds the free parameters of every iteration and, when the technique steps by the
// module's gradient, the gradient the iteration was reported with: for sleepstudy's three UN
// parameters Gradient1..3 on every row, whose largest magnitude is the row's MaxGradient (no
// bound is active). The simplex uses no gradient, and DUD's gradient is the library's own
// differences: neither has Gradient columns, and DUD has no MaxGradient either.
TEST(RunnerReportTables, IterationDetailsShowTheGradientOfEveryIteration) {
  struct Case {
    const char* what;
    const char* procedure;  // PROC options after ITDETAILS
    const char* nloptions;
    bool gradient;
    bool max_gradient;
  };
  const Case cases[] = {
      {"quasi-Newton", "", "", true, true},
      {"Newton-Raphson", "", "nloptions tech=newrap;", true, true},
      {"trust region", "", "nloptions tech=trureg;", true, true},
      {"conjugate gradients", "", "nloptions tech=congra;", true, true},
      {"Nelder-Mead simplex", "", "nloptions tech=nmsimp;", false, true},
      {"DUD", " dud", "", false, false},
  };
  const std::filesystem::path program =
      std::filesystem::temp_directory_path() / ("qor_itdetails_" + std::to_string(::getpid()) + ".qor");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(program) << "proc tovarin data=sleepstudy itdetails" << c.procedure
                           << "; class Subject; model Reaction = Days;\n"
                           << "random intercept Days / subject=Subject type=un; " << c.nloptions << " run;\n";
    const runner_report::RunOutput out = run_runner(program.string(), std::string(QOR_SOURCE_DIR) + "/examples/data");
    const std::vector<Json> tables = runner_report::tables_named(out.document, "IterHistory");
    ASSERT_EQ(tables.size(), 1U) << out.listing;
    std::vector<std::string> names;
    for (const auto& column : tables[0]["columns"]) names.push_back(column["name"].get<std::string>());
    std::vector<std::string> expected = {"Iteration", "Evaluations", "Objective", "Change"};
    if (c.max_gradient) expected.push_back("MaxGradient");
    for (const char* parm : {"Parm1", "Parm2", "Parm3"}) expected.push_back(parm);
    if (c.gradient) {
      for (const char* gradient : {"Gradient1", "Gradient2", "Gradient3"}) expected.push_back(gradient);
    }
    ASSERT_EQ(names, expected) << out.listing;
    const Json& rows = tables[0]["rows"];
    ASSERT_GE(rows.size(), 2U) << out.listing;
    if (!c.gradient) continue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      double largest = 0;
      for (std::size_t k = 8; k < 11; ++k) {
        ASSERT_TRUE(rows[i][k].is_number()) << "row " << i << " column " << names[k];
        largest = std::max(largest, std::fabs(rows[i][k].get<double>()));
      }
      EXPECT_DOUBLE_EQ(largest, rows[i][4].get<double>()) << "row " << i;
    }
    // The first row is the start, far from the optimum; the gradient has gone to about 0 at the end.
    EXPECT_GT(rows[0][4].get<double>(), 1e-3);
    EXPECT_LT(rows[rows.size() - 1][4].get<double>(), 1e-3);
  }
  std::filesystem::remove(program);
}

// PARMS (1 2) (0.5 1 1.5): six points with the residual variance changing fastest, each with
// the profiled REML criterion of lme4 at its variance ratio. The criterion at a given point
// agrees to 1.4e-14 relative (the references carry 15 digits); the tolerance is 1e-12.
TEST(RunnerReportTables, ParmSearchVisitsTheGridInOdometerOrder) {
  const runner_report::RunOutput out = run_statements(
      "proc tovarin data=plots; class block trt; model y = trt; random intercept / subject=block;\n"
      "parms (1 2) (0.5 1 1.5); run;");
  const Json rows = rows_of(out.document, "ParmSearch");
  const double points[][2] = {{1, 0.5}, {1, 1}, {1, 1.5}, {2, 0.5}, {2, 1}, {2, 1.5}};
  const Json& objectives = references().at("parms_grid_objectives");
  ASSERT_EQ(rows.size(), 6U) << out.listing;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i][0].get<double>(), points[i][0]);
    EXPECT_EQ(rows[i][1].get<double>(), points[i][1]);
    EXPECT_NEAR(rows[i][2].get<double>(), objectives[i].get<double>(), 1e-12 * objectives[i].get<double>()) << i;
  }
  // The best point (2, 0.5) starts the optimizer: its objective is the first iteration's.
  const Json history = rows_of(out.document, "IterHistory");
  ASSERT_FALSE(history.empty());
  EXPECT_NEAR(history[0][2].get<double>(), objectives[3].get<double>(), 1e-12 * objectives[3].get<double>());
}

// A TYPE=UN term is searched as its Cholesky factor; the rows show the covariances as given,
// and the criterion at each point is lme4's (measured 1.2e-14 relative; tolerance 1e-12).
TEST(RunnerReportTables, ParmSearchShowsUnstructuredBlocksAsCovariances) {
  const std::filesystem::path program =
      std::filesystem::temp_directory_path() / ("qor_report_un_" + std::to_string(::getpid()) + ".qor");
  std::ofstream(program) << "proc tovarin data=sleepstudy; class Subject; model Reaction = Days;\n"
                            "random intercept Days / subject=Subject type=un;\n"
                            "parms (600 612) (9.6) (35) (655); run;\n";
  const runner_report::RunOutput out =
      runner_report::run_runner(program.string(), std::string(QOR_SOURCE_DIR) + "/examples/data");
  std::filesystem::remove(program);
  const Json rows = rows_of(out.document, "ParmSearch");
  const Json& objectives = references().at("parms_un_objectives");
  ASSERT_EQ(rows.size(), 2U) << out.listing;
  const double first[] = {600, 612};
  for (std::size_t i = 0; i < 2; ++i) {
    const double expected[] = {first[i], 9.6, 35, 655};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(rows[i][k].get<double>(), expected[k], 1e-9 * expected[k]) << i << k;
    EXPECT_NEAR(rows[i][4].get<double>(), objectives[i].get<double>(), 1e-12 * objectives[i].get<double>()) << i;
  }
}

// Ranks, sparsity and timing of the random-intercept model. X has 4 columns of rank 3; [X Z]
// adds the three block columns, whose sum is the intercept: rank 5; the equations with G
// inverse have rank 6. Stored elements of the lower triangle: X'X 7 (the treatment columns do
// not meet), Z'X 11 (block 3 has no B), Z'Z 3 diagonal: 21 of 28, density 75 percent.
TEST(RunnerReportTables, RanksSparsityAndTiming) {
  const char* statements =
      "proc tovarin data=plots ranks sparsity; class block trt; model y = trt;\n"
      "random intercept / subject=block; performance%s; run;";
  struct Case {
    const char* details;
    Rows timing;
  };
  const Case cases[] = {
      {"", {{"Reading Statements", "0", ""}, {"Model Fit", "0", ""}, {"Total", "0", "-"}}},
      {" details",
       {{"Reading Statements", "0", ""},
        {"BY-Group Set-up", "0", ""},
        {"Data Pass", "0", ""},
        {"Hypothesis Preparation", "0", ""},
        {"Starting Values", "0", ""},
        {"Model Fit", "0", ""},
        {"Result Tables", "0", ""},
        {"Total", "0", "-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    char program[256];
    std::snprintf(program, sizeof program, statements, c.details);
    const runner_report::RunOutput out = run_statements(program, "QOR_TEST_FIXED_CLOCK=0");
    EXPECT_EQ(text_rows(rows_of(out.document, "Ranks")),
              (Rows{{"Rank of X", "3"}, {"Rank of [X Z]", "5"}, {"Rank of the Equations", "6"}}))
        << out.listing;
    EXPECT_EQ(text_rows(rows_of(out.document, "Sparsity")),
              (Rows{{"Order of the Equations", "7"}, {"Stored Elements", "21"}, {"Density (Percent)", "75"}}));
    EXPECT_EQ(text_rows(rows_of(out.document, "Timing")), c.timing);
  }
  // Without the options the tables are not written.
  const runner_report::RunOutput plain =
      run_statements("proc tovarin data=plots; class block trt; model y = trt; random intercept / subject=block; run;");
  for (const char* name : {"Ranks", "Sparsity", "Timing"}) EXPECT_TRUE(rows_of(plain.document, name).empty()) << name;
}

// A CLASS variable may carry the name of a column the templates style ("Control" is hidden in
// every table, "Alpha" has a format): its columns in the effect tables still show its values.
// Only the LS-means of the other variable's effect leave its column out, as they leave out
// every CLASS variable that is not their effect's.
TEST(RunnerReportTables, ClassVariableNamedLikeATemplateColumnKeepsItsValues) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qor_control_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::string data = runner_report::read_file(std::string(QOR_SOURCE_DIR) + "/tests/reports/data/plots.csv");
  data.replace(0, data.find('\n'), "Control,Alpha,dose,x,y");
  std::ofstream(folder / "plots.csv") << data;
  std::ofstream(folder / "p.qor") << "proc tovarin data=plots; class Control Alpha; model y = Control Alpha / solution;\n"
                                     "lsmeans Control Alpha; run;\n";
  const runner_report::RunOutput out = runner_report::run_runner((folder / "p.qor").string(), folder.string());
  std::filesystem::remove_all(folder);
  for (const char* table : {"ParameterEstimates", "LSMeans"}) {
    SCOPED_TRACE(table);
    const std::vector<Json> found = runner_report::tables_named(out.document, table);
    ASSERT_FALSE(found.empty()) << out.listing;
    for (const char* variable : {"Control", "Alpha"}) {
      bool seen = false;
      for (const Json& one : found) {
        const bool printed = std::string(table) != "LSMeans" || cell_text(one["rows"][0][0]) == variable;
        for (const auto& column : one["columns"]) {
          if (column.value("name", "") != variable) continue;
          seen = seen || printed;
          EXPECT_EQ(column.value("hidden", printed), !printed) << variable;
          EXPECT_NE(column.value("format", ""), "5.2") << variable;
        }
      }
      EXPECT_TRUE(seen) << variable;
    }
  }
  // The listing shows the levels in the solution's rows.
  EXPECT_NE(out.listing.find("Control          1          4.83333"), std::string::npos) << out.listing;
  EXPECT_NE(out.listing.find("Alpha               A      -3.66667"), std::string::npos) << out.listing;
}

}  // namespace

// The optimization library's own tables under NLPRINT, end to end through the built runner
// over data/plots.csv. The same fit without NLPRINT shows the module's IterHistory, which
// reports the same iterations: the library's history must agree with it row by row, and its
// last objective is lme4's REML criterion (reference/runner_fixture_references.json, 15
// digits; measured agreement 1.9e-14 relative, held at 1e-12).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runner_report.h"

namespace {

using runner_report::cell_text;
using runner_report::is_missing_cell;
using runner_report::rows_of;
using runner_report::run_statements;
using runner_report::tables_named;
using Json = nlohmann::json;

const Json& references() {
  static const Json values = Json::parse(runner_report::read_file(
      std::string(QOR_SOURCE_DIR) + "/tests/reports/reference/runner_fixture_references.json"));
  return values;
}

const std::vector<std::string> kLibraryTables = {"OptStart", "OptIterHistory", "OptResults", "OptConvergence",
                                                 "OptEnd"};

std::vector<std::string> library_tables_of(const Json& document) {
  std::vector<std::string> present;
  for (const std::string& name : kLibraryTables)
    if (!tables_named(document, name).empty()) present.push_back(name);
  return present;
}

std::vector<std::string> column_names(const Json& document, const std::string& table) {
  std::vector<std::string> names;
  const std::vector<Json> tables = tables_named(document, table);
  if (tables.empty()) return names;
  for (const auto& column : tables.front()["columns"]) names.push_back(column["name"].get<std::string>());
  return names;
}

// The value of a row of OptResults by its description.
double result_value(const Json& document, const std::string& description) {
  for (const auto& row : rows_of(document, "OptResults"))
    if (cell_text(row[0]) == description) return row[1].get<double>();
  ADD_FAILURE() << "no OptResults row " << description;
  return 0;
}

std::string with_options(const char* model, const char* procedure_options, const char* nloptions) {
  return std::string("proc tovarin data=plots") + procedure_options + "; class block trt; model y = trt; " + model +
         (nloptions[0] != 0 ? std::string(" nloptions ") + nloptions + ";" : std::string()) + " run;";
}

TEST(OptimizerTables, UnderNlprintTheyFollowTheFitsIterations) {
  struct Case {
    const char* what;
    const char* model;
    const char* reference;
  };
  const Case cases[] = {
      {"random intercept", "random intercept / subject=block;", "random_intercept_reml_criterion"},
      {"repeated AR(1)", "repeated trt / subject=block type=ar(1);", "ar1_reml_criterion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const runner_report::RunOutput plain = run_statements(with_options(c.model, "", ""));
    const runner_report::RunOutput printed = run_statements(with_options(c.model, " nlprint", ""));
    // Without NLPRINT the library writes nothing; with it the module leaves out its own.
    EXPECT_TRUE(library_tables_of(plain.document).empty()) << plain.listing;
    EXPECT_EQ(library_tables_of(printed.document), kLibraryTables) << printed.listing;
    EXPECT_TRUE(tables_named(printed.document, "IterHistory").empty());
    EXPECT_TRUE(tables_named(printed.document, "ConvergenceStatus").empty());
    EXPECT_EQ(column_names(printed.document, "OptIterHistory"),
              (std::vector<std::string>{"Iteration", "Evaluations", "ActiveBounds", "Objective", "Change",
                                        "MaxGradient"}));

    const Json module_rows = rows_of(plain.document, "IterHistory");
    const Json library_rows = rows_of(printed.document, "OptIterHistory");
    ASSERT_GE(module_rows.size(), 2U) << plain.listing;
    ASSERT_EQ(library_rows.size(), module_rows.size()) << printed.listing;
    long evaluations = 0;
    for (std::size_t i = 0; i < library_rows.size(); ++i) {
      SCOPED_TRACE(i);
      const Json& mine = library_rows[i];
      const Json& module = module_rows[i];
      EXPECT_EQ(mine[0].get<int>(), module[0].get<int>());
      // The module counts evaluations since its last report; the library counts them all.
      evaluations += module[1].get<long>();
      EXPECT_EQ(mine[1].get<long>(), evaluations);
      EXPECT_EQ(mine[2].get<int>(), 0);
      EXPECT_NEAR(mine[3].get<double>(), module[2].get<double>(), 1e-12 * module[2].get<double>());
      if (i == 0) {
        EXPECT_TRUE(is_missing_cell(mine[4]));
      } else {
        EXPECT_NEAR(mine[4].get<double>(), library_rows[i - 1][3].get<double>() - mine[3].get<double>(), 1e-9);
      }
      EXPECT_NEAR(mine[5].get<double>(), module[4].get<double>(), 1e-12 + 1e-9 * module[4].get<double>());
    }
    const double criterion = references().at(c.reference).get<double>();
    const double last = library_rows.back()[3].get<double>();
    EXPECT_NEAR(last, criterion, 1e-12 * criterion);
    EXPECT_EQ(result_value(printed.document, "Iterations"), library_rows.back()[0].get<double>());
    EXPECT_NEAR(result_value(printed.document, "Objective Function"), criterion, 1e-12 * criterion);
    EXPECT_GE(result_value(printed.document, "Evaluations"), static_cast<double>(evaluations));
    EXPECT_EQ(result_value(printed.document, "Objective Evaluations") +
                  result_value(printed.document, "Gradient Evaluations") +
                  result_value(printed.document, "Hessian Evaluations"),
              result_value(printed.document, "Evaluations"));
    const Json status = rows_of(printed.document, "OptConvergence");
    ASSERT_EQ(status.size(), 1U);
    EXPECT_EQ(status[0][0].get<int>(), 0);
    EXPECT_EQ(cell_text(status[0][1]), "GCONV convergence criterion satisfied (1e-08).");
    // One row per optimization parameter at the start and at the end; the fit's results stay.
    const Json start = rows_of(printed.document, "OptStart");
    const Json end = rows_of(printed.document, "OptEnd");
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(end.size(), start.size());
    EXPECT_NEAR(rows_of(printed.document, "FitStatistics")[0][1].get<double>(), criterion, 1e-12 * criterion);
    EXPECT_EQ(rows_of(printed.document, "CovParms"), rows_of(plain.document, "CovParms"));
  }
}

// The NLOPTIONS printing options choose the library's tables; NLOPTIONS NOPRINT none of them.
TEST(OptimizerTables, PrintingOptionsChooseTheTables) {
  struct Case {
    const char* nloptions;
    std::vector<std::string> tables;
    bool parameters_in_history;
  };
  const Case cases[] = {
      {"noprint", {}, false},
      {"psummary", {"OptResults", "OptConvergence"}, false},
      {"pshort", {"OptIterHistory", "OptResults", "OptConvergence"}, false},
      {"phistory", kLibraryTables, false},
      {"pshort phistparms", {"OptIterHistory", "OptResults", "OptConvergence"}, true},
      {"pall", kLibraryTables, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nloptions);
    const runner_report::RunOutput out =
        run_statements(with_options("random intercept / subject=block;", " nlprint", c.nloptions));
    EXPECT_EQ(library_tables_of(out.document), c.tables) << out.listing;
    EXPECT_EQ(rows_of(out.document, "CovParms").size(), 2U) << out.listing;
    if (!c.parameters_in_history) {
      if (!c.tables.empty() && c.tables[0] == "OptIterHistory") {
        EXPECT_EQ(column_names(out.document, "OptIterHistory").size(), 6U);
      }
      continue;
    }
    // One optimization parameter (the variance ratio): Parm1 is the iterate of each row, and
    // the last row's is the estimate at the end.
    const std::vector<std::string> columns = column_names(out.document, "OptIterHistory");
    ASSERT_EQ(columns.size(), 7U);
    EXPECT_EQ(columns[6], "Parm1");
    const Json history = rows_of(out.document, "OptIterHistory");
    ASSERT_FALSE(history.empty());
    const Json end = rows_of(out.document, "OptEnd");
    if (!end.empty()) {
      EXPECT_EQ(history.back()[6].get<double>(), end[0][1].get<double>());
    }
  }
}

// Printing options without NLPRINT say why nothing is printed.
TEST(OptimizerTables, PrintingOptionsWithoutNlprintAreNoted) {
  const runner_report::RunOutput out = run_statements(with_options("random intercept / subject=block;", "", "pall"));
  EXPECT_TRUE(library_tables_of(out.document).empty());
  EXPECT_NE(out.listing.find("The NLOPTIONS printing options take effect only with the NLPRINT option."),
            std::string::npos)
      << out.listing;
  EXPECT_FALSE(tables_named(out.document, "IterHistory").empty());
}

}  // namespace

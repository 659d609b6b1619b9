// Design columns of constructed effects against columns made in R (columns_reference.R):
// B-splines against splineDesign and bs(), truncated powers and natural cubic splines against
// their formulas, percentile knots against quantile(type = 2), polynomials and their centres
// and scales against polym() and scale(), MULTIMEMBER, COLLECTION and LAG against matrices built
// by hand. Every usable row of a step's data pass is compared, and the knots of the pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "effect_step.h"
#include "reference_file.h"

namespace {

using effects_test::run_effect_step;
using effects_test::StepRun;

// Agreement of the columns: the peer's values are exact formulas evaluated in doubles.
constexpr double kTolerance = 1e-10;

const nlohmann::json& references() {
  static const nlohmann::json document = [] {
    std::ifstream in = qor::testing::open_reference("tests/effects/references/columns.json");
    return nlohmann::json::parse(in);
  }();
  return document;
}

std::string data_csv() {
  const nlohmann::json& data = references()["data"];
  std::string out;
  for (std::size_t i = 0; i < data["names"].size(); ++i) out += (i > 0 ? "," : "") + data["names"][i].get<std::string>();
  out += '\n';
  for (const auto& row : data["rows"]) {
    for (std::size_t i = 0; i < row.size(); ++i) out += (i > 0 ? "," : "") + row[i].get<std::string>();
    out += '\n';
  }
  return out;
}

bool near(double a, double b) { return std::fabs(a - b) <= kTolerance * std::max(1.0, std::fabs(b)); }

// The largest disagreement between the step's usable rows and the reference matrix.
double worst_difference(const std::vector<std::vector<double>>& rows, const nlohmann::json& matrix) {
  double worst = 0;
  for (std::size_t i = 0; i < rows.size() && i < matrix.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size() && j < matrix[i].size(); ++j) {
      const double expected = matrix[i][j].get<double>();
      worst = std::max(worst, std::fabs(rows[i][j] - expected) / std::max(1.0, std::fabs(expected)));
    }
  }
  return worst;
}

TEST(ConstructedColumns, AgreeWithTheColumnsMadeInR) {
  const std::string csv = data_csv();
  const nlohmann::json& cases = references()["cases"];
  qor::testing::require_rows(cases.size(), 24, "columns.json cases");
  for (const auto& c : cases) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    const StepRun r = run_effect_step(csv, "class a b; " + c["statements"].get<std::string>() + " run;");
    ASSERT_EQ(r.groups.size(), 1u) << r.log;
    const auto& g = r.groups[0];
    const nlohmann::json& matrix = c["matrix"];
    ASSERT_EQ(g.fixed_rows.size(), matrix.size()) << r.log;
    ASSERT_EQ(g.p, static_cast<int>(matrix[0].size())) << r.log;
    const double worst = worst_difference(g.fixed_rows, matrix);
    EXPECT_LE(worst, kTolerance) << "largest relative difference " << worst;
    if (c.contains("knots")) {
      ASSERT_FALSE(g.pieces.empty());
      const auto& knots = g.pieces[0].knots;
      ASSERT_EQ(knots.size(), c["knots"].size());
      for (std::size_t v = 0; v < knots.size(); ++v) {
        ASSERT_EQ(knots[v].size(), c["knots"][v].size()) << "variable " << v;
        for (std::size_t k = 0; k < knots[v].size(); ++k) {
          EXPECT_TRUE(near(knots[v][k], c["knots"][v][k].get<double>())) << "knot " << k << ": " << knots[v][k];
        }
      }
    }
    for (const char* field : {"centres", "scales"}) {
      if (!c.contains(field)) continue;
      const auto& ours = std::string(field) == "centres" ? g.pieces[0].centres : g.pieces[0].scales;
      std::vector<double> expected;
      if (c[field].is_array()) expected = c[field].get<std::vector<double>>();
      else expected.push_back(c[field].get<double>());
      ASSERT_EQ(ours.size(), expected.size()) << field;
      for (std::size_t k = 0; k < ours.size(); ++k) EXPECT_TRUE(near(ours[k], expected[k])) << field << " " << ours[k];
    }
  }
}

// The checker fails on a matrix that differs in one value.
TEST(ConstructedColumns, TheComparisonSeesAWrongValue) {
  nlohmann::json matrix = nlohmann::json::array({nlohmann::json::array({0.5, 0.25}), nlohmann::json::array({1.0, 0.0})});
  const std::vector<std::vector<double>> rows = {{0.5, 0.25}, {1.0, 0.0}};
  EXPECT_EQ(worst_difference(rows, matrix), 0.0);
  matrix[1][1] = 1e-9;
  EXPECT_GT(worst_difference(rows, matrix), kTolerance);
}

}  // namespace

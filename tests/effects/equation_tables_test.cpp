// The level texts of constructed effects in the equation-shaped outputs of whole steps through
// the built runner: the Coef tables of LSMEANS E (fixed rows only: the pieces fixed effects use)
// and of ESTIMATE E with a random part (every piece), the MMEq table, and the BLUP= data set,
// whose solutions equal a dense GLS computation in base R on hand-built columns
// (blup_reference.R, references/blup.json).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_step.h"

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const fs::path kSource = QOR_SOURCE_DIR;

// A fixed COLLECTION of a2 and a random MULTIMEMBER of a1 and a2.
constexpr const char* kModel = R"(  class g a1 a2;
  effect lg = collection(a2);
  effect team = mm(a1 a2);
  model y = lg x;
  random team;
  random intercept / subject=g;
)";

const Texts kFixedLevels{"", "a2:A", "a2:B", "a2:C", "a2:D", ""};
const Texts kSubjectRows(10, "");

// The tables of one name in a run, in order.
std::vector<const nlohmann::json*> tables(const nlohmann::json& doc, const std::string& name) {
  std::vector<const nlohmann::json*> out;
  if (!doc.contains("steps")) return out;
  for (const nlohmann::json& step : doc["steps"]) {
    if (!step.contains("groups")) continue;
    for (const nlohmann::json& group : step["groups"]) {
      if (!group.contains("items")) continue;
      for (const nlohmann::json& item : group["items"])
        if (item.value("name", "") == name) out.push_back(&item);
    }
  }
  return out;
}

std::vector<std::string> column_names(const nlohmann::json& table) {
  std::vector<std::string> out;
  for (const nlohmann::json& c : table["columns"]) out.push_back(c.value("name", ""));
  return out;
}

// The texts of a column of a table; empty when the column is absent.
Texts texts(const nlohmann::json& table, const std::string& column) {
  const Texts names = column_names(table);
  Texts out;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (names[c] != column) continue;
    for (const nlohmann::json& row : table["rows"]) out.push_back(cell_text(row[c]));
  }
  return out;
}

Texts join(std::initializer_list<Texts> parts) {
  Texts out;
  for (const Texts& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ConstructedEquationTables : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor_constructed_tables_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file(kSource / "tests/effects/data/teams.csv", dir_ / "teams.csv");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ConstructedEquationTables, CoefAndMmeqShowThePieceLevels) {
  const auto r = runner_step::run_step(dir_, "coef", std::string("proc tovarin data=teams mmeq;\n") + kModel +
                                                         "  lsmeans lg / e;\n"
                                                         "  estimate 'r' intercept 1 lg 0.25 0.25 0.25 0.25 | team 1 0 0 0 / e;\n"
                                                         "run;\n",
                                       dir_);
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  const Texts team_levels{"A", "B", "C", "D"};
  const Texts blank6(6, ""), blank4(4, "");

  // ESTIMATE E with a random part: both pieces, the fixed rows then the random ones.
  const auto coef = tables(r.doc, "Coef");
  ASSERT_EQ(coef.size(), 2u);
  EXPECT_EQ(column_names(*coef[0]),
            (Texts{"LMatrix", "Effect", "lg", "team", "Subject", "Row1"}));
  EXPECT_EQ(texts(*coef[0], "lg"), join({kFixedLevels, blank4, kSubjectRows}));
  EXPECT_EQ(texts(*coef[0], "team"), join({blank6, team_levels, kSubjectRows}));
  const std::vector<double> row1 = runner_step::column_numbers(r.doc, "Coef", "Row1");
  ASSERT_EQ(row1.size(), 20u);
  EXPECT_EQ(row1[1], 0.25);  // lg a2:A
  EXPECT_EQ(row1[6], 1.0);   // team A

  // LSMEANS E: the fixed rows and the piece that fixed effects use; each level row holds 1 at
  // its own level.
  EXPECT_EQ(column_names(*coef[1])[2], "lg");
  EXPECT_EQ(texts(*coef[1], "team"), Texts{});
  EXPECT_EQ(texts(*coef[1], "lg"), kFixedLevels);

  // MMEq: every piece, rows as the Coef table with a random part.
  const auto mmeq = tables(r.doc, "MMEq");
  ASSERT_EQ(mmeq.size(), 1u);
  EXPECT_EQ(texts(*mmeq[0], "lg"), join({kFixedLevels, blank4, kSubjectRows}));
  EXPECT_EQ(texts(*mmeq[0], "team"), join({blank6, team_levels, kSubjectRows}));
  // The check sees a wrong column: the team texts do not pass for the lg texts.
  EXPECT_NE(texts(*mmeq[0], "lg"), join({blank6, team_levels, kSubjectRows}));
}

// The default iterative solve agrees with the dense reference to 1.04e-8 (relative to 1 + |x|);
// a direct solve to 1.4e-13.
constexpr double kSolution = 1e-7;

std::vector<std::vector<std::string>> read_csv(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) {
      std::erase(cell, '"');
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST_F(ConstructedEquationTables, BlupDataSetShowsThePieceLevelsAndTheSolutions) {
  std::ifstream in(kSource / "tests/effects/references/blup.json");
  ASSERT_TRUE(in.good()) << "references/blup.json is missing";
  const nlohmann::json reference = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(reference.contains("solution"));
  const auto r = runner_step::run_step(dir_, "blup", std::string("proc tovarin data=teams blup=teams_blup;\n") + kModel +
                                                         "  parms (1.5) (1.6) (0.8);\nrun;\n",
                                       dir_);
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  const auto rows = read_csv(dir_ / "teams_blup.csv");
  ASSERT_EQ(rows.size(), 21u);
  // a1 and a2 are members of the pieces only: no CLASS-value columns.
  ASSERT_EQ(rows[0], (Texts{"ParameterType", "Effect", "lg", "team", "Subject", "Solution"}));
  Texts lg, team;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), rows[0].size()) << "row " << i;
    lg.push_back(rows[i][2]);
    team.push_back(rows[i][3]);
    const double expected = reference["solution"][i - 1].get<double>();
    EXPECT_NEAR(std::stod(rows[i][5]), expected, kSolution * (1 + std::fabs(expected))) << "row " << i;
  }
  EXPECT_EQ(lg, join({kFixedLevels, Texts(4, ""), kSubjectRows}));
  EXPECT_EQ(team, join({Texts(6, ""), Texts{"A", "B", "C", "D"}, kSubjectRows}));
  EXPECT_EQ(rows[11][1] + "|" + rows[11][4], "Intercept|g 1");
}

// Two BY groups of the same data, the second with the members' levels renamed: each group's rows
// carry its own level texts, and its solutions equal the first group's row for row.
TEST_F(ConstructedEquationTables, BlupDataSetTakesEachByGroupsLevels) {
  {
    std::ifstream in(kSource / "tests/effects/data/teams.csv");
    std::ofstream out(dir_ / "teams_by.csv");
    std::string line;
    std::getline(in, line);
    out << "h," << line << "\n";
    std::vector<std::string> body;
    while (std::getline(in, line)) body.push_back(line);
    for (const std::string& l : body) out << "1," << l << "\n";
    // g,a1,a2,...: A-D become E-H in the member columns.
    for (std::string l : body) {
      std::size_t first = l.find(',');
      for (int member = 0; member < 2; ++member) {
        const std::size_t at = first + 1;
        l[at] = static_cast<char>(l[at] + 4);
        first = l.find(',', at);
      }
      out << "2," << l << "\n";
    }
  }
  const auto r = runner_step::run_step(dir_, "blup_by",
                                       "proc tovarin data=teams_by blup=teams_by_blup;\n  by h;\n" + std::string(kModel) +
                                           "  parms (1.5) (1.6) (0.8);\nrun;\n",
                                       dir_);
  ASSERT_EQ(r.exit_status, 0) << r.listing;
  const auto rows = read_csv(dir_ / "teams_by_blup.csv");
  ASSERT_EQ(rows.size(), 41u);
  ASSERT_EQ(rows[0], (Texts{"h", "ParameterType", "Effect", "lg", "team", "Subject", "Solution"}));
  Texts lg[2], team[2];
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), rows[0].size()) << "row " << i;
    const std::size_t group = i <= 20 ? 0 : 1;
    EXPECT_EQ(rows[i][0], group == 0 ? "1" : "2") << "row " << i;
    lg[group].push_back(rows[i][3]);
    team[group].push_back(rows[i][4]);
    if (group == 1) {
      EXPECT_EQ(rows[i][1] + rows[i][2] + rows[i][5], rows[i - 20][1] + rows[i - 20][2] + rows[i - 20][5]) << "row " << i;
      const double first = std::stod(rows[i - 20][6]);
      EXPECT_NEAR(std::stod(rows[i][6]), first, 1e-9 * (1 + std::fabs(first))) << "row " << i;
    }
  }
  EXPECT_EQ(lg[0], join({kFixedLevels, Texts(4, ""), kSubjectRows}));
  EXPECT_EQ(team[0], join({Texts(6, ""), Texts{"A", "B", "C", "D"}, kSubjectRows}));
  EXPECT_EQ(lg[1], join({Texts{"", "a2:E", "a2:F", "a2:G", "a2:H", ""}, Texts(4, ""), kSubjectRows}));
  EXPECT_EQ(team[1], join({Texts(6, ""), Texts{"E", "F", "G", "H"}, kSubjectRows}));
}

}  // namespace

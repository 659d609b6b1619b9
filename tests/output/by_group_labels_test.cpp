// The label columns of the result tables in every BY group: ParameterEstimates, SolutionR and
// the Coef table of TEST / E show the character CLASS values of every row in each of two and
// of three BY groups (the widths of one group are never carried into the next); a CLASS-value
// column shows its values in the variable's own format; character values longer than their
// TRUNCATE= width show their first characters in every labelled table.
#include <gtest/gtest.h>

#include <string>

#include "runner_support.h"

namespace {

using namespace output_test;

// Oats with Block and Variety as character CLASS variables, BY a numeric variable with `groups`
// values: the first 24 x `groups` rows of the data sorted by nitro.
std::string oats_by_nitro(int groups) {
  std::ifstream in = qor::testing::open_reference("tests/output/data/oats_by_nitro.csv");
  std::string line, text;
  std::getline(in, line);
  text = line + "\n";
  for (int k = 0; k < 18 * groups && std::getline(in, line); ++k) text += line + "\n";
  return text;
}

// Every row of `table` has a non-blank value in column `column`, except rows whose Effect is
// one of `unlabelled`.
void expect_labelled(const json* table, const std::string& column, const std::string& unlabelled,
                     const std::string& where) {
  ASSERT_NE(table, nullptr) << where;
  const int k = column_index(*table, column);
  ASSERT_GE(k, 0) << where << ": no column " << column;
  const int effect = column_index(*table, "Effect");
  for (const json& row : (*table)["rows"]) {
    if (effect >= 0 && row[effect] == unlabelled) continue;
    EXPECT_TRUE(row[k].is_string() && !row[k].get<std::string>().empty()) << where << ": " << row.dump();
  }
}

TEST(ByGroupLabels, ClassValueColumnsInEveryGroup) {
  for (int groups : {2, 3}) {
    Library library;
    library.write("oats.csv", oats_by_nitro(groups));
    const RunResult run = library.run(
        "proc tovarin data=oats;\n  by nitro;\n  class Block Variety;\n"
        "  model yield = Variety / solution;\n  random Block / solution;\n  test Variety / e;\nrun;\n");
    ASSERT_EQ(run.step_status(), 0) << run.log;
    const auto fixed = find_tables(run.document, "ParameterEstimates");
    const auto random = find_tables(run.document, "SolutionR");
    const auto coef = find_tables(run.document, "Coef");
    ASSERT_EQ(fixed.size(), static_cast<std::size_t>(groups));
    ASSERT_EQ(random.size(), static_cast<std::size_t>(groups));
    ASSERT_EQ(coef.size(), static_cast<std::size_t>(groups));
    for (int g = 0; g < groups; ++g) {
      const std::string where = std::to_string(groups) + " groups, group " + std::to_string(g + 1);
      expect_labelled(fixed[g], "Variety", "Intercept", where + " ParameterEstimates");
      expect_labelled(random[g], "Block", "", where + " SolutionR");
      expect_labelled(coef[g], "Variety", "Intercept", where + " Coef");
    }
  }
}

// A numeric CLASS variable with the format 5.2 (declared in the side file) keeps it in the
// CLASS-value columns of the solution tables; a character one its $ format.
TEST(ByGroupLabels, ClassValueColumnsTakeTheVariablesFormat) {
  Library library;
  library.add("tests/output/data/oats_by_nitro.csv", "oats");
  library.write("oats.schema.json",
                "{\"variables\": {\"nitro\": {\"format\": \"5.2\"}, \"Block\": {\"format\": \"$6.\"}}}");
  const RunResult run = library.run(
      "proc tovarin data=oats;\n  class Block nitro;\n"
      "  model yield = nitro / solution;\n  random Block / solution;\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const auto fixed = find_tables(run.document, "ParameterEstimates");
  const auto random = find_tables(run.document, "SolutionR");
  ASSERT_EQ(fixed.size(), 1u);
  ASSERT_EQ(random.size(), 1u);
  const int nitro = column_index(*fixed[0], "nitro");
  ASSERT_GE(nitro, 0);
  EXPECT_EQ((*fixed[0])["columns"][nitro]["format"], "F5.2");
  const int block = column_index(*random[0], "Block");
  ASSERT_GE(block, 0);
  EXPECT_EQ((*random[0])["columns"][block]["format"], "$6.");
  EXPECT_NE(run.log.find(" 0.20 "), std::string::npos) << run.log;
}

// CLASS texts of 156 to 184 characters under TRUNCATE=5: the levels are formed from the first
// five characters, and the solution, LS-means and difference rows show just those (in the
// JSON document and the listing), never a neighbouring value or bytes from past the value.
TEST(ByGroupLabels, TextsLongerThanTheirTruncateWidth) {
  const char* a_levels[] = {"North", "South", "Westy"};
  const char* b_levels[] = {"Early", "Later"};
  std::string data = "subj,a,b,y\n";
  for (int s = 0; s < 8; ++s) {
    const std::string subj = "S000" + std::to_string(s) + std::string(151 + 4 * s, 'a' + s);
    for (int i = 0; i < 6; ++i) {
      const std::string a = std::string(a_levels[i % 3]) + std::string(150 + (7 * i + s) % 30, 'x');
      const std::string b = std::string(b_levels[(i + s) % 2]) + std::string(155 + (3 * i + s) % 25, 'p');
      const double y = 10 + 0.3 * s + 1.1 * (i % 3) + 0.7 * ((i + s) % 2) + 0.1 * ((5 * i + 3 * s) % 7 - 3);
      data += subj + "," + a + "," + b + "," + std::to_string(y) + "\n";
    }
  }
  Library library;
  library.write("long.csv", data);
  const RunResult run = library.run(
      "proc tovarin data=long;\n  class subj a b / truncate=5;\n  model y = a b / solution;\n"
      "  random intercept / subject=subj;\n  lsmeans a b / diff;\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  using Texts = std::vector<std::string>;
  // The column's cells in the n-th table of that name (one table per effect).
  auto texts = [&](const std::string& table, std::size_t n, const std::string& column) {
    Texts out;
    const auto found = find_tables(run.document, table);
    if (found.size() <= n) return out;
    const int k = column_index(*found[n], column);
    if (k < 0) return out;
    for (const json& row : (*found[n])["rows"]) out.push_back(row[k].is_string() ? row[k].get<std::string>() : "?");
    return out;
  };
  EXPECT_EQ(texts("ParameterEstimates", 0, "a"), (Texts{"", "North", "South", "Westy", "", ""}));
  EXPECT_EQ(texts("ParameterEstimates", 0, "b"), (Texts{"", "", "", "", "Early", "Later"}));
  EXPECT_EQ(texts("LSMeans", 0, "a"), (Texts{"North", "South", "Westy"}));
  EXPECT_EQ(texts("LSMeans", 1, "b"), (Texts{"Early", "Later"}));
  EXPECT_EQ(texts("Diffs", 0, "a"), (Texts{"North", "North", "South"}));
  EXPECT_EQ(texts("Diffs", 0, "_a"), (Texts{"South", "Westy", "Westy"}));
  EXPECT_EQ(texts("Diffs", 1, "b"), (Texts{"Early"}));
  EXPECT_EQ(texts("Diffs", 1, "_b"), (Texts{"Later"}));
  // The listing holds no byte from outside a value and no text past the first five characters.
  EXPECT_EQ(run.log.find('\x01'), std::string::npos);
  EXPECT_EQ(run.log.find("Northx"), std::string::npos);
  EXPECT_EQ(run.log.find("Earlyp"), std::string::npos);
  EXPECT_NE(run.log.find("Westy"), std::string::npos);
}

}  // namespace

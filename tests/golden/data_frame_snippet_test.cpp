// The lines docs/tables.md gives for turning a table of the JSON file into a data frame (R with
// jsonlite, Python with pandas) run on a real output: every column comes out with its type
// (numbers numeric, texts text), NA exactly where the JSON holds a missing number, and the
// numbers of the table. The table is the spline example's solution, whose last row is aliased
// (missing standard error, DF, t value and p-value).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>

#include "reports/capture_command.h"

namespace {

const std::string kSource = QOR_SOURCE_DIR;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first fenced block of the given language in the Markdown text.
std::string fenced_block(const std::string& markdown, const std::string& language) {
  const std::string open = "```" + language + "\n";
  const std::size_t start = markdown.find(open);
  if (start == std::string::npos) return {};
  const std::size_t body = start + open.size();
  const std::size_t end = markdown.find("```", body);
  return end == std::string::npos ? std::string() : markdown.substr(body, end - body);
}

struct ColumnSummary {
  std::string kind;  // "num" or "char"
  int missing = 0;
  double sum = 0;
};

// Each column of the table as the JSON file has it: its type, its missing cells and the sum of
// its numbers.
std::map<std::string, ColumnSummary> expected_columns(const nlohmann::json& table) {
  std::map<std::string, ColumnSummary> columns;
  const auto& defs = table["columns"];
  for (std::size_t j = 0; j < defs.size(); ++j) {
    ColumnSummary& c = columns[defs[j]["name"].get<std::string>()];
    c.kind = defs[j]["type"].get<std::string>();
    for (const auto& row : table["rows"]) {
      const auto& cell = row[j];
      if (cell.is_null() || cell.is_object()) ++c.missing;
      else if (cell.is_number()) c.sum += cell.get<double>();
    }
  }
  return columns;
}

// Lines "name|kind|missing|sum" as the snippets' data frames print them.
std::map<std::string, ColumnSummary> printed_columns(const std::string& output) {
  std::map<std::string, ColumnSummary> columns;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, kind, missing, sum;
    if (!std::getline(fields, name, '|') || !std::getline(fields, kind, '|') || !std::getline(fields, missing, '|') ||
        !std::getline(fields, sum)) {
      continue;
    }
    columns[name] = {kind, std::stoi(missing), std::stod(sum)};
  }
  return columns;
}

class DataFrameSnippet : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qor_snippet_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    const std::string command = std::string(QOR_RUNNER_PATH) + " run " + kSource + "/examples/spline.qor --data " +
                                kSource + "/examples/data --json " + (folder_ / "out.json").string() +
                                " >/dev/null 2>&1";
    ASSERT_EQ(capture_command(command).status, 0);
    const auto document = nlohmann::json::parse(read_text((folder_ / "out.json").string()));
    for (const auto& item : document["steps"][0]["groups"][0]["items"]) {
      if (item.value("name", "") == "ParameterEstimates") expected_ = expected_columns(item);
    }
    ASSERT_FALSE(expected_.empty());
    doc_ = read_text(kSource + "/docs/tables.md");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs the snippet with `check` after it from the folder of out.json and compares the printed
  // columns with the JSON's.
  void check_snippet(const std::string& snippet, const std::string& check, const std::string& interpreter) {
    ASSERT_FALSE(snippet.empty());
    const std::filesystem::path script = folder_ / "snippet";
    std::ofstream(script) << snippet << check;
    const CapturedCommand run = capture_command("cd " + folder_.string() + " && " + interpreter + " " + script.string() + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
    const auto printed = printed_columns(run.output);
    ASSERT_EQ(printed.size(), expected_.size()) << run.output;
    for (const auto& [name, want] : expected_) {
      const auto got = printed.find(name);
      ASSERT_NE(got, printed.end()) << name << "\n" << run.output;
      EXPECT_EQ(got->second.kind, want.kind) << name;
      EXPECT_EQ(got->second.missing, want.missing) << name;
      EXPECT_NEAR(got->second.sum, want.sum, 1e-8 * (1 + std::fabs(want.sum))) << name;
    }
  }

  std::filesystem::path folder_;
  std::map<std::string, ColumnSummary> expected_;
  std::string doc_;
};

TEST_F(DataFrameSnippet, PandasReadsTheTable) {
  check_snippet(fenced_block(doc_, "python"),
                "for name in df.columns:\n"
                "    col = df[name]\n"
                "    num = pd.api.types.is_numeric_dtype(col)\n"
                "    print('%s|%s|%d|%.12g' % (name, 'num' if num else 'char', col.isna().sum(), col.sum() if num else 0))\n",
                // Debian's interpreter, which has the pandas of scripts/packages.d.
                std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
}

TEST_F(DataFrameSnippet, JsonliteReadsTheTable) {
  if (capture_command("Rscript -e 'library(jsonlite)' >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "R with jsonlite is not installed (scripts/setup --peers)";
  }
  check_snippet(fenced_block(doc_, "r"),
                "for (n in names(df)) { v <- df[[n]]; num <- is.numeric(v)\n"
                "  cat(sprintf('%s|%s|%d|%.12g\\n', n, if (num) 'num' else 'char', sum(is.na(v)),"
                " if (num) sum(v, na.rm = TRUE) else 0)) }\n",
                "Rscript");
}

}  // namespace

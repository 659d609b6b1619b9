// The HTML page of a run, loaded in a real headless browser (Debian's chromium): the page the
// browser builds holds every table of the run's JSON file, in order, under its title and with
// its rows, and its cells read as the listing's do (a number below 1 keeps its leading zero,
// CLASS values with blanks stay apart). Skipped, with the reason, when chromium is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reports/capture_command.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string browser() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

// One table of the page as the browser built it.
struct PageTable {
  std::string caption;
  std::size_t body_rows = 0;
  std::vector<std::string> cells;  // the text of every td
};

std::string inner_text(const std::string& html) { return std::regex_replace(html, std::regex("<[^>]*>"), ""); }

std::vector<PageTable> tables_of(const std::string& dom) {
  std::vector<PageTable> tables;
  const std::regex table_re("<table[^>]*>([\\s\\S]*?)</table>");
  const std::regex caption_re("<caption>([\\s\\S]*?)</caption>");
  const std::regex body_re("<tbody>([\\s\\S]*?)</tbody>");
  const std::regex row_re("<tr[ >]");
  const std::regex cell_re("<td[^>]*>([\\s\\S]*?)</td>");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), table_re); it != std::sregex_iterator(); ++it) {
    const std::string table = (*it)[1];
    PageTable t;
    std::smatch m;
    if (std::regex_search(table, m, caption_re)) t.caption = inner_text(m[1]);
    if (std::regex_search(table, m, body_re)) {
      const std::string body = m[1];
      t.body_rows = static_cast<std::size_t>(std::distance(std::sregex_iterator(body.begin(), body.end(), row_re), std::sregex_iterator()));
      for (auto c = std::sregex_iterator(body.begin(), body.end(), cell_re); c != std::sregex_iterator(); ++c) t.cells.push_back(inner_text((*c)[1]));
    }
    tables.push_back(std::move(t));
  }
  return tables;
}

// Title and row count of every table of the JSON file, in the order of the page.
void json_tables(const nlohmann::json& items, std::vector<std::pair<std::string, std::size_t>>& out) {
  for (const auto& item : items) {
    if (item.value("kind", "") == "table") out.emplace_back(item["title"].get<std::string>(), item["rows"].size());
    if (item.contains("items")) json_tables(item["items"], out);
  }
}

TEST(HtmlInBrowser, EveryTableOfTheRunIsOnThePage) {
  const std::string chromium = browser();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it from scripts/packages.d/browser.txt)";
  const fs::path folder = fs::temp_directory_path() / ("qor_browser_" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string source = QOR_SOURCE_ROOT;
  const CapturedCommand run = capture_command(std::string(QOR_RUNNER_PATH) + " run " + source + "/examples/splitplot.qor --data " +
                                              source + "/examples/data --json " + (folder / "run.json").string() + " --html " +
                                              (folder / "run.html").string() + " >/dev/null 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  // One browser start for the page; a private profile, no network, no extensions.
  const CapturedCommand load = capture_command(
      "timeout 120 " + chromium + " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions " +
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      (folder / "profile").string() + " --dump-dom file://" + (folder / "run.html").string() + " 2>/dev/null");
  ASSERT_EQ(load.status, 0) << "chromium could not load the page";
  const std::vector<PageTable> page = tables_of(load.output);

  const auto document = nlohmann::json::parse(read_file(folder / "run.json"));
  std::vector<std::pair<std::string, std::size_t>> expected;
  for (const auto& step : document["steps"])
    for (const auto& group : step["groups"]) json_tables(group["items"], expected);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(page.size(), expected.size()) << load.output;
  for (std::size_t i = 0; i < page.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(page[i].caption, expected[i].first);
    EXPECT_EQ(page[i].body_rows, expected[i].second);
    // A number shows its leading zero in every column: "0.55", never ".55" beside "0.01".
    for (const std::string& cell : page[i].cells)
      EXPECT_FALSE(std::regex_match(cell, std::regex("-?\\.[0-9].*"))) << cell;
    if (page[i].caption == "Class Level Information") {
      EXPECT_NE(std::find(page[i].cells.begin(), page[i].cells.end(), "\"Golden Rain\" \"Marvellous\" \"Victory\""),
                page[i].cells.end());
    }
  }
  fs::remove_all(folder);
}

}  // namespace

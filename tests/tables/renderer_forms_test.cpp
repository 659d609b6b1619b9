// Renderer details on small documents: wide tables split into panels that repeat the
// leading label columns, and JSON spellings of doubles, infinities and invalid UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "qor/host/tables/table_render.h"

namespace qt = qor::tables;

namespace {

qt::TableDocument one_table(qt::DocTable table) {
  qt::TableDocument document;
  qt::DocByGroup group;
  group.items.push_back(qt::DocItem{std::move(table)});
  document.steps.push_back(qt::DocStep{"TOVARIN", 0, {}, {group}});
  return document;
}

qt::DocColumn text_column(const char* name) { return qt::DocColumn{name, name, "", false, "$12.", false, false, 0}; }
qt::DocColumn number_column(const char* name) { return qt::DocColumn{name, name, "", true, "BEST12.", false, false, 0}; }

qt::DocTable wide_table() {
  qt::DocTable table;
  table.name = "Wide";
  table.title = "Wide";
  table.columns = {text_column("Effect"), text_column("Trt"), number_column("Col1"), number_column("Col2"),
                   number_column("Col3"), number_column("Col4"), number_column("Col5")};
  table.rows = {{std::string("Intercept"), std::string("a"), 1.5, 22.25, 333.125, 4444.0625, 55555.03125},
                {std::string("x"), std::string("b"), 2.0, 3.0, 4.0, 5.0, 6.0}};
  return table;
}

struct PanelCase {
  int page_width;
  const char* expected;
};

TEST(ListingRenderer, WideTablesSplitIntoPanelsRepeatingLabelColumns) {
  const PanelCase cases[] = {
      {40,
       "Wide\n\n"
       "Effect     Trt  Col1   Col2     Col3\n"
       "Intercept  a     1.5  22.25  333.125\n"
       "x          b       2      3        4\n\n"
       "Effect     Trt       Col4         Col5\n"
       "Intercept  a    4444.0625  55555.03125\n"
       "x          b            5            6\n\n"},
      {120,
       "Wide\n\n"
       "Effect     Trt  Col1   Col2     Col3       Col4         Col5\n"
       "Intercept  a     1.5  22.25  333.125  4444.0625  55555.03125\n"
       "x          b       2      3        4          5            6\n\n"},
  };
  for (const PanelCase& c : cases) {
    EXPECT_EQ(qt::render_listing(one_table(wide_table()), {c.page_width}), c.expected) << c.page_width;
  }
}

struct JsonCase {
  const char* what;
  qt::TableCell cell;
  const char* expected;  // the cell as written in the row
};

TEST(JsonRenderer, CellSpellings) {
  const JsonCase cases[] = {
      {"17 significant digits", 1.0 / 3.0, "0.33333333333333331"},
      {"integral double", 2.0, "2"},
      {"large double", 1e300, "1.0000000000000001e+300"},
      {"minus infinity", -INFINITY, "{\"missing\":\".M\"}"},
      {"plain NaN", std::nan(""), "{\"missing\":\".\"}"},
      {"integer", std::int64_t{-7}, "-7"},
      {"empty", std::monostate{}, "null"},
      {"quotes and control", std::string("a\"b\n"), "\"a\\\"b\\n\""},
      {"invalid UTF-8", std::string("x\xff"), "\"x\xEF\xBF\xBD\""},
  };
  for (const JsonCase& c : cases) {
    qt::DocTable table;
    table.columns = {number_column("V")};
    table.rows = {{c.cell}};
    std::string json = qt::render_json(one_table(table));
    std::string row = std::string("\"rows\":[[") + c.expected + "]]";
    EXPECT_NE(json.find(row), std::string::npos) << c.what << ": " << json;
    EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded()) << c.what;
  }
}

}  // namespace

// Renderer details on small documents: wide tables split into panels that repeat the
// leading label columns, spanning headers over columns (also across panels and in HTML and
// JSON), rules before the rows the control column marks, and JSON spellings of doubles,
// infinities and invalid UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "qor/host/tables/table_render.h"

namespace qt = qor::tables;

namespace {

// Wraps one table in the smallest document that renders: one step holding one group holding one
// item. The JSON tests rely on this when they reach the table as steps[0], groups[0], items[0].
qt::TableDocument one_table(qt::DocTable table) {
  qt::TableDocument document;
  qt::DocByGroup group;
  group.items.push_back(qt::DocItem{std::move(table)});
  document.steps.push_back(qt::DocStep{"TOVARIN", 0, {}, {group}, {}, true});
  return document;
}

// The name fills the label too, so headings show it until a test overwrites the label, as
// period_table does. Text columns come out left-aligned in the listing and number columns
// right-aligned.
qt::DocColumn text_column(const char* name) { return qt::DocColumn{name, name, "", false, "$12.", false, false, 0}; }
qt::DocColumn number_column(const char* name) { return qt::DocColumn{name, name, "", true, "BEST12.", false, false, 0}; }

qt::DocTable wide_table() {
  qt::DocTable table;
  table.name = "Wide";
  table.title = "Wide";
  // The numbers below are exact binary fractions, so they print in full, and each column is wider
  // than the one before: 4, 5, 7, 9 and 11 characters for Col1 to Col5.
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
  // Columns are as wide as their longest cell or heading, with two blanks between them. Effect to
  // Col3 take 9+3+4+5+7 plus four gaps, 36 characters; Col4 would make 47, so a page of 40 breaks
  // there. The second panel repeats Effect and Trt and needs 38. The whole table needs 60 and
  // stays in one piece at 120.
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

// Subjects by period: the period columns P1..P3 (labelled 1..3) under one header; a hidden
// column inside the span takes no room.
qt::DocTable period_table(const char* header) {
  qt::DocTable table;
  table.name = "Periods";
  table.title = "Periods";
  // The value 99 in this column must not show up in any listing, which makes a leak easy to spot.
  qt::DocColumn hidden = number_column("Hidden");
  hidden.hidden = true;
  table.columns = {number_column("Subj"), number_column("P1"), hidden, number_column("P2"), number_column("P3")};
  // The hidden column at index 2 shares the label 1 with P1, so the visible headings still run 1,
  // 2, 3: index 3 gets 2 and index 4 gets 3.
  for (size_t c = 1; c < table.columns.size(); ++c) table.columns[c].label = std::to_string(c == 1 ? 1 : c - 1);
  // The NaN is a missing value and prints as a single dot.
  table.rows = {{1.0, 10.0, 99.0, 20.0, 30.0}, {2.0, 40.0, 99.0, std::nan(""), 60.0}};
  // Both ends are inclusive indexes into all columns, hidden ones counted. The range 1 to 4
  // therefore holds four columns, of which three are visible.
  table.spanning_headers = {qt::DocSpanningHeader{header, 1, 4}};
  return table;
}

struct SpanCase {
  const char* what;
  qt::DocTable table;
  int page_width;
  const char* expected;
};

TEST(ListingRenderer, SpanningHeadersCentreTheirTextOverTheirColumns) {
  qt::DocTable wide = wide_table();
  // The page of 40 breaks between Col3 and Col4, inside this range. The part over Col2 and Col3 is
  // 5+2+7 = 14 wide and gets four dashes on each side of the text; the part over Col4 is 9 wide
  // and gets one and two.
  wide.spanning_headers = {qt::DocSpanningHeader{"Dose", 3, 5}};  // Col2 .. Col4
  // The three period columns span 2+2+2+2+2 = 10 characters. A one-letter text with its two blanks
  // leaves seven dashes, three left and four right, so the odd one goes right. "Week of the study"
  // has 17 characters and wraps into two centred lines, with a full rule of 10 below them.
  const SpanCase cases[] = {
      {"text between dashes", period_table("t"), 80,
       "Periods\n\n"
       "      --- t ----\n"
       "Subj   1   2   3\n"
       "   1  10  20  30\n"
       "   2  40   .  60\n\n"},
      {"text too long: wrapped above a rule", period_table("Week of the study"), 80,
       "Periods\n\n"
       "       Week of\n"
       "      the study\n"
       "      ----------\n"
       "Subj   1   2   3\n"
       "   1  10  20  30\n"
       "   2  40   .  60\n\n"},
      {"split over two panels: each part over its columns", wide, 40,
       "Wide\n\n"
       "                      ---- Dose ----\n"
       "Effect     Trt  Col1   Col2     Col3\n"
       "Intercept  a     1.5  22.25  333.125\n"
       "x          b       2      3        4\n\n"
       "                - Dose --\n"
       "Effect     Trt       Col4         Col5\n"
       "Intercept  a    4444.0625  55555.03125\n"
       "x          b            5            6\n\n"},
  };
  for (const SpanCase& c : cases) {
    EXPECT_EQ(qt::render_listing(one_table(c.table), {c.page_width}), c.expected) << c.what;
  }
}

// The control column's "-" draws a rule across the table before its row (not before the first
// row, which has nothing above it to separate from).
TEST(ListingRenderer, ControlColumnMarksRulesBetweenRows) {
  qt::DocTable table;
  table.name = table.title = "Roles";
  qt::DocColumn control = text_column("Control");
  // Hiding the column keeps its marks out of the output while the renderer can still read them
  // from the rows.
  control.hidden = true;
  table.columns = {control, text_column("Label"), number_column("N")};
  table.rows = {{std::string("-"), std::string("a"), 1.0},
                {std::string(""), std::string("b"), 2.0},
                {std::string("-"), std::string("c"), 3.0},
                {std::string(""), std::string("d"), 4.0}};
  // The index counts the hidden column. The expected rule is 8 characters, the width of the
  // visible columns: 5 + 2 + 1.
  table.rule_column = 0;
  EXPECT_EQ(qt::render_listing(one_table(table), {80}),
            "Roles\n\nLabel  N\na      1\nb      2\n--------\nc      3\nd      4\n\n");
  // Without a rule column the "-" cells are plain hidden data, so the same rows print with no
  // rule.
  table.rule_column.reset();
  EXPECT_EQ(qt::render_listing(one_table(table), {80}), "Roles\n\nLabel  N\na      1\nb      2\nc      3\nd      4\n\n");
  // The lambda marks a copy, because the rule column of the table itself was cleared above.
  const std::string html = qt::render_html(one_table([&] {
    qt::DocTable marked = table;
    marked.rule_column = 0;
    return marked;
  }()));
  // HTML carries the rule as a class on the row. The search text also proves that the control cell
  // is left out, since the first cell after the row tag is the label.
  EXPECT_NE(html.find("<tr class=\"rule\"><td>c</td>"), std::string::npos) << html;
}

TEST(HtmlRenderer, SpanningHeaderIsOneCellOverItsColumns) {
  const std::string html = qt::render_html(one_table(period_table("t")));
  // The empty cell stands over Subj. The colspan is 3, not 4, because the hidden column has no
  // cell in the HTML table.
  EXPECT_NE(html.find("<tr><th></th><th class=\"spanning\" scope=\"colgroup\" colspan=\"3\">t</th></tr>"),
            std::string::npos)
      << html;
}

// Spanning headers are an optional member of a table: named by their first and last column.
TEST(JsonRenderer, SpanningHeadersNameTheirColumns) {
  const nlohmann::json with = nlohmann::json::parse(qt::render_json(one_table(period_table("t"))));
  const nlohmann::json& table = with["steps"][0]["groups"][0]["items"][0];
  // The ends are written as column names rather than indexes, and the hidden column between them
  // is not mentioned.
  EXPECT_EQ(table["spanning_headers"], nlohmann::json::parse(R"([{"label":"t","first":"P1","last":"P3"}])"));
  const nlohmann::json without = nlohmann::json::parse(qt::render_json(one_table(wide_table())));
  EXPECT_FALSE(without["steps"][0]["groups"][0]["items"][0].contains("spanning_headers"));
}

struct JsonCase {
  const char* what;
  qt::TableCell cell;
  const char* expected;  // the cell as written in the row
};

TEST(JsonRenderer, CellSpellings) {
  // Each value type has its own spelling: missing doubles become an object, an empty cell becomes
  // null, and the invalid byte 0xFF is replaced by the three bytes of U+FFFD.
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
    // The raw text is compared because parsing would hide the spelling: a differently written
    // number can parse to the same double. The brackets pin the cell as the only one in the only
    // row.
    std::string row = std::string("\"rows\":[[") + c.expected + "]]";
    EXPECT_NE(json.find(row), std::string::npos) << c.what << ": " << json;
    // With exceptions switched off, a parse failure yields a discarded value, so a bad case is
    // reported by name and the loop goes on.
    EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded()) << c.what;
  }
}

}  // namespace

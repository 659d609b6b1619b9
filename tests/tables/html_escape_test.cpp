// The HTML file is well-formed and escapes every text: a table whose title, labels,
// CLASS values and BY value hold markup characters, quotes and an invalid UTF-8 byte is
// parsed back with libxml2 and its texts compared with the originals.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor/host/tables/table_render.h"

namespace qt = qor::tables;

namespace {

// Appends the text of every element with the given name, in document order: the loop walks the
// siblings, the recursion the children. A null node ends it, so a leaf adds nothing. The texts are
// copies and stay valid once the tree is freed.
void collect_texts(xmlNode* node, const char* element, std::vector<std::string>& out) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), element) == 0) {
      // libxml2 returns an allocated string that the caller must free with xmlFree. Entities are
      // already resolved in it, so an escaped character compares equal to the original.
      xmlChar* content = xmlNodeGetContent(node);
      out.emplace_back(reinterpret_cast<const char*>(content));
      xmlFree(content);
    }
    // Runs for a matching element too, so a match nested inside another match is listed after it.
    collect_texts(node->children, element, out);
  }
}

TEST(HtmlRenderer, MarkupInUserTextsIsEscapedAndTheFileParses) {
  qt::DocTable table;
  table.name = "ClassLevels";
  table.title = "Levels of <Trt> & \"Dose\"";
  table.headings = {"Heading 'one' <b>"};
  table.columns = {qt::DocColumn{"Class", "Class <&>", "", false, "$12.", false, false, 0},
                   qt::DocColumn{"N", "N \"obs\"", "", true, "BEST8.", false, false, 0}};
  // Written raw, the first cell would end its td and open a script element. The second row holds
  // byte 0xFF, which cannot occur in UTF-8 and would make the parser reject the page.
  table.rows = {{std::string("</td><script>x</script>"), std::int64_t{3}},
                {std::string("bad \xff byte & 'q'"), std::int64_t{4}}};
  qt::TableDocument document;
  qt::DocByGroup group;
  group.by = std::vector<qt::ByValue>{{"Site", std::string("<North>")}};
  group.items.push_back(qt::DocItem{table});
  document.steps.push_back(qt::DocStep{"TOVARIN", 0, {}, {group}, {}, true});

  std::string html = qt::render_html(document);
  // Without the recover option the parser returns null for input that is not well-formed, so the
  // null check below is the well-formedness test. The flags bar network access and silence the
  // parser's own messages.
  xmlDoc* parsed = xmlReadMemory(html.data(), static_cast<int>(html.size()), "out.html", "UTF-8",
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(parsed, nullptr) << html;
  xmlNode* root = xmlDocGetRootElement(parsed);
  std::vector<std::string> captions, headers, cells, by_lines, scripts;
  collect_texts(root, "caption", captions);
  collect_texts(root, "th", headers);
  collect_texts(root, "td", cells);
  collect_texts(root, "h3", by_lines);
  collect_texts(root, "script", scripts);
  xmlFreeDoc(parsed);

  EXPECT_EQ(captions, std::vector<std::string>{"Levels of <Trt> & \"Dose\""});
  EXPECT_EQ(headers, (std::vector<std::string>{"Heading 'one' <b>", "Class <&>", "N \"obs\""}));
  // Two rows of two columns, read row by row, so indexes 0 and 2 are the Class cells. The
  // assertion stops the test before an index could run past the end.
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0], "</td><script>x</script>");
  // The bad byte comes back as U+FFFD, three bytes in UTF-8, and the text around it is unchanged.
  EXPECT_EQ(cells[2], "bad \xEF\xBF\xBD byte & 'q'");
  // An unescaped first cell would show up here as an element.
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(by_lines, std::vector<std::string>{"Site=<North>"});
}

// The page says where its tables came from (program file, data set, date), shows each step's
// NOTE/WARNING/ERROR lines with their severity, escaped, and keeps captions on one line.
TEST(HtmlRenderer, HeaderAndStepLogAreShown) {
  qt::DocTable table;
  table.name = "IterHistory";
  table.title = "A caption long enough that a narrow table would wrap it onto several lines";
  table.columns = {qt::DocColumn{"N", "N", "", true, "BEST8.", false, false, 0}};
  table.rows = {{std::int64_t{1}}};
  qt::DocByGroup group;
  group.items.push_back(qt::DocItem{table});
  qt::TableDocument document;
  // The numbers of the log entries, such as 856 and 1, do not appear in the expected lines further
  // down, which join only severity and text.
  document.steps.push_back(qt::DocStep{"TOVARIN",
                                       1012,
                                       {{856, 1, "NOTE", "Fitting <start>"},
                                        {174, 6, "ERROR", "MODEL statement, line 3: Variable Dayz not found."}},
                                       {group},
                                       "sleep & wake",
                                       true});

  const std::string html = qt::render_html(document, qt::HtmlPage{"programs/a<b>.qor", "2026-01-02 03:04"});
  xmlDoc* parsed = xmlReadMemory(html.data(), static_cast<int>(html.size()), "out.html", "UTF-8",
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(parsed, nullptr) << html;
  std::vector<std::string> terms, details, log_lines;
  xmlNode* root = xmlDocGetRootElement(parsed);
  collect_texts(root, "dt", terms);
  collect_texts(root, "dd", details);
  collect_texts(root, "li", log_lines);
  xmlFreeDoc(parsed);
  EXPECT_EQ(terms, (std::vector<std::string>{"Program", "Data set", "Date"}));
  // The middle value comes from the step, the other two from the HtmlPage argument; their order
  // must match the dt terms.
  EXPECT_EQ(details, (std::vector<std::string>{"programs/a<b>.qor", "sleep & wake", "2026-01-02 03:04"}));
  EXPECT_EQ(log_lines, (std::vector<std::string>{"NOTE: Fitting <start>",
                                                 "ERROR: MODEL statement, line 3: Variable Dayz not found."}));
  // These two checks search the raw page, since collect_texts drops attributes. The style rule is
  // matched character for character, so even a changed space fails.
  EXPECT_NE(html.find("<li class=\"error\">"), std::string::npos);
  EXPECT_NE(html.find("caption{font-weight:bold;text-align:left;padding:0.2em 0;white-space:nowrap}"), std::string::npos);
}

}  // namespace

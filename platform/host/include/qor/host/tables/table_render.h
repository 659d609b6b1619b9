// Renderers of the table document: the text listing (stdout), the JSON form that tests
// and peer comparisons read, and one self-contained HTML file. They read only the
// document and never fail on its content.
//
// Each form can also be written piece by piece while the steps run (TableRun), so that a
// finished BY group need not stay in memory: the pieces below, put together in the order
// that render_json and render_html use, give the same text as the whole document.
#pragma once

#include <string>
#include <string_view>

#include "qor/host/tables/table_document.h"

namespace qor::tables {

struct ListingOptions {
  int page_width = 120;  // wider tables are split into panels that repeat the label columns
};

std::string render_listing(const TableDocument& document, const ListingOptions& options = {});
// The listing of one BY group: its BY line (when it has items) and its items.
std::string render_listing_by_group(const DocByGroup& group, const ListingOptions& options = {});

std::string render_json(const TableDocument& document);
// The JSON form in pieces: kJsonDocumentOpen, the steps separated by commas, kJsonDocumentClose.
// A step: render_json_step_open, its log entries separated by commas, kJsonStepGroups, its BY
// groups separated by commas, kJsonStepClose.
inline constexpr std::string_view kJsonDocumentOpen = "{\"steps\":[";
inline constexpr std::string_view kJsonDocumentClose = "]}\n";
inline constexpr std::string_view kJsonStepGroups = "],\"groups\":[";
inline constexpr std::string_view kJsonStepClose = "]}";
std::string render_json_step_open(const DocStep& step);  // the procedure and status; the log opens
std::string render_json_log_entry(const DocLogEntry& entry);
std::string render_json_by_group(const DocByGroup& group);

// The page's header: the program file the steps came from and the date of the run.
struct HtmlPage {
  std::string program;
  std::string date;
};

std::string render_html(const TableDocument& document);
std::string render_html(const TableDocument& document, const HtmlPage& page);
// The HTML page in pieces: render_html_page_open (with the data sets the steps read, as
// add_html_data_set collects them), the steps, kHtmlPageClose. A step: render_html_step_open,
// its log (kHtmlLogOpen, its entries, kHtmlLogClose; nothing for an empty log), its BY
// groups, kHtmlStepClose. `number` counts the procedure steps from 1 (any value for an entry
// that is not a procedure step).
void add_html_data_set(std::string& data_sets, const std::string& data_set);
std::string render_html_page_open(const HtmlPage& page, const std::string& data_sets);
std::string render_html_step_open(const DocStep& step, int number);
std::string render_html_log_entry(const DocLogEntry& entry);
std::string render_html_by_group(const DocByGroup& group);
inline constexpr std::string_view kHtmlLogOpen = "<ul class=\"log\">\n";
inline constexpr std::string_view kHtmlLogClose = "</ul>\n";
inline constexpr std::string_view kHtmlStepClose = "</section>\n";
inline constexpr std::string_view kHtmlPageClose = "</body>\n</html>\n";

}  // namespace qor::tables

// Renderers of the table document: the text listing (stdout), the JSON form that tests
// and peer comparisons read, and one self-contained HTML file. They read only the
// document and never fail on its content.
#pragma once

#include <string>

#include "qor/host/tables/table_document.h"

namespace qor::tables {

struct ListingOptions {
  int page_width = 120;  // wider tables are split into panels that repeat the label columns
};

std::string render_listing(const TableDocument& document, const ListingOptions& options = {});
std::string render_json(const TableDocument& document);
// The page's header: the program file the steps came from and the date of the run.
struct HtmlPage {
  std::string program;
  std::string date;
};

std::string render_html(const TableDocument& document);
std::string render_html(const TableDocument& document, const HtmlPage& page);

}  // namespace qor::tables

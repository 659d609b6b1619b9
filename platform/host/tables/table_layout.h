// The shared layout of a table for the text renderers: visible columns, formatted cell
// texts, column widths, wrapped column labels and the panels of a wide table.
#pragma once

#include <string>
#include <vector>

#include "qor/host/tables/table_document.h"

namespace qor::tables {

struct LaidOutColumn {
  const DocColumn* column = nullptr;
  int width = 1;
  bool right = false;                 // right-aligned cells
  std::vector<std::string> header;    // the label wrapped to the width
  std::vector<std::string> cells;     // one formatted text per row
};

struct TableLayout {
  std::vector<LaidOutColumn> columns;   // visible columns only
  int label_columns = 0;                // leading text columns repeated in every panel
  std::vector<std::vector<int>> panels; // indexes into columns, per panel
};

// Lays out a table for a page of `page_width` characters (at least 20).
TableLayout lay_out_table(const DocTable& table, int page_width);

// The BY line of a group: "VAR=value VAR=value".
std::string by_line_text(const std::vector<ByValue>& by);

}  // namespace qor::tables

// The shared layout of a table for the text renderers: visible columns, formatted cell
// texts, column widths, wrapped column labels, the panels of a wide table, the spanning
// headers and the rules between rows.
#pragma once

#include <string>
#include <string_view>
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

// A spanning header over the visible columns first .. last (indexes into the layout's columns).
struct LaidOutSpan {
  const std::string* label = nullptr;
  int first = 0;
  int last = 0;
};

struct TableLayout {
  std::vector<LaidOutColumn> columns;   // visible columns only
  int label_columns = 0;                // leading text columns repeated in every panel
  std::vector<std::vector<int>> panels; // indexes into columns, per panel
  std::vector<LaidOutSpan> spans;       // spanning headers with at least one visible column
  std::vector<bool> rule_before;        // per row: a rule separates it from the row above
};

// A text of the document as the renderers show it: valid UTF-8 (U+FFFD for every byte that
// starts no well-formed sequence) with its control characters escaped (\x1B, \n, ...), so
// that no value or label of the data reaches a terminal as a control sequence.
std::string shown_text(std::string_view text);

// Lays out a table (its cells and column labels as shown_text gives them) for a page of `page_width` characters (at least 20).
TableLayout lay_out_table(const DocTable& table, int page_width);

// The lines of a spanning header `width` characters wide: its text centred between dashes,
// or, when that does not fit, the text wrapped and centred above a rule of dashes.
std::vector<std::string> spanning_header_lines(const std::string& label, int width);

// The BY line of a group: "VAR=value VAR=value".
std::string by_line_text(const std::vector<ByValue>& by);

}  // namespace qor::tables

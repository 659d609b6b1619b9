// The template registry: per template name and column, the display format, the
// justification, a header that replaces the column label, and whether the column is
// hidden; per template its spanning headers. Lookup never fails: an unknown template or
// column simply has no entry.
#pragma once

#include <span>
#include <string_view>

namespace qor::tables {

struct TemplateColumnStyle {
  std::string_view template_name;  // full template name, or "*" for every template
  std::string_view column;         // template column name (339) or column name (138)
  std::string_view format;         // empty: keep the declared or generic format
  char justify;                    // 'L', 'R', 'C', or 0 for the default
  std::string_view header;         // empty: keep the column label
  bool hidden;
};

// A spanning header of a template: the table's dynamic variables that name the first and the
// last column it spans and the one that holds its text.
struct TemplateSpanningHeader {
  std::string_view template_name;
  std::string_view start;
  std::string_view end;
  std::string_view label;
};

// The one-character column, hidden in every template, whose cells steer the rows of a table:
// a "-" draws a rule before its row.
inline constexpr std::string_view kRowControlColumn = "Control";

// The dynamic variable given with a column that says whether the procedure prints it: 0 keeps
// the column in the document but hides it in the listing and the HTML, like a hidden template column.
inline constexpr std::string_view kPrintFlagVariable = "prt";

// The style of a column: the template's own entry, else an entry for every template,
// matched by template column name first and by column name second. Null when none.
const TemplateColumnStyle* find_template_column(std::string_view template_name,
                                                std::string_view template_column,
                                                std::string_view column_name);

// The spanning headers of a template (none for most).
std::span<const TemplateSpanningHeader> template_spanning_headers(std::string_view template_name);

}  // namespace qor::tables

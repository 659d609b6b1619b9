// The template registry: per template name and column, the display format, the
// justification, a header that replaces the column label, and whether the column is
// hidden. Lookup never fails: an unknown template or column simply has no entry.
#pragma once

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

// The style of a column: the template's own entry, else an entry for every template,
// matched by template column name first and by column name second. Null when none.
const TemplateColumnStyle* find_template_column(std::string_view template_name,
                                                std::string_view template_column,
                                                std::string_view column_name);

}  // namespace qor::tables

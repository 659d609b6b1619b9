// Applies a template's column styles when a table is bound to it: formats of numeric
// columns, justification, header overrides and hidden columns; the column that steers the
// rows; and the template's spanning headers, placed by the table's dynamic variables.
// Unknown templates and columns keep their declared or generic layout.
#include "qor/host/tables/table_templates.h"
#include "table_objects.h"

namespace qor::tables {
namespace {

// The last text value given to a dynamic variable, or none.
const std::string* dynamic_text(const DocTable& table, std::string_view name) {
  for (auto it = table.dynamics.rbegin(); it != table.dynamics.rend(); ++it) {
    if (it->name != name) continue;
    return std::get_if<std::string>(&it->value);
  }
  return nullptr;
}

std::optional<std::size_t> column_named(const DocTable& table, const std::string* name) {
  if (name == nullptr) return std::nullopt;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (table.columns[c].name == *name) return c;
  }
  return std::nullopt;
}

}  // namespace

void apply_template_styles(DocTable& table) {
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    DocColumn& column = table.columns[c];
    const TemplateColumnStyle* style = find_template_column(table.template_name, column.template_column, column.name);
    // A column of a CLASS variable's values is named after the variable: a user's variable
    // called "Control" or "Alpha" must not take the style every template gives that name.
    if (style != nullptr && column.class_values && style->template_name != table.template_name &&
        style->column != column.template_column)
      style = nullptr;
    if (style == nullptr) continue;
    if (!style->format.empty() && column.numeric && !column.class_values) column.format = std::string(style->format);
    if (style->justify != 0) column.justify = style->justify;
    if (!style->header.empty()) column.label = std::string(style->header);
    column.hidden = column.hidden || style->hidden;  // a column the procedure does not print stays hidden
    if (style->column == kRowControlColumn && style->hidden && !column.class_values && !column.numeric) table.rule_column = c;
  }
  // A header whose columns or text are missing, or whose columns come in the wrong order, is left out.
  for (const TemplateSpanningHeader& header : template_spanning_headers(table.template_name)) {
    const std::optional<std::size_t> first = column_named(table, dynamic_text(table, header.start));
    const std::optional<std::size_t> last = column_named(table, dynamic_text(table, header.end));
    const std::string* label = dynamic_text(table, header.label);
    if (!first || !last || *first > *last || label == nullptr || label->empty()) continue;
    table.spanning_headers.push_back(DocSpanningHeader{*label, *first, *last});
  }
}

}  // namespace qor::tables

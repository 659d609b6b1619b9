// Applies a template's column styles when a table is bound to it: formats of numeric
// columns, justification, header overrides and hidden columns. Unknown templates and
// columns keep their declared or generic layout.
#include "qor/host/tables/table_templates.h"
#include "table_objects.h"

namespace qor::tables {

void apply_template_styles(DocTable& table) {
  for (DocColumn& column : table.columns) {
    const TemplateColumnStyle* style = find_template_column(table.template_name, column.template_column, column.name);
    if (style == nullptr) continue;
    if (!style->format.empty() && column.numeric && !column.class_values) column.format = std::string(style->format);
    if (style->justify != 0) column.justify = style->justify;
    if (!style->header.empty()) column.label = std::string(style->header);
    column.hidden = style->hidden;
  }
}

}  // namespace qor::tables

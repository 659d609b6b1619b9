// Look-up and formatting of the cells of an in-memory data set.

#include "dataset/data_table.h"

#include "dataset/data_set_names.h"

namespace qor::host::dataset {

int Column::display_width() const {
  if (format.kind != FormatKind::kNone && format.width > 0) return format.width;
  return type == ColumnType::kNumeric ? kDefaultNumericWidth : length;
}

int DataTable::find(std::string_view name) const {
  const std::string folded = fold_name(name);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (fold_name(columns[i].name) == folded) return static_cast<int>(i);
  }
  return -1;
}

std::string format_cell(const Column& column, std::int64_t row, int width) {
  const int own = column.display_width();
  if (width <= 0) width = own;
  if (column.type == ColumnType::kCharacter) {
    return format_character(format_character(column.text(row), own), width);
  }
  // A field wider than the format shows the format's text right-aligned; a narrower one
  // formats the value again at the narrower width.
  const int used = width < own ? width : own;
  std::string text = format_numeric(column.number(row), column.format, used);
  if (width > used) text.insert(0, static_cast<std::size_t>(width - used), ' ');
  return text;
}

}  // namespace qor::host::dataset

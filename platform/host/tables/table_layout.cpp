// Table layout for the listing and HTML renderers: formats every visible cell once,
// sizes each column to its widest cell and longest label word, wraps labels, splits
// columns that do not fit the page into panels repeating the leading text columns, places
// the spanning headers over the visible columns and marks the rows a rule separates.
#include "table_layout.h"

#include <algorithm>

#include "qor/host/echoed_text.h"
#include "qor/host/tables/cell_format.h"
#include "qor/host/utf8_text.h"

namespace qor::tables {
namespace {

constexpr int kGap = 2;

// The words of a text: its runs of characters other than white space (blank, tab, line end,
// vertical tab, form feed, carriage return).
std::vector<std::string_view> split_words(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  for (std::size_t at = text.find_first_not_of(kSpace); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
    words.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(kSpace, end);
  }
  return words;
}

std::vector<std::string> wrap_words(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : split_words(text)) {
    while (static_cast<int>(word.size()) > width) {
      if (!line.empty()) {
        lines.push_back(line);
        line.clear();
      }
      lines.emplace_back(word.substr(0, static_cast<size_t>(width)));
      word.remove_prefix(static_cast<size_t>(width));
    }
    if (word.empty()) continue;
    if (line.empty()) {
      line = word;
    } else if (static_cast<int>(line.size() + 1 + word.size()) <= width) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(line);
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

int longest_word(const std::string& text) {
  size_t longest = 0;
  for (std::string_view word : split_words(text)) longest = std::max(longest, word.size());
  return static_cast<int>(longest);
}

}  // namespace

std::string shown_text(std::string_view text) {
  // Printable ASCII, the texts of nearly every cell, is shown as it is.
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (printable) return std::string(text);
  return qor::host::escape_control_characters(qor::host::valid_utf8_text(text));
}

TableLayout lay_out_table(const DocTable& table, int page_width) {
  page_width = std::max(page_width, 20);
  TableLayout layout;
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const DocColumn& column = table.columns[c];
    if (column.hidden) continue;
    LaidOutColumn out;
    out.column = &column;
    out.right = column.justify ? column.justify == 'R' : column.numeric;
    int width = 1;
    for (const auto& row : table.rows) {
      std::string text = c < row.size() ? shown_text(format_cell(row[c], column)) : std::string();
      width = std::max(width, static_cast<int>(text.size()));
      out.cells.push_back(std::move(text));
    }
    const std::string label = shown_text(column.label);
    width = std::max(width, std::min(longest_word(label), page_width / 2));
    out.width = std::min(width, page_width);
    out.header = wrap_words(label, out.width);
    layout.columns.push_back(std::move(out));
  }
  // Leading text columns label the rows; keep them in every panel when they leave room.
  int label_width = 0;
  for (const LaidOutColumn& column : layout.columns) {
    if (column.column->numeric) break;
    if (label_width + column.width + kGap > page_width / 2) break;
    label_width += column.width + kGap;
    ++layout.label_columns;
  }
  if (layout.label_columns == static_cast<int>(layout.columns.size())) {
    layout.label_columns = 0;
    label_width = 0;
  }
  // Spanning headers over the visible columns they cover.
  for (const DocSpanningHeader& header : table.spanning_headers) {
    LaidOutSpan span{&header.label, -1, -1};
    for (int c = 0; c < static_cast<int>(layout.columns.size()); ++c) {
      const auto index = static_cast<std::size_t>(layout.columns[static_cast<size_t>(c)].column - table.columns.data());
      if (index < header.first || index > header.last) continue;
      if (span.first < 0) span.first = c;
      span.last = c;
    }
    if (span.first >= 0) layout.spans.push_back(span);
  }
  layout.rule_before.assign(table.rows.size(), false);
  if (table.rule_column) {
    for (size_t row = 1; row < table.rows.size(); ++row) {
      const auto& cells = table.rows[row];
      const auto* text = *table.rule_column < cells.size() ? std::get_if<std::string>(&cells[*table.rule_column]) : nullptr;
      layout.rule_before[row] = text != nullptr && *text == "-";
    }
  }
  std::vector<int> panel;
  int used = label_width;
  for (int c = layout.label_columns; c < static_cast<int>(layout.columns.size()); ++c) {
    int need = layout.columns[static_cast<size_t>(c)].width + kGap;
    if (!panel.empty() && used + need - kGap > page_width) {
      layout.panels.push_back(panel);
      panel.clear();
      used = label_width;
    }
    panel.push_back(c);
    used += need;
  }
  if (!panel.empty() || layout.panels.empty()) layout.panels.push_back(panel);
  for (auto& columns : layout.panels) {
    for (int c = layout.label_columns - 1; c >= 0; --c) columns.insert(columns.begin(), c);
  }
  return layout;
}

std::vector<std::string> spanning_header_lines(const std::string& label, int width) {
  width = std::max(width, 1);
  const int length = static_cast<int>(label.size());
  if (length + 4 <= width) {
    const int left = (width - length - 2) / 2;
    const int right = width - length - 2 - left;
    return {std::string(static_cast<size_t>(left), '-') + ' ' + label + ' ' + std::string(static_cast<size_t>(right), '-')};
  }
  std::vector<std::string> lines;
  for (const std::string& line : wrap_words(label, width)) {
    lines.push_back(std::string(static_cast<size_t>((width - static_cast<int>(line.size())) / 2), ' ') + line);
  }
  lines.push_back(std::string(static_cast<size_t>(width), '-'));
  return lines;
}

std::string by_line_text(const std::vector<ByValue>& by) {
  std::string line;
  for (const ByValue& value : by) {
    if (!line.empty()) line += ' ';
    DocColumn column;
    column.numeric = !std::holds_alternative<std::string>(value.value);
    column.format = "BEST12.";
    line += value.name + "=" + format_cell(value.value, column);
  }
  return line;
}

}  // namespace qor::tables

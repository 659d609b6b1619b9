// The text listing of the table document: per table its title, headings, spanning headers
// (the text centred between dashes over the columns), wrapped column labels and rows
// (numbers right-aligned, text left-aligned; a rule of dashes where the table's control
// column marks a row with "-"), panels for wide tables, a BY line before the first item of
// each BY group, and the incomplete mark.
#include <algorithm>

#include "qor/host/tables/cell_format.h"
#include "qor/host/tables/table_render.h"
#include "table_layout.h"

namespace qor::tables {
namespace {

// Every line of the listing passes here, so every text in it is shown as shown_text gives it.
void append_line(std::string& out, std::string_view text) {
  // Trailing spaces are removed after the conversion, so the padding of a left-aligned last column
  // never reaches the output, and a line of spaces becomes an empty line.
  std::string line = shown_text(text);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out += line;
  out += '\n';
}

// A text as long as the width or longer is returned whole, never cut. The size is cast to int so
// that the difference can be negative. For example, "42" in width 5 aligned right gets three
// spaces in front.
std::string pad(const std::string& text, int width, bool right) {
  int room = width - static_cast<int>(text.size());
  if (room <= 0) return text;
  return right ? std::string(static_cast<size_t>(room), ' ') + text : text + std::string(static_cast<size_t>(room), ' ');
}

// The spanning header lines of a panel: each header over the panel's columns it covers,
// bottom-aligned when headers take different numbers of lines.
void render_spans(const TableLayout& layout, const std::vector<int>& panel, std::string& out) {
  // Holds the start of each panel column, counting two spaces between columns, plus one entry past
  // the end. Widths 5 and 8 give 0, 7 and 17.
  std::vector<int> offset(panel.size() + 1, 0);
  for (size_t k = 0; k < panel.size(); ++k) {
    offset[k + 1] = offset[k] + layout.columns[static_cast<size_t>(panel[k])].width + 2;
  }
  struct Placed {
    int start;
    std::vector<std::string> lines;
  };
  std::vector<Placed> placed;
  size_t height = 0;
  for (const LaidOutSpan& span : layout.spans) {
    // These are positions within the panel, whereas span.first and span.last are column numbers of
    // the whole table. A span cut by a panel break is therefore placed over just the columns that
    // this panel shows.
    int first = -1, last = -1;
    for (size_t k = 0; k < panel.size(); ++k) {
      if (panel[k] < span.first || panel[k] > span.last) continue;
      if (first < 0) first = static_cast<int>(k);
      last = static_cast<int>(k);
    }
    // No column of this panel lies under the span, so it takes no room here.
    if (first < 0) continue;
    const int start = offset[static_cast<size_t>(first)];
    // Takes off the gap after the last covered column. With widths 5 and 8 both covered, 17 - 2 -
    // 0 is 15, which is 5 + 2 + 8.
    const int width = offset[static_cast<size_t>(last) + 1] - 2 - start;
    placed.push_back(Placed{start, spanning_header_lines(*span.label, width)});
    height = std::max(height, placed.back().lines.size());
  }
  for (size_t line = 0; line < height; ++line) {
    std::string text;
    for (const Placed& header : placed) {
      // Shorter headers start lower, so that all end just above the labels. With height 2, a
      // one-line header has skip 1 and appears on the second line only.
      const size_t skip = height - header.lines.size();
      if (line < skip) continue;
      // Fills up to the header's start column and never shortens the line. This relies on the
      // spans coming from left to right.
      if (text.size() < static_cast<size_t>(header.start)) text.resize(static_cast<size_t>(header.start), ' ');
      text += header.lines[line - skip];
    }
    append_line(out, text);
  }
}

// The title and headings are written once, while each panel repeats the header lines and goes
// through all rows with its own columns.
void render_table(const DocTable& table, const ListingOptions& options, std::string& out) {
  append_line(out, table.title);
  for (const std::string& heading : table.headings) append_line(out, heading);
  out += '\n';
  TableLayout layout = lay_out_table(table, options.page_width);
  for (size_t p = 0; p < layout.panels.size(); ++p) {
    const std::vector<int>& panel = layout.panels[p];
    if (p > 0) out += '\n';
    render_spans(layout, panel, out);
    size_t header_lines = 0;
    // Counted for this panel only, so a tall label in one panel adds no empty lines to another.
    for (int c : panel) header_lines = std::max(header_lines, layout.columns[static_cast<size_t>(c)].header.size());
    for (size_t line = 0; line < header_lines; ++line) {
      std::string text;
      for (size_t k = 0; k < panel.size(); ++k) {
        const LaidOutColumn& column = layout.columns[static_cast<size_t>(panel[k])];
        // Labels are bottom-aligned: in a header of three lines, a two-line label has skip 1 and
        // leaves the first line blank.
        size_t skip = header_lines - column.header.size();
        std::string label_line = line >= skip ? column.header[line - skip] : "";
        if (k > 0) text += "  ";
        text += pad(label_line, column.width, column.right);
      }
      append_line(out, text);
    }
    // The rule spans the columns and the gaps between them, without a gap after the last: widths 5
    // and 8 give 7 + 10 - 2 = 15. The minimum of 1 keeps the length from going negative for a
    // panel without columns.
    const int panel_width = [&] {
      int width = 0;
      for (int c : panel) width += layout.columns[static_cast<size_t>(c)].width + 2;
      return std::max(width - 2, 1);
    }();
    for (size_t row = 0; row < table.rows.size(); ++row) {
      // Repeated in every panel, so the rows look the same across a split table.
      if (layout.rule_before[row]) append_line(out, std::string(static_cast<size_t>(panel_width), '-'));
      std::string text;
      for (size_t k = 0; k < panel.size(); ++k) {
        const LaidOutColumn& column = layout.columns[static_cast<size_t>(panel[k])];
        if (k > 0) text += "  ";
        text += pad(column.cells[row], column.width, column.right);
      }
      append_line(out, text);
    }
  }
  if (table.incomplete) append_line(out, "(table incomplete)");
  out += '\n';
}

void render_factoid(const DocFactoid& factoid, std::string& out) {
  append_line(out, factoid.title);
  for (const std::string& heading : factoid.headings) append_line(out, heading);
  out += '\n';
  // The longest label sets the width of the label column, and the values then start two spaces
  // after it.
  size_t width = 0;
  for (const DocFactoidRow& row : factoid.rows) width = std::max(width, row.label.size());
  // A stand-alone column that only tells format_cell how to show the values. It uses the same
  // BEST12. format as the value column of the HTML factoid.
  DocColumn value_column;
  value_column.numeric = true;
  value_column.format = "BEST12.";
  for (const DocFactoidRow& row : factoid.rows) {
    append_line(out, pad(row.label, static_cast<int>(width), false) + "  " + format_cell(row.value, value_column));
  }
  out += '\n';
}

// Each table, factoid and note ends with a blank line, so items can follow one another without a
// separator. Groups add a heading and call this function again, without indenting their items.
void render_items(const std::vector<DocItem>& items, const ListingOptions& options, std::string& out) {
  for (const DocItem& item : items) {
    if (const auto* table = std::get_if<DocTable>(&item.content)) render_table(*table, options, out);
    else if (const auto* factoid = std::get_if<DocFactoid>(&item.content)) render_factoid(*factoid, out);
    else if (const auto* group = std::get_if<DocGroup>(&item.content)) {
      append_line(out, group->label.empty() ? group->name : group->label);
      out += '\n';
      render_items(group->items, options, out);
    } else {
      append_line(out, std::get<DocNote>(item.content).text);
      out += '\n';
    }
  }
}

}  // namespace

std::string render_listing_by_group(const DocByGroup& group, const ListingOptions& options) {
  std::string out;
  // A BY group without items gets no BY line, so the result is then an empty string.
  if (group.by && !group.items.empty()) {
    append_line(out, "--- " + by_line_text(*group.by) + " ---");
    out += '\n';
  }
  render_items(group.items, options, out);
  return out;
}

// Only the BY groups of the steps are written; the log entries and step headings that the HTML
// form shows do not appear here.
std::string render_listing(const TableDocument& document, const ListingOptions& options) {
  std::string out;
  for (const DocStep& step : document.steps) {
    for (const DocByGroup& group : step.groups) out += render_listing_by_group(group, options);
  }
  return out;
}

}  // namespace qor::tables

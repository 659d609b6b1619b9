// The columns of the CSV reader (see csv_columns.h).
#include "dataset/csv_columns.h"

#include <algorithm>
#include <cmath>

#include "dataset/formats.h"
#include "qor/abi/missing_value.h"

namespace qor::host::dataset {

namespace {

// A number a fit can hold: finite, and with a finite square (sums of squares and cross
// products are formed from every value). Missing values pass.
constexpr double kLargestNumber = 1.3407807929942596e154;  // the square root of the largest double

// Missing values are NaNs too, so a NaN passes only when is_missing accepts it. Infinity fails the
// comparison, and so does 1e200, whose square would overflow.
bool usable_number(double v) { return std::isnan(v) ? is_missing(v) : std::fabs(v) <= kLargestNumber; }

// Makes the bare NAs of a character column blank, its missing value; the column is then as
// long as its longest other value.
void blank_bare_nas(ColumnBuilder& b) {
  // Rows are blanked over the whole stride, and the slots keep their width here. With values "A"
  // and a bare NA, longest drops from 2 to 1, and finish_columns then narrows the slots.
  for (const std::size_t row : b.bare_na_rows) std::memset(b.chars.data() + row * b.stride, ' ', b.stride);
  b.longest = b.longest_kept;
  b.bare_na_rows = {};
}

}  // namespace

std::vector<ColumnBuilder> start_builders(const std::vector<std::string>& folded_names,
                                          const Declarations& declarations, std::size_t row_bound,
                                          std::size_t byte_bound) {
  std::vector<ColumnBuilder> builders(folded_names.size());
  for (std::size_t c = 0; c < builders.size(); ++c) {
    ColumnBuilder& b = builders[c];
    b.row_bound = row_bound;
    b.byte_bound = byte_bound;
    const auto it = declarations.find(folded_names[c]);
    if (it != declarations.end()) {
      if (it->second.length > 0) b.declared = static_cast<std::size_t>(it->second.length);
      // A length declared without a type leaves the column numeric for now and free to turn
      // character. The length counts only once it does.
      if (it->second.has_type) {
        b.character = it->second.type == ColumnType::kCharacter;
        b.forced_numeric = !b.character;
      }
    }
    if (!b.character) b.start_numbers();
  }
  return builders;
}

// The records before `rows` must have been read without a fault already, as the results of
// next_field are ignored here. Values are added in record order, so record r lands in slot r.
void switch_to_text(std::string_view text, std::size_t data_start, long data_line, std::size_t rows,
                    std::size_t c, ColumnBuilder& b) {
  b.character = true;
  b.numbers = {};
  FieldScanner again(text);
  again.seek(data_start);
  again.set_line(data_line);
  std::string scratch;
  std::string_view field;
  for (std::size_t r = 0; r < rows; ++r) {
    again.skip_empty_lines();
    bool last = false;
    for (std::size_t k = 0; !last; ++k) {
      // Asked before next_field, which moves the scanner past the quote.
      const bool quoted = again.at_quote();
      again.next_field(field, scratch, last);
      if (k == c) b.add_field(field, quoted);
    }
  }
}

// Empties the builders, so find_unusable_number has to run before it. On a format mismatch the
// columns before it are already moved and table.rows is not set.
DataSetStatus finish_columns(std::vector<ColumnBuilder>& builders, const std::vector<std::string>& folded_names,
                             const Declarations& declarations, const std::string& display_name, std::int64_t rows,
                             DataTable& table) {
  for (std::size_t c = 0; c < builders.size(); ++c) {
    Column& column = table.columns[c];
    ColumnBuilder& b = builders[c];
    const auto it = declarations.find(folded_names[c]);
    if (it != declarations.end()) {
      column.format = it->second.format;
      column.label = it->second.label;
      const bool character_format = column.format.kind == FormatKind::kCharacter;
      if (column.format.kind != FormatKind::kNone && character_format != b.character) {
        return data_set_error(DataSetMessage::kFormatMismatch,
                              {format_text(column.format), b.character ? "character" : "numeric", column.name, display_name});
      }
    }
    if (!b.character) {
      column.type = ColumnType::kNumeric;
      column.length = 8;
      column.numbers = std::move(b.numbers);
      continue;
    }
    column.type = ColumnType::kCharacter;
    column.first_text_line = b.text_line;
    column.first_text = std::move(b.text_value);
    // One unquoted text is enough to keep NA as a text. Builders from the chunked reading list no
    // bare NAs, so they pass by unchanged.
    if (!b.bare_na_rows.empty() && b.quoted_texts > 0 && b.unquoted_texts == 0) blank_bare_nas(b);
    // A column with only empty values still gets one blank byte per row.
    std::size_t length = b.longest == 0 ? 1 : b.longest;
    if (b.declared > 0) length = b.declared;
    column.length = static_cast<int>(length);
    // The stride can differ from the length: widening past 1 MB leaves room to spare, blanked NAs
    // may shorten the longest value, and a column of empty values has stride 0.
    if (b.stride != length) b.restride(length);
    column.chars = b.take_values();
    // Needs the length and chars set above, and counts only the NA texts left after blanking.
    for (std::int64_t row = 0; row < rows; ++row) column.na_texts += is_na_text(column.text(row)) ? 1 : 0;
  }
  table.rows = rows;
  return {};
}

bool find_unusable_number(const std::vector<ColumnBuilder>& builders, std::size_t rows, std::size_t& column,
                          std::size_t& row) {
  bool found = false;
  for (std::size_t c = 0; c < builders.size(); ++c) {
    const ColumnBuilder& b = builders[c];
    if (b.character) continue;
    const std::size_t n = std::min(rows, b.numbers.size());
    // Later columns are searched only above the row found so far, so the earliest row wins and a
    // tie goes to the leftmost column. After a hit at row 7, the next columns are checked in rows
    // 0 to 6.
    const std::size_t limit = found ? row : n;
    for (std::size_t r = 0; r < limit; ++r) {
      if (!usable_number(b.numbers[r])) {
        column = c;
        row = r;
        found = true;
        break;
      }
    }
  }
  return found;
}

long line_of_field(std::string_view text, std::size_t data_start, long data_line, std::size_t row, std::size_t column,
                   std::string& value) {
  FieldScanner again(text);
  again.seek(data_start);
  again.set_line(data_line);
  std::string scratch;
  std::string_view field;
  for (std::size_t r = 0;; ++r) {
    // When the text ends before `row`, the result is the line reached and `value` stays as it was.
    if (!again.skip_empty_lines()) return again.line();
    // Taken before the fields are read, since a quoted field may hold line feeds and move the
    // count on.
    const long line = again.line();
    bool last = false;
    for (std::size_t k = 0; !last; ++k) {
      again.next_field(field, scratch, last);
      if (r == row && k == column) value = std::string(field);
    }
    if (r == row) return line;
  }
}

}  // namespace qor::host::dataset

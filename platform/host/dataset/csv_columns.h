// The columns of the CSV reader while the records are read (ColumnBuilder), and what is done
// with them before and after: builders from the declarations, a column that turns character,
// the values that no fit can hold, and the typed columns of the finished table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/csv_reader.h"
#include "dataset/csv_text.h"
#include "qor/abi/large_pages.h"

namespace qor::host::dataset {

// A column while it is being read. Character values go straight into their fixed-width
// slots, one row after another, `stride` bytes each and blank-padded: the stride follows the
// longest value so far (or is the declared length, which cuts longer values), so a row is
// written once and the finished column takes the buffer as it is.
struct ColumnBuilder {
  bool character = false;
  bool forced_numeric = false;
  std::size_t declared = 0;  // declared length (0: the longest value)
  std::vector<double> numbers;
  std::vector<char> chars;
  std::size_t stride = 0;
  std::size_t count = 0;  // character values held
  std::size_t longest = 0;
  std::size_t row_bound = 0;  // at most this many rows (the capacity to reserve)
  std::size_t byte_bound = 0;  // the bytes of the records (0: not known)
  long text_line = 0;         // the first value that is not a number: its line and text
  std::string text_value;
  // R's write.csv quotes every text and writes a missing one as a bare NA: where every other
  // value of a character column that is not blank was quoted, its bare NAs are missing values.
  std::vector<std::size_t> bare_na_rows;  // rows whose value is an unquoted NA
  std::size_t quoted_texts = 0;           // values neither blank nor a bare NA, quoted
  std::size_t unquoted_texts = 0;         // and not quoted
  std::size_t longest_kept = 0;           // the longest value that is not a bare NA

  void start_numbers() {
    numbers.reserve(row_bound);
    qor::abi::advise_large_pages(numbers.data(), row_bound * sizeof(double));
  }

  // Moves the values to slots of `width` bytes (blank-padded when wider). The slots of the
  // rows to come are blank already: a value is then copied into its slot. The rows to come
  // get slots up to the bytes of the records: the line count that bounds the rows counts the
  // line feeds inside quoted values too, and a wide value with many of them would otherwise
  // reserve its width for every one.
  void restride(std::size_t width) {
    std::vector<char> wider;
    std::size_t ahead = row_bound;
    if (byte_bound > 0) ahead = std::min(ahead, byte_bound / std::max<std::size_t>(width, 1) + 1);
    const std::size_t slots = std::max(ahead, count + 1);
    wider.reserve(slots * width);
    qor::abi::advise_large_pages(wider.data(), wider.capacity());
    wider.resize(slots * width, ' ');
    const std::size_t kept = std::min(width, stride);
    for (std::size_t r = 0; kept > 0 && r < count; ++r) std::memcpy(wider.data() + r * width, chars.data() + r * stride, kept);
    chars.swap(wider);
    stride = width;
  }

  // The values as a column: `count` slots of `stride` bytes.
  std::vector<char> take_values() {
    chars.resize(count * stride);
    return std::move(chars);
  }

  // Adds the value of a field of the text, `quoted` when the field was.
  void add_field(std::string_view v, bool quoted) {
    if (!quoted && is_na_text(v)) {
      bare_na_rows.push_back(count);
    } else {
      longest_kept = std::max(longest_kept, v.size());
      if (v.find_first_not_of(" \t") != std::string_view::npos) ++(quoted ? quoted_texts : unquoted_texts);
    }
    add_text(v);
  }

  void add_text(std::string_view v) {
    if (v.size() > longest) longest = v.size();
    if (declared > 0) {
      if (stride != declared) restride(declared);
      v = cut_value(v, declared);
    } else if (v.size() > stride) {
      // Exact while the column is small; past 1 MB a widening leaves room for more.
      const std::size_t held = count * stride;
      restride(held < (std::size_t{1} << 20) ? v.size() : std::max(v.size(), stride + stride / 2));
    }
    if ((count + 1) * stride > chars.size()) chars.resize((count + 1) * stride, ' ');
    if (!v.empty()) std::memcpy(chars.data() + count * stride, v.data(), v.size());
    ++count;
  }
};

// Builders for the columns, with their declared lengths and types, each for at most
// `row_bound` rows of `byte_bound` bytes in all (0: not known).
std::vector<ColumnBuilder> start_builders(const std::vector<std::string>& folded_names,
                                          const Declarations& declarations, std::size_t row_bound,
                                          std::size_t byte_bound = 0);

// Turns column `c` into a character column: its values of the `rows` records read so far
// are read again as text, scanning from the first record at `data_start`.
void switch_to_text(std::string_view text, std::size_t data_start, long data_line, std::size_t rows,
                    std::size_t c, ColumnBuilder& b);

// Moves the values of the builders into the table's typed columns and applies the
// declarations (format, label, character length).
DataSetStatus finish_columns(std::vector<ColumnBuilder>& builders, const std::vector<std::string>& folded_names,
                             const Declarations& declarations, const std::string& display_name, std::int64_t rows,
                             DataTable& table);

// The first value of a numeric column that is not a number a fit can hold (finite, with a
// finite square; missing values pass): its column and row, or false when there is none.
bool find_unusable_number(const std::vector<ColumnBuilder>& builders, std::size_t rows, std::size_t& column,
                          std::size_t& row);

// The line on which record `row` (from 0) starts, and its field `column`, read again from the
// first record at `data_start` (of line `data_line`).
long line_of_field(std::string_view text, std::size_t data_start, long data_line, std::size_t row, std::size_t column,
                   std::string& value);

}  // namespace qor::host::dataset

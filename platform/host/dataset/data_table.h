// The in-memory form of a data set: one typed column per variable, parsed once from the file.
// Numeric columns hold doubles (missing values as host NaNs); character columns hold
// fixed-length, blank-padded values of the column's stored length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/formats.h"

namespace qor::host::dataset {

enum class ColumnType { kNumeric = 1, kCharacter = 2 };

struct Column {
  std::string name;                       // as written in the header
  ColumnType type = ColumnType::kNumeric;
  int length = 8;                         // stored length: 8 numeric, bytes of the longest value
  FormatRule format;                      // kNone: BEST12. or $length.
  std::string label;                      // empty when none
  std::vector<double> numbers;            // numeric: one per row
  std::vector<char> chars;                // character: rows x length, blank-padded
  // Character column read from the data: the line of the file and the value of its first
  // value that is not a number (line 0 when the column was declared character).
  long first_text_line = 0;
  std::string first_text;
  // The header's name when it broke the naming rule and the column is read under `name`
  // (empty when it is read as written).
  std::string written_name;
  // Character column: the values that are the text NA (a level, not a missing value).
  std::int64_t na_texts = 0;

  double number(std::int64_t row) const { return numbers[static_cast<std::size_t>(row)]; }
  std::string_view text(std::int64_t row) const {
    return {chars.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(length),
            static_cast<std::size_t>(length)};
  }
  // Width of the formatted value without a display width of the caller's.
  int display_width() const;
};

struct DataTable {
  std::vector<Column> columns;
  std::int64_t rows = 0;

  // Index of the column named `name` (compared without letter case), -1 when none.
  int find(std::string_view name) const;
};

// The formatted value of column `column` at `row`, exactly `width` bytes (0: the format's own
// width): numbers right-aligned, characters left-aligned.
std::string format_cell(const Column& column, std::int64_t row, int width);

}  // namespace qor::host::dataset

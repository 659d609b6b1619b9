// Reads a CSV file (RFC 4180 quoting, header line of variable names) into a DataTable in one
// pass over a memory map. A column is numeric when every non-missing value is a number;
// the optional declarations of a side file can force a type, a length, a format, a label.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "dataset/data_table.h"
#include "dataset/dataset_status.h"

namespace qor::host::dataset {

// What a side file declares about one variable; unset fields are left to the data.
struct VariableDeclaration {
  ColumnType type = ColumnType::kNumeric;
  bool has_type = false;
  int length = 0;  // 0: the longest value
  FormatRule format;
  std::string label;
};

// Declarations keyed by the folded variable name.
using Declarations = std::map<std::string, VariableDeclaration>;

// Told now and then that the parse has moved past `offset` of the text (the caller may drop
// the pages before it; they are read again only if a column turns out to be character).
using ParseProgress = void (*)(const char* text, std::size_t offset);

// Parses `text` (the whole file) as data set `display_name` into `out`.
DataSetStatus parse_csv_text(std::string_view text, const std::string& display_name,
                             const Declarations& declarations, DataTable& out,
                             ParseProgress progress = nullptr);

// Maps the file and parses it; a file that cannot be opened is kMissingFile.
DataSetStatus read_csv_file(const std::filesystem::path& path, const std::string& display_name,
                            const Declarations& declarations, DataTable& out);

}  // namespace qor::host::dataset

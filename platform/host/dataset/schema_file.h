// The side file <member>.schema.json of a data set: per variable an optional type
// ("numeric" or "character"), length, format and label. Read before the CSV file; written
// next to every output data set so that it reads back with the same types and attributes.
//   {"variables": {"name": {"type": "character", "length": 8, "format": "$8.", "label": "..."}}}
#pragma once

#include <filesystem>
#include <string>

#include "dataset/csv_reader.h"

namespace qor::host::dataset {

// Parses the side file text; unknown keys are refused so that a misspelling is not ignored.
DataSetStatus parse_schema_text(std::string_view text, const std::string& display_name, Declarations& out);

// Reads the side file when it exists (no file: no declarations, success).
DataSetStatus read_schema_file(const std::filesystem::path& path, const std::string& display_name,
                               Declarations& out);

// The side file text that declares every column of `columns` (type, length, format, label).
std::string make_schema_text(const std::vector<Column>& columns);

}  // namespace qor::host::dataset

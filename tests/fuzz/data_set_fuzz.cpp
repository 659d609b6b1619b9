// Fuzz target: the data-set reader. The input is a side file and a CSV file separated by a
// line "%%" (no such line: the whole input is the CSV file, without a side file). The side
// file is parsed, then the CSV text with its declarations. Besides crashes, leaks and
// sanitizer reports, a fault is: a table whose columns do not hold one value per row, a cell
// that does not format to the width asked, or a data set whose own side file (the one written
// next to an output data set) does not read back, or no longer reads the same CSV text to the
// same types and lengths, or a read in chunks on several threads (forced on these small texts)
// that does not give the single pass's table to the bit, or its message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dataset/csv_reader.h"
#include "dataset/data_table.h"
#include "dataset/schema_file.h"

namespace {

using namespace qor::host::dataset;

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "data-set reader fault: %s %s\n", what, detail.c_str());
  std::abort();
}

void check_table(const DataTable& table) {
  if (table.rows < 0) fault("negative row count");
  const auto rows = static_cast<std::size_t>(table.rows);
  for (const Column& c : table.columns) {
    if (c.type == ColumnType::kNumeric && c.numbers.size() != rows) fault("numeric column size", c.name);
    if (c.type == ColumnType::kCharacter) {
      if (c.length < 0 || c.chars.size() != rows * static_cast<std::size_t>(c.length)) fault("character column size", c.name);
    }
    if (table.find(c.name) < 0) fault("a column cannot be found by its name", c.name);
    // A few cells of each column at their own width and at a narrow one.
    for (std::int64_t row = 0; row < table.rows && row < 4; ++row) {
      (void)format_cell(c, row, 0);
      if (format_cell(c, row, 5).size() != 5) fault("a cell not formatted to width 5", c.name);
    }
  }
}

void check_same_table(const DataTable& a, const DataTable& b) {
  if (a.rows != b.rows || a.columns.size() != b.columns.size()) fault("the chunked read's shape differs");
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    const Column& x = a.columns[i];
    const Column& y = b.columns[i];
    if (x.name != y.name || x.type != y.type || x.length != y.length || x.label != y.label ||
        x.format.kind != y.format.kind || x.format.width != y.format.width || x.format.decimals != y.format.decimals) {
      fault("the chunked read's column differs", x.name);
    }
    if (x.numbers.size() != y.numbers.size() ||
        (!x.numbers.empty() && std::memcmp(x.numbers.data(), y.numbers.data(), x.numbers.size() * sizeof(double)) != 0)) {
      fault("the chunked read's numbers differ", x.name);
    }
    if (x.chars != y.chars) fault("the chunked read's texts differ", x.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view schema;
  std::string_view csv = input;
  if (const std::size_t cut = input.find("\n%%\n"); cut != std::string_view::npos) {
    schema = input.substr(0, cut);
    csv = input.substr(cut + 4);
  }
  Declarations declarations;
  if (!schema.empty() && !parse_schema_text(schema, "fuzz", declarations).ok()) return 0;
  DataTable table;
  const DataSetStatus status = parse_csv_text(csv, "fuzz", declarations, table);
  ChunkedParse chunked;
  chunked.min_bytes = 0;
  chunked.threads = 3;
  chunked.chunks_per_thread = 3;
  DataTable in_chunks;
  const DataSetStatus chunked_status = parse_csv_text(csv, "fuzz", declarations, in_chunks, nullptr, chunked);
  if (chunked_status.message != status.message || chunked_status.args != status.args) {
    fault("the chunked read's status differs", std::to_string(status.number()) + " " + std::to_string(chunked_status.number()));
  }
  if (!status.ok()) return 0;
  check_table(table);
  check_same_table(table, in_chunks);

  // The side file an output data set gets reads back, and with it the same text reads alike.
  const std::string own_schema = make_schema_text(table.columns);
  Declarations again;
  const DataSetStatus reread = parse_schema_text(own_schema, "fuzz", again);
  if (!reread.ok()) fault("the data set's own side file does not read back", own_schema);
  DataTable second;
  if (!parse_csv_text(csv, "fuzz", again, second).ok()) fault("the text does not read with its own side file", own_schema);
  if (second.rows != table.rows || second.columns.size() != table.columns.size()) fault("a different shape on reread");
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Column& a = table.columns[i];
    const Column& b = second.columns[i];
    if (a.type != b.type || a.length != b.length || a.label != b.label) fault("a column changed on reread", a.name);
  }
  return 0;
}

// Reads a CSV file (RFC 4180 quoting, header line of variable names) into a DataTable in one
// pass over a memory map (a large file: in chunks on the host's loop pool). A column is
// numeric when every non-missing value is a number; the optional declarations of a side file
// can force a type, a length, a format, a label.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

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
// the pages before it; they are read again only if a column turns out to be character). A
// chunked read tells it from the loop pool's threads, one call at a time.
using ParseProgress = void (*)(const char* text, std::size_t offset);

// When a large text is read on several threads. The records after the header are then cut
// into chunks of whole lines, read side by side and joined in order; the table is the one a
// single pass reads. A text with a quote after its header (a quoted field may hold a line
// feed), a fault in any chunk or one thread only: the single pass, which also names a fault
// with its line.
struct ChunkedParse {
  std::size_t min_bytes = std::size_t{4} << 20;  // records after the header at least this long
  int threads = 0;                               // 0: the host's loop_threads()
  int chunks_per_thread = 4;
  int* chunks_read = nullptr;  // when set: the chunks read side by side, 0 for the single pass
};

// Parses `text` (the whole file) as data set `display_name` into `out`.
DataSetStatus parse_csv_text(std::string_view text, const std::string& display_name,
                             const Declarations& declarations, DataTable& out,
                             ParseProgress progress = nullptr, const ChunkedParse& chunked = {});

// Told how far the reading of a file has come: `offset` of its `size` bytes, every few
// kilobytes of a single pass and as the chunks of a chunked read end (one call at a time).
using ReadNote = void (*)(std::size_t offset, std::size_t size);

// Maps the file and parses it; a file that cannot be opened is kMissingFile. `note`, when set,
// hears how far the reading has come.
DataSetStatus read_csv_file(const std::filesystem::path& path, const std::string& display_name,
                            const Declarations& declarations, DataTable& out, ReadNote note = nullptr);

}  // namespace qor::host::dataset

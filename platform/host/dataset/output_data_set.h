// Output data sets (OUTPUT= and BLUP=): create, add variables bound to the caller's buffers,
// open, write rows, close. Rows go to a private temporary file in the library's folder that
// a successful close renames over <member>.csv (with its side file), so a failed step never
// leaves half a data set. A data set that the step reads is never replaced.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "dataset/data_set_names.h"
#include "dataset/input_data_set.h"

namespace qor::host::dataset {

struct OutputVariable {
  Column column;                 // name, type, length, format, label (no values)
  const void* bound = nullptr;   // the caller's value: a double, or `length` bytes
  const InputDataSet* source = nullptr;  // copied input variable: its current row is written
  int source_column = -1;
  bool source_closed = false;    // the input was closed: missing values are written
};

struct OutputDataSet {
  enum class State { kDefining, kOpen, kClosed, kFailed };

  State state = State::kDefining;
  DataSetStatus error;           // why the output failed (state kFailed)
  std::string display_name;
  std::filesystem::path path;    // <folder>/<member>.csv
  std::filesystem::path schema_path;
  std::filesystem::path temp_path;
  std::filesystem::path temp_schema_path;
  bool unique_names = false;     // rename duplicates instead of refusing them
  std::vector<OutputVariable> variables;
  std::unordered_set<std::string> folded_names;  // of `variables`, for the duplicate check
  std::FILE* file = nullptr;
  std::int64_t rows = 0;
  std::string line;              // the header line, or the pending rows, being formatted

  // Rows taken but not yet in the file: per row, one cell per variable (a bound number, the
  // input row of a copied variable, or where a bound text starts in `pending_texts`). They
  // are formatted and written together, in order.
  struct PendingCell {
    double number;
    std::int64_t index;
  };
  std::vector<PendingCell> pending_cells;
  std::string pending_texts;
  std::int64_t pending_rows = 0;

  ~OutputDataSet();
};

// Always gives an output record; a failure (bad name, an input of the step) leaves it failed
// with the reason in `error`, and every later operation on it fails the same way.
std::unique_ptr<OutputDataSet> create_output_data_set(const LibraryRegistry& libraries, std::string_view text,
                                                      bool unique_names);

// Adds a variable described by `descriptor` whose value is read from `bound` at each write.
DataSetStatus add_output_variable(OutputDataSet& out, const VariableDescriptor& descriptor, const void* bound);

// Adds copies of input variables (numbers 1-based; empty: all of them).
DataSetStatus copy_input_variables(OutputDataSet& out, const InputDataSet& input,
                                   const std::vector<std::uint32_t>& numbers);

// Ends the definitions: makes the temporary file and writes the header line.
DataSetStatus open_output_data_set(OutputDataSet& out);

// Takes one row from the bound values (and the copied variables' current input rows). Rows
// reach the file in groups (some 65,000 values, or 8 MB of texts), one write each: a failed
// write is reported by the call that writes its group, or by the close.
DataSetStatus write_observation(OutputDataSet& out);

// Writes the rows taken so far to the file.
DataSetStatus write_pending_rows(OutputDataSet& out);

// Finishes the file and renames it (and its side file) into place.
DataSetStatus close_output_data_set(OutputDataSet& out);

// Detaches every copied variable of `out` from `input`, which is being closed, after the rows
// taken from it are written.
void detach_input(OutputDataSet& out, const InputDataSet& input);

// Appends one CSV field for a character value: trailing blanks dropped, quoted when needed.
void append_text_field(std::string& out, std::string_view value);

}  // namespace qor::host::dataset

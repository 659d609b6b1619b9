// An input data set of a step: the table read once from its CSV file, its BY groups and the
// cursor of the current pass. The handle that the module holds is the address of the reader
// header at the start of the record; current_record then points at the cursor (the "row").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dataset/by_groups.h"
#include "dataset/data_set_names.h"
#include "dataset/data_table.h"
#include "qor/abi/dataset.h"

namespace qor::host::dataset {

struct InputDataSet;

// The current row of a pass: what the module receives as the read record.
struct RowCursor {
  InputDataSet* data_set = nullptr;
  std::int64_t row = -1;
};

struct InputDataSet {
  DataSetReaderHeader header{};  // must stay first: the handle points here
  DataSetName name;
  std::string display_name;
  std::filesystem::path path;    // canonical path of the CSV file
  DataTable table;
  ByOrder by;
  std::vector<std::int64_t> group_starts;  // see find_by_groups
  int group = -1;                          // current BY group, -1 before the first
  RowCursor cursor;
  std::set<std::uint32_t> declared;        // variable numbers declared by the step
  std::vector<VariableDescriptor> descriptors;  // one per variable, made at the open

  ~InputDataSet();
  std::int64_t group_begin() const { return group_starts[static_cast<std::size_t>(group)]; }
  std::int64_t group_end() const { return group_starts[static_cast<std::size_t>(group) + 1]; }
  int group_count() const { return static_cast<int>(group_starts.size()) - 1; }
};

// Opens `text` ("member" or "LIB.member") from the libraries: checks the names, reads the side
// file and the CSV file, and registers the file as open for reading until the record dies.
DataSetStatus open_input_data_set(const LibraryRegistry& libraries, std::string_view text,
                                  std::unique_ptr<InputDataSet>& out);

// Sets the BY variables (names, each with its DESCENDING flag) and finds the groups.
DataSetStatus set_by_variables(InputDataSet& data_set, const std::vector<std::pair<std::string, bool>>& names,
                               bool notsorted);

// Moves to the next BY group and positions its pass at the first row; false after the last.
bool next_by_group(InputDataSet& data_set);

// Starts (or restarts) the pass over the current group at its first row.
bool begin_pass(InputDataSet& data_set);

// Delivers the next row of the group (the cursor), or null at the end of the group.
RowCursor* read_next_row(InputDataSet& data_set);

// True when a data set whose CSV file is `path` is open for reading.
bool is_open_for_reading(const std::filesystem::path& path);

// Fills the 160-byte descriptor of variable `number` (1-based); false when there is none.
bool describe_variable(const InputDataSet& data_set, std::uint32_t number, VariableDescriptor& out);

// Fills a descriptor from a column of any table.
void describe_column(const Column& column, std::uint32_t number, VariableDescriptor& out);

}  // namespace qor::host::dataset

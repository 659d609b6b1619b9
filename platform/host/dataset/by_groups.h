// BY groups of an in-memory data set: runs of consecutive rows with equal BY values. Without
// NOTSORTED the runs must follow the BY order (each variable ascending unless DESCENDING);
// the first row out of order is an error that names it.
#pragma once

#include <cstdint>
#include <vector>

#include "dataset/data_table.h"
#include "dataset/dataset_status.h"

namespace qor::host::dataset {

struct ByVariable {
  int column = 0;          // index in the table
  bool descending = false;
};

struct ByOrder {
  std::vector<ByVariable> variables;  // empty: one group of every row
  bool notsorted = false;
};

// Start row of every group followed by the row count (so group g is [starts[g], starts[g+1])).
// Without BY there is always one group; with BY an empty table has none.
DataSetStatus find_by_groups(const DataTable& table, const ByOrder& by, const std::string& display_name,
                             std::vector<std::int64_t>& starts);

// Order of two values of one BY variable: missing numbers before every number (by kind: "._",
// ".", ".A" .. ".Z"), characters byte by byte. Negative, 0 or positive.
int compare_by_values(const Column& column, std::int64_t a, std::int64_t b);

}  // namespace qor::host::dataset

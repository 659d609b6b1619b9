// Group boundaries and the sort-order check of the BY variables, in one scan of the BY columns.

#include "dataset/by_groups.h"

#include <cstring>

#include "qor/abi/missing_value.h"

namespace qor::host::dataset {

namespace {

// Rank of a missing value among the missing values: "._" first, then ".", then ".A" .. ".Z".
int missing_rank(double v) {
  const int kind = missing_kind(v);
  if (kind == kMissingByteUnderscore) return 0;
  if (kind <= kMissingByteA && kind > kMissingByteA - 26) return 2 + (kMissingByteA - kind);
  return 1;
}

}  // namespace

int compare_by_values(const Column& column, std::int64_t a, std::int64_t b) {
  if (column.type == ColumnType::kCharacter) {
    const int c = std::memcmp(column.text(a).data(), column.text(b).data(), static_cast<std::size_t>(column.length));
    return (c > 0) - (c < 0);
  }
  const double x = column.number(a);
  const double y = column.number(b);
  const bool mx = is_missing(x);
  const bool my = is_missing(y);
  if (mx || my) {
    if (!my) return -1;
    if (!mx) return 1;
    const int rx = missing_rank(x);
    const int ry = missing_rank(y);
    return (rx > ry) - (rx < ry);
  }
  return (x > y) - (x < y);
}

DataSetStatus find_by_groups(const DataTable& table, const ByOrder& by, const std::string& display_name,
                             std::vector<std::int64_t>& starts) {
  std::vector<std::int64_t> result;
  // Without BY there is one group, empty or not; with BY an empty table has none.
  if (table.rows > 0 || by.variables.empty()) result.push_back(0);
  for (std::int64_t row = 1; row < table.rows && !by.variables.empty(); ++row) {
    for (const ByVariable& v : by.variables) {
      int c = compare_by_values(table.columns[static_cast<std::size_t>(v.column)], row - 1, row);
      if (c == 0) continue;
      if (v.descending) c = -c;
      if (c > 0 && !by.notsorted) {
        return data_set_error(DataSetMessage::kNotSorted,
                              {display_name, std::to_string(row + 1), table.columns[static_cast<std::size_t>(v.column)].name});
      }
      result.push_back(row);
      break;
    }
  }
  result.push_back(table.rows);
  starts = std::move(result);
  return {};
}

}  // namespace qor::host::dataset

// Record views: a set of variables of an input data set bound to places in a row buffer, each
// as formatted text at a width (kind 4) or as its stored value (kind 8). A fetch copies the
// current row of the pass into the bound places; it runs once per observation, so it only
// copies and formats, never looks a name up.
#pragma once

#include <cstdint>
#include <vector>

#include "dataset/input_data_set.h"

namespace qor::host::dataset {

struct ViewBinding {
  int column = 0;              // index in the table
  std::uintptr_t place = 0;    // offset in the row buffer, or an address when fetched without one
  std::int32_t width = 0;      // bytes written
  std::int32_t kind = 0;       // kBindFormatted or kBindStored
};

struct RecordView {
  RecordViewHeader header{};   // must stay first: the view handle points here
  InputDataSet* data_set = nullptr;
  int capacity = 0;            // bindings announced at creation
  bool finished = false;
  std::vector<ViewBinding> bindings;
};

enum class ViewStatus : std::int32_t {
  kOk = 0,
  kBadVariable = -1,   // no such variable number
  kBadWidth = -2,      // a width that the kind cannot take
  kFinished = -3,      // binding after host_finish_view, or more bindings than announced
  kNoRow = -4,         // fetch without a current row
  kNotFinished = -5,   // fetch before host_finish_view
  kBadRange = -6,      // a block read outside the group or a record smaller than its bindings
};

RecordView* create_record_view(InputDataSet& data_set, int capacity);

ViewStatus bind_view_variable(RecordView& view, std::uint32_t number, std::uintptr_t place,
                              std::int32_t width, std::int32_t kind);

ViewStatus finish_view(RecordView& view);

// Copies the current row into `buffer` + place (or into place itself when buffer is null).
ViewStatus fetch_view_record(RecordView& view, char* buffer);

// Copies rows [first, first + count) of the current BY group (0-based in the group) into
// `buffer`, row i at buffer + i * record_size and each binding at its place there. Reads only
// what the pass does not change, so several threads may call it on one view at once; the rows
// copied go to `rows` (fewer than count at the group's end).
ViewStatus read_view_rows(const RecordView& view, std::int64_t first, std::int64_t count, char* buffer,
                          std::int64_t record_size, std::int64_t& rows);

void free_record_view(RecordView* view);

// Stored and formatted values of one variable of the current row (the row accessors).
ViewStatus row_numeric_value(const RowCursor& row, std::uint32_t number, double& out);
ViewStatus row_character_value(const RowCursor& row, std::uint32_t number, std::int32_t length, char* out);
ViewStatus row_formatted_value(const RowCursor& row, std::uint32_t number, std::int32_t width, char* out);

}  // namespace qor::host::dataset

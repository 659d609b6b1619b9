// Record views and the per-variable row accessors over the in-memory columns.

#include "dataset/record_view.h"

#include <algorithm>
#include <cstring>

namespace qor::host::dataset {

namespace {

// Variable numbers are 1-based: number 1 gives columns[0], and with 3 columns the numbers 0 and 4
// both give null. The pointer goes into the table's own vector, so it must not be kept across a
// change of the columns.
const Column* column_of(const InputDataSet& data_set, std::uint32_t number) {
  if (number < 1 || number > data_set.table.columns.size()) return nullptr;
  return &data_set.table.columns[number - 1];
}

bool has_row(const RowCursor& row) {
  return row.data_set != nullptr && row.row >= 0 && row.row < row.data_set->table.rows;
}

// A numeric value ignores `width` and always writes the 8 bytes of a double, so the room must be
// checked by the caller; memcpy lets `out` be unaligned. Text is cut at `width` or padded with
// blanks, without a terminating NUL: "abc" at width 5 becomes "abc" and two blanks, at width 2
// "ab".
void copy_stored(const Column& column, std::int64_t row, std::int32_t width, char* out) {
  if (column.type == ColumnType::kNumeric) {
    const double v = column.number(row);
    std::memcpy(out, &v, sizeof v);
    return;
  }
  const std::string_view text = column.text(row);
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(width));
  std::memcpy(out, text.data(), n);
  std::memset(out + n, ' ', static_cast<std::size_t>(width) - n);
}

void copy_formatted(const Column& column, std::int64_t row, std::int32_t width, char* out) {
  if (column.type == ColumnType::kCharacter && width >= 1) {
    write_formatted_character(column.text(row), column.display_width(), width, out);
    return;
  }
  // Exactly `width` bytes are taken from the formatted text, so this relies on format_cell
  // returning at least that many.
  const std::string text = format_cell(column, row, width);
  std::memcpy(out, text.data(), static_cast<std::size_t>(width));
}

}  // namespace

// The caller owns the view and ends it with free_record_view. The view only points to the data
// set, which must outlive its use. A capacity of zero or less reserves nothing and makes the first
// bind answer kFinished.
RecordView* create_record_view(InputDataSet& data_set, int capacity) {
  auto* view = new RecordView;
  view->data_set = &data_set;
  view->capacity = capacity;
  view->bindings.reserve(static_cast<std::size_t>(capacity > 0 ? capacity : 0));
  return view;
}

// Every check comes before the push_back, so a refused binding leaves the view as it was. The
// later fetches index the columns without a check of their own and rely on the number tested here.
ViewStatus bind_view_variable(RecordView& view, std::uint32_t number, std::uintptr_t place,
                              std::int32_t width, std::int32_t kind) {
  if (view.finished || static_cast<int>(view.bindings.size()) >= view.capacity) return ViewStatus::kFinished;
  const Column* column = column_of(*view.data_set, number);
  if (column == nullptr) return ViewStatus::kBadVariable;
  if (kind != kBindFormatted && kind != kBindStored) return ViewStatus::kBadWidth;
  if (width < 1 || width > 32767) return ViewStatus::kBadWidth;
  // copy_stored writes a whole double for a numeric variable whatever the width says, so only 8
  // describes the bytes really written.
  if (kind == kBindStored && column->type == ColumnType::kNumeric && width != 8) return ViewStatus::kBadWidth;
  view.bindings.push_back({static_cast<int>(number) - 1, place, width, kind});
  return ViewStatus::kOk;
}

ViewStatus finish_view(RecordView& view) {
  view.finished = true;
  return ViewStatus::kOk;
}

// Needs finish_view first, and a row under the cursor. Bindings are copied in the order they were
// bound, so where two places overlap the later one wins.
ViewStatus fetch_view_record(RecordView& view, char* buffer) {
  if (!view.finished) return ViewStatus::kNotFinished;
  const RowCursor& row = view.data_set->cursor;
  if (view.data_set->header.current_record == nullptr || !has_row(row)) return ViewStatus::kNoRow;
  for (const ViewBinding& b : view.bindings) {
    // With a buffer, `place` is an offset into it; without one it is itself the address to write
    // to.
    char* out = buffer != nullptr ? buffer + b.place : reinterpret_cast<char*>(b.place);
    const Column& column = view.data_set->table.columns[static_cast<std::size_t>(b.column)];
    if (b.kind == kBindStored) {
      copy_stored(column, row.row, b.width, out);
    } else {
      copy_formatted(column, row.row, b.width, out);
    }
  }
  return ViewStatus::kOk;
}

ViewStatus read_view_rows(const RecordView& view, std::int64_t first, std::int64_t count, char* buffer,
                          std::int64_t record_size, std::int64_t& rows) {
  rows = 0;
  if (!view.finished) return ViewStatus::kNotFinished;
  const InputDataSet& ds = *view.data_set;
  if (ds.group < 0 || ds.group >= ds.group_count()) return ViewStatus::kNoRow;
  if (first < 0 || count < 0 || buffer == nullptr) return ViewStatus::kBadRange;
  // All bindings are checked before any byte is written, so a bad one leaves the buffer untouched.
  // The place is compared first, which keeps the subtraction from going below zero: with 16-byte
  // records, 8 bytes at place 8 fit, while at place 12 only 4 are left and the read is refused.
  for (const ViewBinding& b : view.bindings) {
    if (b.place > static_cast<std::uintptr_t>(record_size) || b.width > record_size - static_cast<std::int64_t>(b.place)) {
      return ViewStatus::kBadRange;
    }
  }
  const std::int64_t begin = ds.group_begin();
  const std::int64_t size = ds.group_end() - begin;
  // In a group of 10 rows, first 8 and count 5 give 2 rows; first 10 or more gives none, which
  // still ends as kOk.
  const std::int64_t n = first >= size ? 0 : std::min(count, size - first);
  // Variable by variable: each column is read in one sweep.
  for (const ViewBinding& b : view.bindings) {
    const Column& column = ds.table.columns[static_cast<std::size_t>(b.column)];
    char* out = buffer + b.place;
    for (std::int64_t i = 0; i < n; ++i, out += record_size) {
      // `begin` turns the row within the group into a row of the table, as the columns hold the
      // rows of all groups.
      if (b.kind == kBindStored) {
        copy_stored(column, begin + first + i, b.width, out);
      } else {
        copy_formatted(column, begin + first + i, b.width, out);
      }
    }
  }
  rows = n;
  return ViewStatus::kOk;
}

void free_record_view(RecordView* view) { delete view; }

ViewStatus row_numeric_value(const RowCursor& row, std::uint32_t number, double& out) {
  if (!has_row(row)) return ViewStatus::kNoRow;
  const Column* column = column_of(*row.data_set, number);
  if (column == nullptr || column->type != ColumnType::kNumeric) return ViewStatus::kBadVariable;
  out = column->number(row.row);
  return ViewStatus::kOk;
}

ViewStatus row_character_value(const RowCursor& row, std::uint32_t number, std::int32_t length, char* out) {
  if (!has_row(row)) return ViewStatus::kNoRow;
  const Column* column = column_of(*row.data_set, number);
  if (column == nullptr || column->type != ColumnType::kCharacter) return ViewStatus::kBadVariable;
  if (length < 0) return ViewStatus::kBadWidth;
  // The type test above matters here: a numeric column would make copy_stored write 8 bytes
  // whatever `length` is. A length of 0 writes nothing.
  copy_stored(*column, row.row, length, out);
  return ViewStatus::kOk;
}

ViewStatus row_formatted_value(const RowCursor& row, std::uint32_t number, std::int32_t width, char* out) {
  if (!has_row(row)) return ViewStatus::kNoRow;
  const Column* column = column_of(*row.data_set, number);
  if (column == nullptr) return ViewStatus::kBadVariable;
  if (width < 1) return ViewStatus::kBadWidth;
  // Unlike the two accessors above, this one takes columns of both types, since copy_formatted
  // chooses by type.
  copy_formatted(*column, row.row, width, out);
  return ViewStatus::kOk;
}

}  // namespace qor::host::dataset

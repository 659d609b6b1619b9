// Host operations over input data sets: BY groups, passes, the read protocol, record views,
// row accessors, variable look-up, descriptors and attributes. Each checks its handle first;
// a handle the service did not give out gets a failed status.

#include <cstring>

#include "core/runtime_internal.h"
#include "dataset/dataset_ops.h"
#include "dataset/dataset_session.h"
#include "qor/host/tables/table_host.h"

namespace qor::host::dataset {

namespace {

constexpr std::int32_t kFailed = -1;

// The module receives the enumerator's number as it is, so renumbering ViewStatus changes what
// these operations return.
std::int32_t view_result(ViewStatus s) { return static_cast<std::int32_t>(s); }

// Tells the table system the BY values of the group just delivered, so the tables that follow
// are shown under them (a data set without BY variables has its one group already).
void announce_by_group(const InputDataSet& ds) {
  if (ds.by.variables.empty()) return;
  std::vector<qor::tables::ByValue> values;
  // The BY values are the same throughout a group, so its first row supplies them. This needs a
  // current group, which is why it runs only after next_by_group succeeds.
  const std::int64_t row = ds.group_begin();
  for (const ByVariable& v : ds.by.variables) {
    const Column& column = ds.table.columns[static_cast<std::size_t>(v.column)];
    qor::tables::TableCell cell;
    if (column.type == ColumnType::kNumeric) {
      cell = column.number(row);
    } else {
      std::string_view text = column.text(row);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      // The text is copied into the cell, trimmed of its blank fill, so it no longer depends on
      // the table's storage.
      cell = std::string(text);
    }
    values.push_back({column.name, std::move(cell)});
  }
  qor::tables::begin_table_by_group(std::move(values));
}

// Returns 1 when a group was delivered; an unknown handle gives 0, just like the end of the
// groups.
std::int32_t next_by_group_op(void* handle) {
  InputDataSet* ds = find_input(handle);
  if (ds == nullptr || !next_by_group(*ds)) return 0;
  announce_by_group(*ds);
  return 1;
}

// One operation closes both kinds of data set, so the handle is looked up among the outputs first
// and then among the inputs. A handle found in neither is ignored, which makes a repeated close
// harmless.
void close_data_set_op(void* handle, std::int32_t) {
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  if (auto it = s.outputs.find(handle); it != s.outputs.end()) {
    // The output is finished while its record still exists; the erase after it destroys the
    // record.
    finish_output_data_set(*it->second);
    s.outputs.erase(it);
    return;
  }
  if (auto it = s.inputs.find(handle); it != s.inputs.end()) {
    // Views of the data set go with it; outputs that copy its variables write missing values.
    for (auto& [output_handle, output] : s.outputs) detach_input(*output, *it->second);
    // Views point at their data set, so they are removed before it is destroyed. erase returns the
    // following element, which keeps the loop valid while entries disappear.
    for (auto v = s.views.begin(); v != s.views.end();) {
      v = v->second->data_set == it->second.get() ? s.views.erase(v) : std::next(v);
    }
    // This runs ~InputDataSet, which takes the mutex of the open files while the session's is
    // held. Code holding the open-files mutex must therefore not ask for the session's, or the two
    // could deadlock.
    s.inputs.erase(it);
    note_handle_tables_changed();
  }
}

// Success is 1 here, whereas request_rewind_op, which does the same through a request, reports
// success as 0.
std::int32_t begin_pass_op(void* handle, std::int32_t, std::int64_t) {
  InputDataSet* ds = find_input(handle);
  return ds != nullptr && begin_pass(*ds) ? 1 : 0;
}

// As in a C comparison, 0 stands for a match and 1 for none.
std::int32_t compare_data_sets_op(void* a, void* b) {
  // b matches when it is an open data set of this service.
  return find_input(a) != nullptr && find_input(b) != nullptr ? 0 : 1;
}

// The record is null both at the end of a group and for an unknown reader, so the request alone
// does not tell the two apart.
void read_next_op(ReadRequest* request) {
  if (request == nullptr) return;
  InputDataSet* ds = find_input(request->reader);
  request->record = ds != nullptr ? read_next_row(*ds) : nullptr;
}

std::int32_t request_next_op(ReadRequest* request) {
  read_next_op(request);
  return request != nullptr && request->record != nullptr ? 1 : 0;
}

std::int32_t request_rewind_op(ReadRequest* request) {
  if (request == nullptr) return kFailed;
  InputDataSet* ds = find_input(request->reader);
  // Cleared before the pass restarts, so the request does not keep showing a row of the previous
  // pass, even when the rewind fails.
  request->record = nullptr;
  return ds != nullptr && begin_pass(*ds) ? 0 : kFailed;
}

// The row handle the module holds is the cursor of an open data set.
const RowCursor* find_row(void* row) {
  if (row == nullptr) return nullptr;
  // Until it matches an open data set's cursor, the pointer is only compared and never read
  // through, so a stale or foreign handle is simply refused.
  const auto* cursor = static_cast<const RowCursor*>(row);
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  // The search runs for each value the module asks for, so its cost grows with the number of open
  // inputs. The lock ends with this function; the cursor returned stays valid only while its data
  // set is open.
  for (const auto& [handle, ds] : s.inputs) {
    if (&ds->cursor == cursor) return cursor;
  }
  return nullptr;
}

std::int32_t row_character_value_op(void* row, std::uint32_t number, std::int32_t length, char* out) {
  const RowCursor* r = find_row(row);
  if (r == nullptr || out == nullptr) return kFailed;
  return view_result(row_character_value(*r, number, length, out));
}

// The descriptor argument is ignored; the variable number alone selects the value.
std::int32_t row_numeric_value_op(void* row, std::uint32_t number, double* out, const VariableDescriptor*) {
  const RowCursor* r = find_row(row);
  if (r == nullptr || out == nullptr) return kFailed;
  return view_result(row_numeric_value(*r, number, *out));
}

std::int32_t row_formatted_value_op(void* row, std::uint32_t number, std::int32_t width, char* buffer) {
  const RowCursor* r = find_row(row);
  if (r == nullptr || buffer == nullptr) return kFailed;
  return view_result(row_formatted_value(*r, number, width, buffer));
}

std::int32_t create_record_view_op(void* handle, std::int32_t count, void** out) {
  InputDataSet* ds = find_input(handle);
  if (ds == nullptr || out == nullptr || count < 0) return kFailed;
  // The unique_ptr owns the view until the session's table takes it over, so an exception in
  // between does not leak it.
  std::unique_ptr<RecordView> view(create_record_view(*ds, count));
  *out = &view->header;
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  // The key is the address of the view's header. The view stays in place on the heap when its
  // ownership moves, so the handle already stored in *out remains right.
  s.views[*out] = std::move(view);
  note_handle_tables_changed();
  return 0;
}

// Only the number, destination, width and kind reach the view; the unnamed arguments are ignored.
std::int32_t bind_view_variable_op(void* handle, std::uint32_t number, std::int64_t, std::uintptr_t destination,
                                   std::int32_t width, std::int32_t kind, std::int64_t, std::int64_t) {
  RecordView* view = find_view(handle);
  return view == nullptr ? kFailed : view_result(bind_view_variable(*view, number, destination, width, kind));
}

std::int32_t finish_view_op(void* handle) {
  RecordView* view = find_view(handle);
  return view == nullptr ? kFailed : view_result(finish_view(*view));
}

std::int32_t fetch_view_record_op(void* handle, void* buffer) {
  RecordView* view = find_view(handle);
  return view == nullptr ? kFailed : view_result(fetch_view_record(*view, static_cast<char*>(buffer)));
}

// One return value carries two meanings: the number of rows delivered when the status is kOk,
// otherwise the status itself. An unknown view gives -1.
std::int64_t read_view_rows_op(void* handle, std::int64_t first, std::int64_t count, void* buffer,
                               std::int64_t record_size) {
  const RecordView* view = find_view(handle);
  if (view == nullptr) return kFailed;
  std::int64_t rows = 0;
  const ViewStatus status = read_view_rows(*view, first, count, static_cast<char*>(buffer), record_size, rows);
  return status == ViewStatus::kOk ? rows : view_result(status);
}

void free_record_view_op(void* handle) {
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  // Erasing destroys the view; a handle that is not in the table is ignored.
  s.views.erase(handle);
  note_handle_tables_changed();
}

// True when `name` is the file of the input data set `input`.
bool names_the_input(void* input, const std::string& name) {
  const InputDataSet* in = find_input(input);
  DataSetName parsed;
  std::filesystem::path path;
  // A name that cannot be parsed or resolved names no file, so it counts as different from the
  // input.
  if (in == nullptr || !parse_data_set_name(name, parsed).ok() || !dataset_session().libraries.resolve(parsed, path).ok()) {
    return false;
  }
  std::error_code ec;
  // Compares the files themselves and not the path text, so two spellings of one path or a link to
  // the file still match. An error, such as a file that does not exist, gives false.
  return std::filesystem::equivalent(path, in->path, ec);
}

std::int32_t open_data_set_op(void* input, DataSetRequest* request, std::int64_t) {
  if (request == nullptr) return kFailed;
  // The length is bounded because a name that fills its whole field may have no NUL after it.
  const std::string library(request->library, strnlen(request->library, sizeof request->library));
  const std::string member(request->member, strnlen(request->member, sizeof request->member));
  const std::string name = library.empty() ? member : library + "." + member;
  // Both refusals come before the open, so a refused request adds no data set to the session.
  // Their separate codes tell the module which conflict it met.
  if (names_the_input(input, name)) return kOpenNamesTheInput;
  if (is_step_output(dataset_session(), name)) return kOpenNamesAnOutput;
  InputDataSet* ds = open_session_input(name);
  if (ds == nullptr) return kFailed;
  // A secondary data set is read as one group, without a BY loop.
  next_by_group(*ds);
  // The handle is the address of the header, the first member of the record, and the request is
  // changed only on success.
  request->data_set = &ds->header;
  return 0;
}

// The code decides how many bytes are written to `value`, so the caller must provide room for the
// attribute it asks for.
std::int32_t data_set_attribute_op(void* handle, std::int32_t code, void* value) {
  InputDataSet* ds = find_input(handle);
  if (ds == nullptr || value == nullptr) return kFailed;
  switch (code) {
    case kAttributeObservations: {
      const std::int64_t rows = ds->table.rows;
      // Copied as bytes because `value` is untyped and need not be aligned for a 64-bit integer.
      std::memcpy(value, &rows, sizeof rows);
      return 0;
    }
    case kAttributeGroupObservations: {
      // Gives 0 before the first group and after the last. With group starts 0, 3, 5 and group 1
      // current, the result is 5 - 3 = 2.
      const std::int64_t rows = ds->group >= 0 && ds->group < ds->group_count() ? ds->group_end() - ds->group_begin() : 0;
      std::memcpy(value, &rows, sizeof rows);
      return 0;
    }
    case kAttributeLibrary: {
      char text[8];
      // The result is exactly eight bytes, blank-filled and without a NUL: "ABC" is followed by
      // five blanks, and a longer name is cut.
      std::memset(text, ' ', sizeof text);
      const std::string library = ds->name.library.empty() ? std::string(kDefaultLibraryName) : ds->name.library;
      std::memcpy(text, library.data(), std::min(library.size(), sizeof text));
      std::memcpy(value, text, sizeof text);
      return 0;
    }
    case kAttributeMember: {
      auto* out = static_cast<MemberNameAttribute*>(value);
      out->length = static_cast<std::int16_t>(ds->name.member.size());
      // The text is borrowed from the data set and valid only until it is closed, unlike the
      // library name, which is copied.
      out->text = ds->name.member.data();
      return 0;
    }
    default:
      return kFailed;
  }
}

// The count is the number of variables in the table, or 0 for an unknown handle.
void prepare_reread_op(void* handle, std::int32_t* count) {
  InputDataSet* ds = find_input(handle);
  if (count != nullptr) *count = ds == nullptr ? 0 : static_cast<std::int32_t>(ds->table.columns.size());
}

// Returns 0 when found and 1 otherwise; bad arguments also give 1, and `number` is then left
// unchanged.
std::int32_t find_variable_op(void* handle, const char* name, std::int64_t length, std::uint32_t* number, std::int64_t) {
  InputDataSet* ds = find_input(handle);
  if (ds == nullptr || name == nullptr || length < 0 || number == nullptr) return 1;
  // The name comes with a length and may be blank-filled, so trailing blanks are dropped before
  // the look-up.
  std::string_view text(name, static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const int column = ds->table.find(text);
  if (column < 0) return 1;
  *number = static_cast<std::uint32_t>(column + 1);
  return 0;
}

// Does nothing: the table has already been read in full when the data set was opened.
void prepare_data_set_op(void*) {}

// Hands out the data set's own descriptor, not a copy, so callers see the same record, including
// the format instance stored in it. The pointer is good until the data set is closed.
void variable_descriptor_op(void* handle, std::uint32_t number, VariableDescriptor** out) {
  InputDataSet* ds = find_input(handle);
  if (out == nullptr) return;
  *out = ds != nullptr && number >= 1 && number <= ds->descriptors.size() ? &ds->descriptors[number - 1] : nullptr;
}

// Passes the status back unchanged and does not look at the request.
std::int32_t resolve_read_status_op(ReadRequest*, std::int32_t status, std::int32_t) { return status; }

void declare_variables_op(void* handle, std::int32_t, const std::uint32_t* numbers, std::int32_t count) {
  InputDataSet* ds = find_input(handle);
  if (ds == nullptr || numbers == nullptr) return;
  for (std::int32_t i = 0; i < count; ++i) {
    // Numbers outside the table are skipped and repeats collapse in the set: with five variables,
    // the list 2, 2, 9 adds only 2.
    if (numbers[i] >= 1 && numbers[i] <= ds->table.columns.size()) ds->declared.insert(numbers[i]);
  }
}

}  // namespace

// Binds each operation to its function above; a new one must be registered here too before the
// runtime can reach it.
void install_input_operations(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_next_by_group>(rt, &next_by_group_op);
  host_register_op<op::host_close_data_set>(rt, &close_data_set_op);
  host_register_op<op::host_begin_pass>(rt, &begin_pass_op);
  host_register_op<op::host_compare_data_sets>(rt, &compare_data_sets_op);
  host_register_op<op::host_read_next>(rt, &read_next_op);
  host_register_op<op::host_request_next>(rt, &request_next_op);
  host_register_op<op::host_request_rewind>(rt, &request_rewind_op);
  host_register_op<op::host_row_character_value>(rt, &row_character_value_op);
  host_register_op<op::host_row_numeric_value>(rt, &row_numeric_value_op);
  host_register_op<op::host_row_formatted_value>(rt, &row_formatted_value_op);
  host_register_op<op::host_create_record_view>(rt, &create_record_view_op);
  host_register_op<op::host_bind_view_variable>(rt, &bind_view_variable_op);
  host_register_op<op::host_finish_view>(rt, &finish_view_op);
  host_register_op<op::host_fetch_view_record>(rt, &fetch_view_record_op);
  host_register_op<op::host_read_view_rows>(rt, &read_view_rows_op);
  host_register_op<op::host_free_record_view>(rt, &free_record_view_op);
  host_register_op<op::host_open_data_set>(rt, &open_data_set_op);
  host_register_op<op::host_data_set_attribute>(rt, &data_set_attribute_op);
  host_register_op<op::host_prepare_reread>(rt, &prepare_reread_op);
  host_register_op<op::host_find_variable>(rt, &find_variable_op);
  host_register_op<op::host_prepare_data_set>(rt, &prepare_data_set_op);
  host_register_op<op::host_variable_descriptor>(rt, &variable_descriptor_op);
  host_register_op<op::host_resolve_read_status>(rt, &resolve_read_status_op);
  host_register_op<op::host_declare_variables>(rt, &declare_variables_op);
}

}  // namespace qor::host::dataset

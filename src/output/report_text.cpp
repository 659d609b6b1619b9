// Shared work of the report tables (see report_text.h): catalog text widths, cell buffers,
// message cells and the column, variable and row operations the writers repeat.
#include "output/report_text.h"

#include <algorithm>
#include <cstring>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/message_names.h"
#include "host/host_status.h"
#include "host/step_codes.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/table_cells.h"
#include "state/group_work.h"

namespace {

}  // namespace

// The status is stored before it is tested, so a caller's `status` holds the failing code as well.
// Only a negative code ends the step, and a negative length is returned as 0, so widths built from
// the result are never below zero.
std::int32_t message_length(std::int32_t id, std::int32_t* status) {
  const char* text = nullptr;
  std::int32_t length = 0;
  std::int32_t result = host_message_text(kCatalog, id, &text, &length);
  if (status != nullptr) *status = result;
  if (result < 0) {
    end_step_on_host_status(result);
  }
  return std::max(length, 0);
}

// Each lookup overwrites `status`, so after several ids it tells only about the last one. An empty
// list returns 0 and leaves `status` untouched.
std::int32_t widest_message(std::initializer_list<std::int32_t> ids, std::int32_t* status) {
  std::int32_t widest = 0;
  for (std::int32_t id : ids) widest = std::max(widest, message_length(id, status));
  return widest;
}

// Tries the shared label buffer first and allocates only when that is absent or shorter than
// `width`. Two buffers held at once can therefore be the same label memory, and filling one would
// overwrite the other. A width of 0 or less gives null text, which the cell writers below ignore.
CellBuffer acquire_cell_buffer(GroupWork& work, std::int32_t width, CellBufferSource source) {
  CellBuffer buffer;
  buffer.source = source;
  if (width <= 0) return buffer;
  if (work.text_buffers[kLabelText] != nullptr && width <= work.text_capacity) {
    buffer.text = work.text_buffers[kLabelText];
    return buffer;
  }
  // Before a BY group has its pool, the main allocator serves every buffer.
  if (work.group_pool == nullptr) source = CellBufferSource::kMainAllocator;
  // Recorded after the fallback above, because release_cell_buffer picks the allocator from this
  // field; the requested source could name a pool that did not supply the memory.
  buffer.source = source;
  if (source == CellBufferSource::kMainAllocator) {
    buffer.text = static_cast<char*>(pool_alloc(module_interface()->main_allocator, width, kAllocTaggedNeverNull));
  } else {
    buffer.text = static_cast<char*>(pool_alloc(work.group_pool, width, kAllocTaggedMayFail));
    if (buffer.text == nullptr) end_step(kOutOfMemory);
  }
  // Set only for allocated memory. The label buffer returned earlier keeps `owned` false, so
  // releasing it frees nothing.
  buffer.owned = buffer.text != nullptr;
  return buffer;
}

void release_cell_buffer(GroupWork& work, CellBuffer& buffer) {
  if (!buffer.owned) return;
  HostAllocator* allocator =
      buffer.source == CellBufferSource::kMainAllocator ? module_interface()->main_allocator : work.group_pool;
  host_free(allocator, buffer.text, -1, 4);
  // Clearing the record makes a second release of the same buffer do nothing.
  buffer = CellBuffer{};
}

// With width 10 and a 4-character message, the cell is blanked, the text fills positions 0 to 3,
// and position 4 is blanked again. A text that fills the whole width has no position after it to
// restore.
void write_message_cell(char* cell, std::int32_t width, std::int32_t id) {
  if (cell == nullptr || width <= 0) return;
  std::memset(cell, ' ', static_cast<std::size_t>(width));
  std::int32_t written = host_format_message(cell, width, kCatalog, id);
  // The host ends a short text with a NUL; the cell stays blank-padded.
  if (written >= 0 && written < width) cell[written] = ' ';
}

// The text is cut at the cell width and gets no terminator: 11 characters into a cell of 8 copy
// the first 8. Null text or a length of 0 leaves the cell blank.
void write_text_cell(char* cell, std::int32_t width, const char* text, std::int32_t length) {
  if (cell == nullptr || width <= 0) return;
  std::memset(cell, ' ', static_cast<std::size_t>(width));
  if (text != nullptr && length > 0) std::memcpy(cell, text, static_cast<std::size_t>(std::min(length, width)));
}

// The column is bound to the address `buffer`, so the variable must stay alive while rows are
// added, and a new value is stored there before each add_report_row.
void define_int_column(OutputSession* session, const char* name, std::int32_t type, std::int32_t* buffer,
                       std::int32_t label_id) {
  TableAttribute column[] = {
      int_cell(kTableAttrColumnType, type),
      string_cell(kTableAttrName, table_text_string(name)),
      buffer_cell(buffer),
      string_cell(kTableAttrLabel, host_table_message_string(0, label_id)),
      int_cell(kTableAttrFormatWidth, 8),
      string_cell(kTableAttrFormatName, table_text_string("BEST")),
  };
  // The count must equal the number of entries in `column`; change both together.
  send_table_operation(session->table, kTableOpDefineColumn, 6, column);
}

// Sends neither a width nor a format, hence 4 attributes against the 6 of define_int_column. A
// label_id of 0 or less skips the message lookup.
void define_raw_char_column(OutputSession* session, const char* name, std::int32_t type, void* buffer,
                            std::int32_t label_id) {
  TableAttribute column[] = {
      int_cell(kTableAttrColumnType, type),
      string_cell(kTableAttrName, table_text_string(name)),
      buffer_cell(buffer),
      string_cell(kTableAttrLabel, label_id > 0 ? host_table_message_string(0, label_id) : table_text_string("")),
  };
  send_table_operation(session->table, kTableOpDefineColumn, 4, column);
}

void set_table_int_variable(OutputSession* session, const char* name, std::int32_t value) {
  TableAttribute variable[] = {
      string_cell(kTableAttrDynamicName, table_text_string(name)),
      int_cell(kTableAttrDynamicValue, value),
  };
  send_table_operation(session->table, kTableOpSetDynamics, 2, variable);
}

// Closes the column definitions before binding, so every column of the table must be defined
// before this call and rows are added after it.
void bind_report_template(OutputSession* session, const char* table) {
  send_table_operation(session->table, kTableOpEndColumns, 0, nullptr);
  char name[64] = "Stat.Tovarin.";
  // The prefix takes 13 of the 64 bytes and the terminator one, so at most 50 characters of
  // `table` are appended and a longer name is cut.
  std::strncat(name, table, sizeof name - std::strlen(name) - 1);
  bind_table_template(session, name);
}

void add_report_row(OutputSession* session) { send_table_operation(session->table, kTableOpAddRow, 0, nullptr); }

void finish_report_table(OutputSession* session) { end_table(session); }

// Goes over the rows twice, because the column width must be known before the first row is added:
// once for the widest message, once to fill the two bound buffers and add each row.
void write_message_value_table(GroupWork& work, const char* name, std::int32_t title,
                               const char* template_table, std::span<const MessageValueRow> rows) {
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return;  // no table system in this step
  std::int32_t width = 0;
  for (const MessageValueRow& row : rows) width = std::max(width, message_length(row.message));
  CellBuffer descr = acquire_cell_buffer(work, width, CellBufferSource::kGroupPool);
  std::int32_t value = 0;
  // With no title text, the negated message number goes where write_subject_table passes the
  // length of its formatted title.
  begin_table(session, name, nullptr, -title, 0);
  define_char_column(session, "Descr", descr.text, width, msg::kDescriptionLabel);
  define_int_column(session, "Value", kTableColumnBestInt, &value, msg::kValueLabel);
  bind_report_template(session, template_table);
  for (const MessageValueRow& row : rows) {
    write_message_cell(descr.text, width, row.message);
    value = row.value;
    add_report_row(session);
  }
  finish_report_table(session);
  // Released only after the table is finished, since the Descr column is bound to this memory.
  release_cell_buffer(work, descr);
}

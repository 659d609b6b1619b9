// Shared work of the report tables: widths of catalog texts, the buffers of their character
// cells, message cells, and the column definitions they repeat. A failed message lookup or
// an empty pool ends the step; table operations end it through the protocol's rule.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "host/step_codes.h"

struct GroupWork;

// Length of catalog-856 message `id`. A negative lookup status is reported with
// host_report_status and ends the step with that status; a non-negative status is a
// success whatever its value. `status` (when given) receives the lookup status.
std::int32_t message_length(std::int32_t id, std::int32_t* status = nullptr);
// The largest length of the given messages (at least 0); `status` as above, of the last lookup.
std::int32_t widest_message(std::initializer_list<std::int32_t> ids, std::int32_t* status = nullptr);

// Where a writer's own character buffer comes from when the label buffer is too short.
enum class CellBufferSource { kGroupPool, kMainAllocator };

// A character buffer of `width` characters: the state's label buffer when it is long enough,
// else one of the writer's own (pool: tested, null ends the step with 1016; main: untested;
// the main allocator also stands in while no BY-group pool exists).
// A width of 0 gives no buffer. release_cell_buffer gives an own buffer back.
struct CellBuffer {
  char* text = nullptr;
  bool owned = false;
  CellBufferSource source = CellBufferSource::kGroupPool;
};
CellBuffer acquire_cell_buffer(GroupWork& work, std::int32_t width, CellBufferSource source);
void release_cell_buffer(GroupWork& work, CellBuffer& buffer);

// Blanks `width` characters and formats message `id` (no arguments) into them.
void write_message_cell(char* cell, std::int32_t width, std::int32_t id);
// Blanks `width` characters and copies at most `width` characters of `text` into them.
void write_text_cell(char* cell, std::int32_t width, const char* text, std::int32_t length);

// Column definitions on the session's current table.
struct OutputSession;
void define_int_column(OutputSession* session, const char* name, std::int32_t type, std::int32_t* buffer,
                       std::int32_t label_id);  // type 3 or 4 with format BEST8
void define_raw_char_column(OutputSession* session, const char* name, std::int32_t type, void* buffer,
                            std::int32_t label_id);  // type 1: one character, no width
// One table dynamic variable holding an int.
void set_table_int_variable(OutputSession* session, const char* name, std::int32_t value);
// Ends the columns (298) and binds the template "Stat.Tovarin.<table>".
void bind_report_template(OutputSession* session, const char* table);
// Adds the row from the bound buffers (329).
void add_report_row(OutputSession* session);
// Ends the table (299, then 428 with the output handle).
void finish_report_table(OutputSession* session);

// One row of a description/value table: a message's text and an integer.
struct MessageValueRow {
  std::int32_t message;
  std::int32_t value;
};

// Writes a table of description/value rows (columns Descr and Value, as Dimensions, Ranks and
// MMEqSparsity show them) named `name` with title message `title`, under the template of
// `template_table`. Nothing happens without a table system in the step.
void write_message_value_table(GroupWork& work, const char* name, std::int32_t title,
                               const char* template_table, std::span<const MessageValueRow> rows);

// The table writers' small operations: begin a table, define its columns, bind it to its
// template, end it, and the special missing values of CLASS-value cells. Every
// operation's status is tested; a failure ends the step with that status.
#include <cstring>

#include "output/output_session.h"
#include "output/table_cells.h"
#include "host/host_ops.h"
#include "host/host_status.h"
#include "qor/abi/missing_value.h"

// Builds the attribute cells of each table operation and sends them to the manager or to the table
// through send_object_message. The session carries the state between calls: begin_table stores the
// new table, the column definitions and bind_table_template use it, and binding stores the output
// object that end_table closes. The calls must therefore come in that order, with the columns in
// between. The column functions pass buffer addresses, so the buffers must remain valid while rows
// are written.
void send_table_operation(void* object, std::int32_t operation, std::int64_t count, TableAttribute* attributes) {
  require_table_status(send_object_message(object, nullptr, operation, count, attributes));
}

// A null text becomes a string of length 0 without strlen being called on it.
void* table_text_string(const char* text) {
  return host_table_string(text, text ? static_cast<std::int64_t>(std::strlen(text)) : 0);
}

// The meaning of title depends on title_text. With a text, title is its length; without one, it is
// a message number whose sign says whether a Title variable is also set. So 12 uses message 12 for
// both the label and the variable, and -12 uses message 12 for the label alone.
void begin_table(OutputSession* session, const char* name, const char* title_text, std::int64_t title,
                 std::int32_t row_mode) {
  note_table_in_progress(name);
  bool with_title_variable = title_text != nullptr || title >= 1;
  // Builds a new string object on each call, so the label and the Title variable do not share one.
  auto make_title = [&]() -> void* {
    if (title_text != nullptr) return host_table_string(title_text, title);
    return host_table_message_string(0, static_cast<std::int32_t>(title >= 1 ? title : -title));
  };
  // The third cell is an output: it goes in as null and is read back as create[2] after the call.
  // Inserting or moving cells means changing that index too.
  TableAttribute create[] = {
      text_cell(kTableAttrNamespace, "ktv", 3),
      text_cell(kTableAttrClassName, "data", 4),
      object_cell(kTableAttrReturnedObject, nullptr),
      int_cell(kTableAttrMinusOne, -1),
      string_cell(kTableAttrName, table_text_string(name)),
      string_cell(kTableAttrLabel, make_title()),
  };
  std::int32_t status = require_table_status(send_object_message(session->manager, nullptr, kTableOpCreateObject, 6, create));
  // On a failed status session->table keeps its old value, and nothing more is sent.
  if (table_status_failed(status)) return;
  session->table = table_cell_pointer(create[2]);
  if (with_title_variable) {
    TableAttribute variable[] = {
        string_cell(kTableAttrDynamicName, table_text_string("Title")),
        string_cell(kTableAttrDynamicValue, make_title()),
    };
    send_table_operation(session->table, kTableOpSetDynamics, 2, variable);
  }
  // -1 marks the table as streamed and a positive value announces that many rows; any other value
  // sets neither attribute.
  if (row_mode == -1) {
    TableAttribute streamed[] = {int_cell(kTableAttrStreamed, 1)};
    require_table_status(set_object_attributes(session->table, 1, streamed));
  } else if (row_mode >= 1) {
    TableAttribute announced[] = {int_cell(kTableAttrHasRowCount, 1), int_cell(kTableAttrRowCount, row_mode)};
    require_table_status(set_object_attributes(session->table, 2, announced));
  }
}

void define_best_column(OutputSession* session, const char* name, std::int32_t* buffer, std::int32_t label_id) {
  TableAttribute column[] = {
      int_cell(kTableAttrColumnType, kTableColumnBestInt),
      buffer_cell(buffer),
      string_cell(kTableAttrLabel, host_table_message_string(0, label_id)),
      int_cell(kTableAttrFormatWidth, 8),
      string_cell(kTableAttrFormatName, table_text_string("BEST")),
      string_cell(kTableAttrName, table_text_string(name)),
  };
  send_table_operation(session->table, kTableOpDefineColumn, 6, column);
}

// As in begin_table, label is a length when label_text is given and a message number otherwise;
// argument is used only in the second case.
void define_template_column(OutputSession* session, const char* name, double* buffer, const char* label_text,
                            std::int64_t label, std::int32_t argument, const char* template_column) {
  void* label_object = label_text != nullptr ? host_table_string(label_text, label)
                                             : host_table_message_string_args(0, static_cast<std::int32_t>(label), argument, 0);
  TableAttribute column[] = {
      int_cell(kTableAttrColumnType, kTableColumnDouble),
      buffer_cell(buffer),
      string_cell(kTableAttrLabel, label_object),
      string_cell(kTableAttrName, table_text_string(name)),
      string_cell(kTableAttrTemplate, table_text_string(template_column)),
  };
  send_table_operation(session->table, kTableOpDefineColumn, 5, column);
}

void define_double_column(OutputSession* session, const char* name, double* buffer, std::int32_t label_id) {
  TableAttribute column[] = {
      int_cell(kTableAttrColumnType, kTableColumnDouble),
      buffer_cell(buffer),
      string_cell(kTableAttrLabel, host_table_message_string(0, label_id)),
      string_cell(kTableAttrName, table_text_string(name)),
  };
  send_table_operation(session->table, kTableOpDefineColumn, 4, column);
}

// The buffer is attached by address together with its width, so the caller changes the characters
// in place for each row.
void define_char_column(OutputSession* session, const char* name, char* buffer, std::int32_t width,
                        std::int32_t label_id) {
  TableAttribute column[] = {
      int_cell(kTableAttrColumnType, kTableColumnChars),
      string_cell(kTableAttrName, table_text_string(name)),
      buffer_cell(buffer),
      int_cell(kTableAttrDisplayWidth, width),
      string_cell(kTableAttrLabel, host_table_message_string(0, label_id)),
  };
  send_table_operation(session->table, kTableOpDefineColumn, 5, column);
}

// The two positional cells are told apart by order alone: the first returns the output object and
// the second passes the table. bind[0] must stay first, or session->output would receive the wrong
// object.
void bind_table_template(OutputSession* session, const char* template_name) {
  TableAttribute bind[] = {
      object_cell(kTableAttrPositional, nullptr),
      object_cell(kTableAttrPositional, session->table),
      string_cell(kTableAttrTemplate, table_text_string(template_name)),
  };
  std::int32_t status = require_table_status(send_object_message(session->manager, nullptr, kTableOpBindTemplate, 3, bind));
  if (!table_status_failed(status)) session->output = table_cell_pointer(bind[0]);
}

// Ends the table before closing its output, and clears the noted name last, so the name still
// stands if either operation fails.
void end_table(OutputSession* session) {
  std::int32_t status = require_table_status(send_object_message(session->table, nullptr, kTableOpEndTable, 0, nullptr));
  if (table_status_failed(status)) return;
  TableAttribute close[] = {object_cell(kTableAttrPositional, session->output)};
  send_table_operation(session->manager, kTableOpCloseOutput, 1, close);
  note_table_in_progress(nullptr);
}

// The truncated power details table puts this value in the knot cell of columns that have no break
// knot.
double missing_underscore() { return missing_value_of_kind(kMissingByteUnderscore); }

double missing_a() { return missing_value_of_kind(kMissingByteA); }

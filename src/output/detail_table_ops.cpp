// The table operations of the DETAILS output (see detail_tables.h): every operation's status is
// tested and a negative one handed to report_host_status, so that a benign status lets the
// writer go on and any other ends the step with status 120.
#include <algorithm>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "host/host_status.h"
#include "output/detail_tables.h"
#include "output/output_session.h"
#include "output/table_cells.h"

namespace {

// Builds groups, factoids and data tables by sending lists of attribute cells to the host's table
// objects. An operation that makes an object leaves its pointer in a cell of the list that was
// sent, and the caller reads it back from there. A data table goes from creation through columns
// and binding to rows and finish; a factoid names its template when it is created and needs no
// binding. Null objects pass through the senders unsent, so after a failed creation that the host
// let pass, the later calls for that object do nothing.
constexpr std::int64_t kTitleCapacity = 1024;

// Keeps the length within the 1024 characters that the callers' buffers hold: a negative result
// gives an empty string, and a result of 1500 is cut to 1024, so the string is not read past the
// buffer.
void* formatted(std::int32_t length, const char* text) {
  return host_table_string(text, std::clamp<std::int32_t>(length, 0, static_cast<std::int32_t>(kTitleCapacity)));
}

// `count` must equal the number of cells behind `cells`; operations without attributes pass 0 and
// null.
void send_detail(void* object, std::int32_t operation, std::int64_t count, TableAttribute* cells) {
  if (object == nullptr) return;
  check_detail_status(send_object_message(object, nullptr, operation, count, cells));
}

}  // namespace

std::int32_t check_detail_status(std::int32_t status) {
  if (status < 0) report_host_status(static_cast<std::uint32_t>(status));
  return status;
}

void* detail_message(std::int32_t number) { return host_table_message_string(kDetailCatalog, number); }

void* detail_text(const char* text, std::int64_t length) { return host_table_string(text, length); }

// The text is the descriptor's own storage, so the result must not outlive the descriptor. Its
// length is held to 0 to 32 and has to be used with it: a recorded length of 40 gives 32, a
// negative one gives 0.
VariableName variable_name(const VariableDescriptor* descriptor) {
  if (descriptor == nullptr) return {"", 0};
  return {descriptor->name, std::clamp<std::int32_t>(descriptor->name_length, 0, 32)};
}

// The statement's name wins over the piece's own name. Each text is returned with its own length,
// and a piece with neither gives "" and 0, so the text is not null.
VariableName printed_name_of(const ConstructedEffect& piece) {
  if (piece.statement_name != nullptr) return {piece.statement_name, piece.statement_name_length};
  return {piece.name != nullptr ? piece.name : "", piece.name != nullptr ? piece.name_length : 0};
}

void* detail_message_with(std::int32_t number, VariableName first) {
  char buffer[kTitleCapacity];
  const std::int32_t length = host_format_message(buffer, kTitleCapacity, kDetailCatalog, number, first.length, first.text);
  return formatted(length, buffer);
}

// Each name goes in as length, then text, and the message has to take its arguments in that order.
void* detail_message_with(std::int32_t number, VariableName first, VariableName second) {
  char buffer[kTitleCapacity];
  const std::int32_t length = host_format_message(buffer, kTitleCapacity, kDetailCatalog, number, first.length,
                                                  first.text, second.length, second.text);
  return formatted(length, buffer);
}

void* detail_message_with(std::int32_t number, std::int32_t value) {
  return host_table_message_string_args(kDetailCatalog, number, value, 0);
}

// A non-null `kind` sets the group flag to 1 and sends the kind; `label` is then ignored. A null
// `kind` sends flag 0 and the label. Either way four cells go out.
void* open_detail_group(void* manager, void* name, void* label, const char* kind) {
  std::vector<TableAttribute> cells = {object_cell(kTableAttrReturnedObject, nullptr), string_cell(kTableAttrName, name),
                                       high_int_cell(kTableAttrGroupFlag, kind != nullptr ? 1 : 0)};
  if (kind != nullptr) cells.push_back(string_cell(kTableAttrGroupKind, table_text_string(kind)));
  else cells.push_back(string_cell(kTableAttrLabel, label));
  send_detail(manager, kTableOpOpenGroup, static_cast<std::int64_t>(cells.size()), cells.data());
  // The first cell was sent with a null pointer for the host to fill in, so it stays null when
  // nothing was created.
  return table_cell_pointer(cells[0]);
}

void close_detail_object(void* object) {
  if (object != nullptr) check_detail_status(close_table_object(object));
}

// Creates the table object on the manager. The title is also kept in the result, because
// bind_detail_table sends it again as the value of "Header".
DetailTable begin_detail_table(void* manager, const char* name, void* heading, void* title) {
  TableAttribute create[] = {
      text_cell(kTableAttrNamespace, "ktv", 3),
      text_cell(kTableAttrClassName, "data", 4),
      object_cell(kTableAttrReturnedObject, nullptr),
      int_cell(kTableAttrMinusOne, -1),
      string_cell(kTableAttrName, table_text_string(name)),
      string_cell(kTableAttrHeading, heading),
      string_cell(kTableAttrLabel, title),
  };
  send_detail(manager, kTableOpCreateObject, 7, create);
  DetailTable table;
  table.manager = manager;
  // Index 2 is the returned-object cell of the list above; moving that cell means changing this
  // index too.
  table.table = table_cell_pointer(create[2]);
  table.title = title;
  return table;
}

void add_detail_column(const DetailTable& table, std::vector<TableAttribute> cells) {
  send_detail(table.table, kTableOpDefineColumn, static_cast<std::int64_t>(cells.size()), cells.data());
}

// Must come after the last column and before the first row, since it ends the column definitions.
// The bind goes to the manager, not to the table, and its result is stored in `output` for
// finish_detail_table to close.
void bind_detail_table(DetailTable& table, const char* name, std::vector<TableAttribute> dynamics) {
  send_detail(table.table, kTableOpEndColumns, 0, nullptr);
  if (table.table == nullptr) return;
  const std::string template_name = std::string("Stat.QUENTARIS.") + name;
  // The first positional cell receives the output object and the second passes the table. The
  // caller's dynamics follow the "Header" pair and the template comes last, so two further cells
  // make seven in all.
  std::vector<TableAttribute> bind = {
      object_cell(kTableAttrPositional, nullptr),
      object_cell(kTableAttrPositional, table.table),
      string_cell(kTableAttrDynamicName, table_text_string("Header")),
      string_cell(kTableAttrDynamicValue, table.title),
  };
  bind.insert(bind.end(), dynamics.begin(), dynamics.end());
  bind.push_back(string_cell(kTableAttrTemplate, table_text_string(template_name.c_str())));
  send_detail(table.manager, kTableOpBindTemplate, static_cast<std::int64_t>(bind.size()), bind.data());
  table.output = table_cell_pointer(bind[0]);
}

void add_detail_row(const DetailTable& table) { send_detail(table.table, kTableOpAddRow, 0, nullptr); }

// Ends the table before closing its output on the manager. A table that was never bound, or whose
// bind gave no output, has nothing to close.
void finish_detail_table(const DetailTable& table) {
  send_detail(table.table, kTableOpEndTable, 0, nullptr);
  if (table.output == nullptr) return;
  TableAttribute close[] = {object_cell(kTableAttrPositional, table.output)};
  send_detail(table.manager, kTableOpCloseOutput, 1, close);
}

// The title is sent under two attributes, as the factoid's label and as the object's label. The
// count of 9 must follow the list, and index 2 is where the new object is read back.
void* begin_detail_factoid(void* manager, const char* name, void* title, void* heading) {
  const std::string template_name = std::string("Stat.QUENTARIS.") + name;
  TableAttribute create[] = {
      text_cell(kTableAttrNamespace, "ktv", 3),
      text_cell(kTableAttrClassName, "factoid", 7),
      object_cell(kTableAttrReturnedObject, nullptr),
      string_cell(kTableAttrTemplate, table_text_string(template_name.c_str())),
      int_cell(kTableAttrMinusOne, -1),
      string_cell(kTableAttrName, table_text_string(name)),
      string_cell(kTableAttrFactoidLabel, title),
      string_cell(kTableAttrLabel, title),
      string_cell(kTableAttrHeading, heading),
  };
  send_detail(manager, kTableOpCreateObject, 9, create);
  return table_cell_pointer(create[2]);
}

void add_factoid_int(void* factoid, void* label, std::int32_t value) {
  TableAttribute row[] = {string_cell(kTableAttrLabel, label), int_cell(kTableAttrDynamicValue, value)};
  send_detail(factoid, kTableOpAddFactoidRow, 2, row);
}

void add_factoid_text(void* factoid, void* label, void* value) {
  TableAttribute row[] = {string_cell(kTableAttrLabel, label), string_cell(kTableAttrDynamicValue, value)};
  send_detail(factoid, kTableOpAddFactoidRow, 2, row);
}

// The end operation has to precede the close, because the object cannot take operations once it is
// closed. Both steps skip a null factoid.
void finish_detail_factoid(void* factoid) {
  send_detail(factoid, kTableOpEndTable, 0, nullptr);
  close_detail_object(factoid);
}

TableAttribute detail_name_cell(const char* name) { return string_cell(kTableAttrName, table_text_string(name)); }

TableAttribute detail_type_cell(std::int32_t type) { return int_cell(kTableAttrColumnType, type); }

TableAttribute detail_text_cell(std::uint16_t id, const char* text) { return string_cell(id, table_text_string(text)); }

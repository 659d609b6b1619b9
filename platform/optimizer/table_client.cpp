// Operations of the table protocol sent by the library (see table_client.h). Every operation
// goes to the handler found by walking the object's class chain, as the host dispatches it.
#include "table_client.h"

#include <bit>
#include <cstring>
#include <utility>

#include "bridge_log.h"

namespace {

// Builds attribute cells and sends them as operations to the host's table objects, keeping track
// of one current table and its output. A table goes through begin, the column calls, bind, add_row
// for each row, and end; begin obtains the table handle and bind the output handle that end needs.
// Every status passes through check, whose first failure makes the client inactive for good, so
// later calls return false without reaching the host. Cells hold pointers to text and buffers
// rather than copies, so what they point to must live at least until the operation returns.
TableAttribute text_cell(std::uint16_t id, const char* text) {
  TableAttribute cell{};
  cell.id = id;
  cell.kind = kTableValueText;
  cell.text = text != nullptr ? text : "";
  cell.text_length = text != nullptr ? static_cast<std::int64_t>(std::strlen(text)) : 0;
  return cell;
}

TableAttribute text_cell(std::uint16_t id, const std::string& text) {
  TableAttribute cell{};
  cell.id = id;
  cell.kind = kTableValueText;
  cell.text = text.data();
  cell.text_length = static_cast<std::int64_t>(text.size());
  return cell;
}

// Only the integer's own four bytes are written and the rest of the value stays zero, so -1 is not
// sign-extended.
TableAttribute int_cell(std::uint16_t id, std::int32_t value) {
  TableAttribute cell{};
  cell.id = id;
  cell.kind = kTableValueInt;
  std::memcpy(&cell.value, &value, sizeof value);
  return cell;
}

// A null pointer also serves as an empty slot that the host fills with a returned object.
TableAttribute pointer_cell(std::uint16_t id, TableValueKind kind, const void* pointer) {
  TableAttribute cell{};
  cell.id = id;
  cell.kind = kind;
  cell.value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
  return cell;
}

TableClass* class_of(void* object) { return static_cast<TableObjectHeader*>(object)->table_class; }

}  // namespace

// The pattern is a NaN, so it is built from its exact bits, and it cannot be recognised with ==,
// which is false for any NaN.
double table_missing_value() { return std::bit_cast<double>(std::uint64_t{0xffffd10000000000ULL}); }

TableClient::TableClient(void* manager, std::string template_prefix)
    : manager_(manager), prefix_(std::move(template_prefix)) {}

// The object's own class is searched before its parents, so the nearest handler wins. The mask
// only picks a bucket: with mask 15, operation 35 lands in bucket 3 together with 19, which is why
// each entry's full code is compared.
std::int32_t TableClient::send(void* object, std::int32_t operation, TableAttribute* cells, std::int64_t count) {
  if (object == nullptr) return kTableStatusUnhandled;
  for (TableClass* c = class_of(object); c != nullptr; c = c->parent) {
    if (c->buckets == nullptr) continue;
    for (TableHandlerEntry* e = c->buckets[operation & c->bucket_mask]; e != nullptr; e = e->next) {
      if (e->operation != operation) continue;
      return e->handler->routine(object, e->data, static_cast<std::int64_t>(e->handler->flags), count, cells);
    }
  }
  return kTableStatusUnhandled;
}

// Attributes skip the operation lookup and go to the handler of the object's own class; parents
// are not searched.
std::int32_t TableClient::set_attributes(void* object, TableAttribute* cells, std::int64_t count) {
  TableClass* c = class_of(object);
  if (c == nullptr || c->attribute_handler == nullptr) return kTableStatusUnhandled;
  return c->attribute_handler->routine(object, c->attribute_data, 1, count, cells);
}

bool TableClient::check(std::int32_t status, const char* operation) {
  if (status >= 0) return true;
  // Never reset, and each public operation tests active() first, so the warning below appears at
  // most once per client.
  failed_ = true;
  write_note(NoteSeverity::Warning,
             "The optimizer's table %s could not be written (%s failed with status %d); "
             "its remaining tables are not shown.",
             table_name_.c_str(), operation, static_cast<int>(status));
  return false;
}

bool TableClient::begin(const char* name, const std::string& title, bool streamed) {
  if (!active()) return false;
  table_name_ = name;
  // Dropping both handles keeps a table that fails to start from being confused with the previous
  // one. The previous table must have been ended already, since its handles are lost here.
  table_ = nullptr;
  output_ = nullptr;
  TableAttribute create[] = {text_cell(kTableAttrNamespace, "ktv"), text_cell(kTableAttrClassName, "data"),
                             pointer_cell(kTableAttrReturnedObject, kTableValueObject, nullptr),
                             int_cell(kTableAttrMinusOne, -1), text_cell(kTableAttrName, name),
                             text_cell(kTableAttrLabel, title)};
  if (!check(send(manager_, kTableOpCreateObject, create, std::size(create)), "creating the table")) return false;
  // The host returns the new table in the third cell, so this index must follow any reordering of
  // the array.
  table_ = table_cell_pointer(create[2]);
  if (table_ == nullptr) return check(kTableStatusUnhandled, "creating the table");
  TableAttribute titled[] = {text_cell(kTableAttrDynamicName, "Title"), text_cell(kTableAttrDynamicValue, title)};
  if (!check(send(table_, kTableOpSetDynamics, titled, std::size(titled)), "setting its title")) return false;
  if (!streamed) return true;
  TableAttribute rows[] = {int_cell(kTableAttrStreamed, 1)};
  return check(set_attributes(table_, rows, std::size(rows)), "announcing its rows");
}

bool TableClient::define(TableAttribute* cells, std::int64_t count) {
  if (!active()) return false;
  return check(send(table_, kTableOpDefineColumn, cells, count), "defining a column");
}

// Passes the buffer's address, not its value; the caller updates the buffer before each add_row.
bool TableClient::int_column(const char* name, const char* label, const std::int32_t* buffer) {
  TableAttribute cells[] = {int_cell(kTableAttrColumnType, kTableColumnInt), text_cell(kTableAttrName, name),
                            pointer_cell(kTableAttrBuffer, kTableValueBuffer, buffer),
                            text_cell(kTableAttrLabel, label)};
  return define(cells, std::size(cells));
}

bool TableClient::double_column(const char* name, const char* label, const double* buffer) {
  TableAttribute cells[] = {int_cell(kTableAttrColumnType, kTableColumnDouble), text_cell(kTableAttrName, name),
                            pointer_cell(kTableAttrBuffer, kTableValueBuffer, buffer),
                            text_cell(kTableAttrLabel, label)};
  return define(cells, std::size(cells));
}

// The width travels in its own cell because the buffer carries no terminator.
bool TableClient::char_column(const char* name, const char* label, const char* buffer, int width) {
  TableAttribute cells[] = {int_cell(kTableAttrColumnType, kTableColumnChars), text_cell(kTableAttrName, name),
                            pointer_cell(kTableAttrBuffer, kTableValueBuffer, buffer),
                            int_cell(kTableAttrDisplayWidth, width), text_cell(kTableAttrLabel, label)};
  return define(cells, std::size(cells));
}

bool TableClient::bind() {
  if (!active()) return false;
  if (!check(send(table_, kTableOpEndColumns, nullptr, 0), "ending the columns")) return false;
  // The full name is the prefix plus the table name, as in "Stat.Tovarin.OptStart". It needs a
  // named local because the cell below points into it.
  const std::string template_name = prefix_ + table_name_;
  TableAttribute cells[] = {pointer_cell(kTableAttrPositional, kTableValueObject, nullptr),
                            pointer_cell(kTableAttrPositional, kTableValueObject, table_),
                            text_cell(kTableAttrTemplate, template_name)};
  if (!check(send(manager_, kTableOpBindTemplate, cells, std::size(cells)), "binding its template")) return false;
  // The first positional cell went out empty and now holds the output object; the second one
  // passed the table.
  output_ = table_cell_pointer(cells[0]);
  if (output_ == nullptr) return check(kTableStatusUnhandled, "binding its template");
  return true;
}

bool TableClient::add_row() {
  if (!active()) return false;
  return check(send(table_, kTableOpAddRow, nullptr, 0), "adding a row");
}

bool TableClient::end() {
  // Without an output from bind() there is nothing to close, so a repeated call also stops here.
  if (!active() || output_ == nullptr) return false;
  if (!check(send(table_, kTableOpEndTable, nullptr, 0), "ending the table")) return false;
  TableAttribute cells[] = {pointer_cell(kTableAttrPositional, kTableValueObject, output_)};
  // Forgotten before the close is sent, so the handle is not used again even if closing fails.
  output_ = nullptr;
  return check(send(manager_, kTableOpCloseOutput, cells, std::size(cells)), "closing its output");
}

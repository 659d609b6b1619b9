// The object classes of the stand-in table system and their handlers: the root creates
// the manager; the manager creates tables and factoids, opens groups, binds and closes
// outputs and takes status texts; tables take columns, dynamic variables and rows.
// Every handler checks its cells and answers a malformed request with a negative status.
#include <cstring>

#include "qor/host/tables/table_templates.h"
#include "table_objects.h"

namespace qor::tables {
namespace {

using Cells = TableAttribute*;

// Handlers receive a bare pointer. It is read as the common HostObject head first, and cast
// further down only once the object's kind, or the class the handler is registered for, tells what
// it is.
HostObject* object_of(void* object) { return static_cast<HostObject*>(object); }

// Copies the text of a string object or of a pointer-and-length cell. A null pointer or a length
// of 0 or less gives an empty text and still counts as success; a cell of another kind returns
// false and leaves `out` as it was, so callers can set a default beforehand.
bool read_text(const TableAttribute& cell, std::string& out) {
  if (cell.kind == kTableValueString) {
    out = string_object_text(table_cell_pointer(cell));
    return true;
  }
  if (cell.kind == kTableValueText) {
    out = (cell.text && cell.text_length > 0) ? std::string(cell.text, static_cast<size_t>(cell.text_length)) : "";
    return true;
  }
  return false;
}

// Accepts the three kinds that carry an integer and leaves `out` untouched for the rest. A
// character cell is taken as unsigned: the byte 0xff reads as 255, not -1.
bool read_int(const TableAttribute& cell, std::int32_t& out) {
  switch (cell.kind) {
    case kTableValueInt: out = table_cell_int(cell); return true;
    case kTableValueHighInt: out = table_cell_high_int(cell); return true;
    case kTableValueChar: out = static_cast<unsigned char>(cell.value & 0xff); return true;
    default: return false;
  }
}

// Hands a new object back through the caller's own cell, which is why the handlers keep a pointer
// to that cell and not a copy of it.
void return_object(TableAttribute& cell, void* object) {
  cell.value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
}

// A status to return before (failure) the operation, or none to go on. A benign status
// is kept in `after` and returned once the operation is done.
bool switch_fires(TableSystem::State& state, std::int32_t operation, std::int32_t& status,
                  std::optional<std::int32_t>& after) {
  // With no status set for this operation, `after` stays empty and the handler runs as usual. A
  // failing status ends the handler before it has changed anything; a benign one lets it do its
  // work and replaces the result in finish().
  after = state.switched_status(operation);
  if (!after) return false;
  if (is_benign_status(static_cast<std::uint32_t>(*after))) return false;
  status = *after;
  return true;
}

// A failure of the operation itself outranks the benign status kept by switch_fires(). For
// example, with 4 kept, a result of 0 becomes 4, while a negative result is returned unchanged.
std::int32_t finish(std::int32_t status, const std::optional<std::int32_t>& after) {
  if (status < 0 || !after) return status;
  return *after;
}

// The display format of a column that came without a usable one of its own. A character column of
// width 12 gives "$12.", and a width of 0 is raised to 1, giving "$1.". Doubles take the default
// branch, "BEST12.".
std::string type_format(std::int32_t type, std::int32_t width) {
  switch (type) {
    case kTableColumnChars: return "$" + std::to_string(width > 0 ? width : 1) + ".";
    case kTableColumnChar1: return "$1.";
    case kTableColumnString: return "$.";
    case kTableColumnInt:
    case kTableColumnBestInt: return "BEST8.";
    default: return "BEST12.";
  }
}

// ---- manager and root -------------------------------------------------------------

std::int32_t create_object(TableSystem::State& state, HostObject* creator, std::int64_t count, Cells cells) {
  // All cells are read into locals before any object is made, so a malformed request is rejected
  // without leaving a half-filled object in the state. The cells may come in any order; when an id
  // is repeated, the later one wins.
  std::string space, class_name, name, title, label, template_name, heading;
  TableAttribute* returned = nullptr;
  std::int32_t catalog = 856;
  for (std::int64_t i = 0; i < count; ++i) {
    TableAttribute& cell = cells[i];
    bool ok = true;
    switch (cell.id) {
      case kTableAttrNamespace: ok = read_text(cell, space); break;
      case kTableAttrClassName: ok = read_text(cell, class_name); break;
      // The cell is remembered here but written only after the object exists. A cell of the wrong
      // kind is rejected just below, so `returned` is fit to write to once the loop has ended.
      case kTableAttrReturnedObject: returned = &cell; ok = cell.kind == kTableValueObject; break;
      case kTableAttrName: ok = read_text(cell, name); break;
      case kTableAttrLabel: ok = read_text(cell, title); break;
      case kTableAttrFactoidLabel: ok = read_text(cell, label); break;
      case kTableAttrTemplate: ok = read_text(cell, template_name); break;
      case kTableAttrHeading: ok = read_text(cell, heading); break;
      case kTableAttrCatalog: ok = read_int(cell, catalog); break;
      // Ids that are not listed are skipped without an error, so extra attributes do not make the
      // creation fail.
      default: break;
    }
    if (!ok) return state.reject(kTableStatusBadAttribute, "attribute " + std::to_string(cell.id) + " has a wrong kind");
  }
  if (returned == nullptr) return state.reject(kTableStatusBadAttribute, "object creation without a returned-object cell");
  if (space != "ktv") return state.reject(kTableStatusBadAttribute, "unknown namespace \"" + space + "\"");
  // What may be created depends on the creator: a root makes managers and nothing else, and any
  // other creator makes tables or factoids.
  if (creator->kind == ObjectKind::kRoot) {
    if (class_name != "manager") return state.reject(kTableStatusBadAttribute, "the root creates only managers");
    state.managers.push_back(ManagerObject{});
    // The caller gets the address of the stored element and sends it back in later calls. The
    // container must therefore keep its elements in place while it grows; the same holds for the
    // tables, factoids, groups and outputs made below.
    ManagerObject& manager = state.managers.back();
    // The class record, state pointer and kind must be set before the address is handed out: the
    // handlers reach the state through the object and choose their branch by its kind.
    manager.table_class = state.manager_class;
    manager.state = &state;
    manager.kind = ObjectKind::kManager;
    manager.catalog = catalog;
    return_object(*returned, &manager);
    return 0;
  }
  if (class_name == "data") {
    state.tables.push_back(DataTableObject{});
    DataTableObject& table = state.tables.back();
    table.table_class = state.data_class;
    table.state = &state;
    table.kind = ObjectKind::kData;
    table.table.name = name;
    table.table.title = title;
    // An empty heading means that none was given, so no blank heading is added. Further ones can
    // be appended later through handle_table_attributes().
    if (!heading.empty()) table.table.headings.push_back(heading);
    return_object(*returned, &table);
    return 0;
  }
  if (class_name == "factoid") {
    state.factoids.push_back(FactoidObject{});
    FactoidObject& factoid = state.factoids.back();
    factoid.table_class = state.factoid_class;
    factoid.state = &state;
    factoid.kind = ObjectKind::kFactoid;
    factoid.factoid.name = name;
    factoid.factoid.title = title;
    factoid.factoid.label = label;
    factoid.factoid.template_name = template_name;
    if (!heading.empty()) factoid.factoid.headings.push_back(heading);
    return_object(*returned, &factoid);
    return 0;
  }
  return state.reject(kTableStatusBadAttribute, "unknown object class \"" + class_name + "\"");
}

// Shared by the root and manager classes. create_object() does the work and returns from many
// places, so the benign status is applied once, around the whole call.
std::int32_t handle_create(void* object, void*, std::int64_t, std::int64_t count, Cells cells) {
  HostObject* creator = object_of(object);
  TableSystem::State& state = *creator->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, kTableOpCreateObject, status, after)) return status;
  return finish(create_object(state, creator, count, cells), after);
}

std::int32_t handle_open_group(void* object, void*, std::int64_t, std::int64_t count, Cells cells) {
  TableSystem::State& state = *object_of(object)->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, kTableOpOpenGroup, status, after)) return status;
  TableAttribute* returned = nullptr;
  // The group is filled in a local and moved into the state after the check for a returned-object
  // cell, so a rejected call opens nothing. Unlike in create_object(), a name, label or kind cell
  // of the wrong kind is ignored and the field keeps its default.
  DocGroup group;
  for (std::int64_t i = 0; i < count; ++i) {
    TableAttribute& cell = cells[i];
    if (cell.id == kTableAttrReturnedObject && cell.kind == kTableValueObject) returned = &cell;
    if (cell.id == kTableAttrName) read_text(cell, group.name);
    if (cell.id == kTableAttrLabel) read_text(cell, group.label);
    if (cell.id == kTableAttrGroupKind) read_text(cell, group.group_kind);
  }
  if (returned == nullptr) return state.reject(kTableStatusBadAttribute, "group without a returned-object cell");
  state.groups.push_back(GroupObject{});
  GroupObject& created = state.groups.back();
  created.table_class = state.group_class;
  created.state = &state;
  created.kind = ObjectKind::kGroup;
  created.group = std::move(group);
  // Open groups form a stack of pointers. handle_close() accepts just the one on top, so groups
  // have to be closed in the reverse order of their opening.
  state.open_groups.push_back(&created);
  return_object(*returned, &created);
  return finish(0, after);
}

std::int32_t handle_status_text(void* object, void*, std::int64_t, std::int64_t count, Cells cells) {
  TableSystem::State& state = *object_of(object)->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, kTableOpStatusText, status, after)) return status;
  DocNote note;
  bool has_text = false;
  for (std::int64_t i = 0; i < count; ++i) {
    // The code is a single character and is taken only from a character cell; another kind leaves
    // the note's default code. The text is the one part that must be there.
    if (cells[i].id == kTableAttrStatusCode && cells[i].kind == kTableValueChar) {
      note.code = static_cast<char>(cells[i].value & 0xff);
    }
    if (cells[i].id == kTableAttrText) has_text = read_text(cells[i], note.text);
  }
  if (!has_text) return state.reject(kTableStatusBadAttribute, "status text without its text cell");
  // The note is placed at once, so its position among the items follows the order of the calls.
  state.current_items().push_back(DocItem{std::move(note)});
  return finish(0, after);
}

std::int32_t handle_settings(void* object, void*, std::int64_t, std::int64_t count, Cells) {
  // The downcast rests on registration: build_table_classes() gives this handler to the manager
  // class alone. Registering it for another class would make the cast wrong.
  auto* manager = static_cast<ManagerObject*>(object_of(object));
  TableSystem::State& state = *manager->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, kTableOpManagerSettings, status, after)) return status;
  // The number of cells is checked but their contents are not read; a successful call just marks
  // the manager as configured.
  if (count != 5) return state.reject(kTableStatusBadAttribute, "manager settings need five cells");
  manager->configured = true;
  return finish(0, after);
}

// Joins a table to its template and makes the output handle that handle_close_output() later
// takes. The first two cells go by position: cell 0 receives the new output and cell 1 holds the
// table. From cell 2 on, the cells are told apart by id.
std::int32_t handle_bind_template(void* object, void*, std::int64_t, std::int64_t count, Cells cells) {
  TableSystem::State& state = *object_of(object)->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, kTableOpBindTemplate, status, after)) return status;
  if (count < 3 || cells[0].kind != kTableValueObject || cells[1].kind != kTableValueObject) {
    return state.reject(kTableStatusBadAttribute, "template binding needs the output and table cells");
  }
  auto* head = static_cast<HostObject*>(table_cell_pointer(cells[1]));
  // The pointer comes from the caller's cell, so the kind is tested through the common head before
  // the cast to a table.
  if (head == nullptr || head->kind != ObjectKind::kData) {
    return state.reject(kTableStatusBadAttribute, "template binding of an object that is not a table");
  }
  auto* table = static_cast<DataTableObject*>(head);
  // A table is bound once, after its columns have ended. Rows are not required yet: a table can be
  // bound and then filled, as long as that happens before its output is closed.
  if (table->template_bound || !table->columns_ended) {
    return state.reject(kTableStatusOutOfOrder, "template bound twice or before the end of the columns");
  }
  std::string template_name;
  std::string pending_name;
  for (std::int64_t i = 2; i < count; ++i) {
    TableAttribute& cell = cells[i];
    if (cell.id == kTableAttrTemplate) read_text(cell, template_name);
    // A name stays in force for the values after it until another name comes. The cells name "a",
    // value 1, name "b", value 2 give a=1 and b=2; a value with no name before it gets an empty
    // name.
    if (cell.id == kTableAttrDynamicName) read_text(cell, pending_name);
    if (cell.id == kTableAttrDynamicValue) {
      std::int32_t number;
      std::string text;
      // The integer reading is tried first, so a character cell becomes a number and not a
      // one-letter text. A value that is neither is left out without an error, whereas
      // kTableOpSetDynamics rejects it.
      if (read_int(cell, number)) table->table.dynamics.push_back(DocDynamic{pending_name, std::int64_t{number}});
      else if (read_text(cell, text)) table->table.dynamics.push_back(DocDynamic{pending_name, text});
    }
  }
  if (template_name.empty()) return state.reject(kTableStatusBadAttribute, "template binding without a template name");
  table->table.template_name = template_name;
  table->template_bound = true;
  // Comes after the template name is stored in the table, since the table is the one thing passed
  // to the call.
  apply_template_styles(table->table);
  state.outputs.push_back(OutputObject{});
  OutputObject& output = state.outputs.back();
  output.table_class = state.output_class;
  output.state = &state;
  output.kind = ObjectKind::kOutput;
  // The output refers to the table and does not copy it, so rows added between binding and closing
  // are part of what is placed.
  output.table = table;
  return_object(cells[0], &output);
  return finish(0, after);
}

std::int32_t handle_close_output(void* object, void*, std::int64_t, std::int64_t count, Cells cells) {
  TableSystem::State& state = *object_of(object)->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, kTableOpCloseOutput, status, after)) return status;
  if (count < 1 || cells[0].kind != kTableValueObject) {
    return state.reject(kTableStatusBadAttribute, "closing an output needs its handle");
  }
  auto* head = static_cast<HostObject*>(table_cell_pointer(cells[0]));
  if (head == nullptr || head->kind != ObjectKind::kOutput) {
    return state.reject(kTableStatusBadAttribute, "closing something that is not an output handle");
  }
  auto* output = static_cast<OutputObject*>(head);
  // Two flags guard the move below: `closed` belongs to the handle and `placed` to the table. Once
  // placed, the table's content has been moved away, and handle_table_operation() refuses further
  // work on it.
  if (output->closed || output->table->placed) return state.reject(kTableStatusOutOfOrder, "output closed twice");
  output->closed = true;
  output->table->placed = true;
  // This is where the table enters the document. Its position is decided by the moment of closing,
  // not by when it was created or bound.
  state.current_items().push_back(DocItem{std::move(output->table->table)});
  return finish(0, after);
}

// The close handler that add_class() gives to all classes, so it branches on the kind. Groups and
// factoids are placed in the document here. A data table is not: it falls to the default branch,
// as handle_close_output() is what places it.
std::int32_t handle_close(void* object, void*, std::int64_t, std::int64_t, Cells) {
  HostObject* head = object_of(object);
  TableSystem::State& state = *head->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  // Closing has no operation code of its own here, so a switched status is looked up under 0, as
  // it is in handle_table_attributes().
  if (switch_fires(state, 0, status, after)) return status;
  switch (head->kind) {
    case ObjectKind::kManager: static_cast<ManagerObject*>(head)->closed = true; break;
    case ObjectKind::kGroup: {
      auto* group = static_cast<GroupObject*>(head);
      if (group->closed || state.open_groups.empty() || state.open_groups.back() != group) {
        return state.reject(kTableStatusOutOfOrder, "closing a group that is not the innermost open one");
      }
      // The group leaves the stack before current_items() is called, so that it is no longer
      // counted as open when the place for it is chosen. With A open and B opened inside it,
      // closing B leaves A on top.
      state.open_groups.pop_back();
      group->closed = true;
      state.current_items().push_back(DocItem{std::move(group->group)});
      break;
    }
    case ObjectKind::kFactoid: {
      auto* factoid = static_cast<FactoidObject*>(head);
      // Closing a factoid a second time is harmless: the flag keeps the moved-out content from
      // being placed again, and the call still succeeds. A group closed twice is rejected instead.
      if (!factoid->placed) {
        factoid->placed = true;
        state.current_items().push_back(DocItem{std::move(factoid->factoid)});
      }
      break;
    }
    default: break;
  }
  return finish(0, after);
}

// ---- tables and factoids -----------------------------------------------------------

std::int32_t define_column(DataTableObject& table, std::int64_t count, Cells cells) {
  TableSystem::State& state = *table.state;
  DocColumn column;
  BoundColumn bound;
  // The width starts at -1 so that a missing width can be told from a given 0: a character column
  // is rejected in the first case and accepted in the second.
  std::int32_t type = 0, width = -1, format_width = 0, class_mark = 0;
  std::string format_name, dynamic_name;
  const void* descriptor = nullptr;
  bool has_buffer = false;
  std::vector<DocDynamic> dynamics;
  for (std::int64_t i = 0; i < count; ++i) {
    TableAttribute& cell = cells[i];
    bool ok = true;
    switch (cell.id) {
      case kTableAttrColumnType: ok = read_int(cell, type); break;
      case kTableAttrName: ok = read_text(cell, column.name); break;
      case kTableAttrBuffer:
        ok = cell.kind == kTableValueBuffer;
        // Just the address is kept, not the value. The caller's buffer must stay valid for as long
        // as rows are added, because it is read again at each of them.
        bound.buffer = table_cell_pointer(cell);
        has_buffer = bound.buffer != nullptr;
        break;
      case kTableAttrLabel: ok = read_text(cell, column.label); break;
      case kTableAttrDisplayWidth: ok = read_int(cell, width); break;
      case kTableAttrFormatWidth: ok = read_int(cell, format_width); break;
      case kTableAttrFormatName: ok = read_text(cell, format_name); break;
      case kTableAttrTemplate: ok = read_text(cell, column.template_column); break;
      case kTableAttrClassValueMark: ok = read_int(cell, class_mark); break;
      case kTableAttrVariable: ok = cell.kind == kTableValueVariable; descriptor = table_cell_pointer(cell); break;
      case kTableAttrDynamicName: ok = read_text(cell, dynamic_name); break;
      case kTableAttrDynamicValue: {
        // Dynamic variables given with a column are the table's, as if set by 316.
        std::int32_t number;
        std::string text;
        // Collected in a local list first, both to be searched for the print flag and to reach the
        // table only if the column is accepted.
        if (read_int(cell, number)) dynamics.push_back(DocDynamic{dynamic_name, std::int64_t{number}});
        else if (read_text(cell, text)) dynamics.push_back(DocDynamic{dynamic_name, std::move(text)});
        else ok = false;
        break;
      }
      default: break;
    }
    if (!ok) return state.reject(kTableStatusBadAttribute, "column attribute " + std::to_string(cell.id) + " has a wrong kind");
  }
  if (!has_buffer) return state.reject(kTableStatusBadAttribute, "column \"" + column.name + "\" has no buffer");
  if (descriptor != nullptr) {
    // A variable's column: the variable's values (numbers with the mark 99), or numbers of
    // type 5 in the variable's numeric format. A column with its own name (138) keeps its name
    // and label; otherwise it is named and labelled after the variable.
    const bool typed = type == kTableColumnDouble;
    column.class_values = true;
    // Either sign makes the values numeric: a mark of 99 or the double type. Otherwise they are
    // read as characters, bound.width bytes of them.
    bound.class_numeric = class_mark == 99 || typed;
    // The first positive width wins: the format width, then the display width, then 8. With a
    // format width of 0 and a display width of 12 the result is 12.
    bound.width = format_width > 0 ? format_width : (width > 0 ? width : 8);
    ClassColumnInfo info;
    // The lookup is an optional callback. When it is not set or does not know the variable, the
    // fallbacks below supply the name, label and format.
    if (state.options.class_columns && state.options.class_columns(descriptor, info)) {
      if (column.name.empty()) {
        column.name = info.name;
        column.label = info.label.empty() ? info.name : info.label;
      }
      // A format starting with "$" is for characters, so it is not taken for a typed numeric
      // column, which then gets the BEST format below.
      if (!typed || (!info.format.empty() && info.format[0] != '$')) column.format = info.format;
    }
    // The number is the column's position counted from 1: with two columns already defined, the
    // third is named "Col3". The label is filled in afterwards so that it can take over this name.
    if (column.name.empty()) column.name = "Col" + std::to_string(table.table.columns.size() + 1);
    if (column.label.empty()) column.label = column.name;
    column.numeric = bound.class_numeric;
    if (column.format.empty()) {
      // For a width of 8 this gives "BEST8." for numeric values and "$8." for characters.
      column.format = (bound.class_numeric ? "BEST" : "$") + std::to_string(bound.width) + ".";
    }
  } else {
    switch (type) {
      case kTableColumnChar1: bound.width = 1; break;
      case kTableColumnInt:
      case kTableColumnBestInt:
      case kTableColumnDouble:
      case kTableColumnString: break;
      case kTableColumnChars:
        if (width < 0) return state.reject(kTableStatusBadAttribute, "character column \"" + column.name + "\" without a width");
        bound.width = width;
        break;
      default:
        return state.reject(kTableStatusBadAttribute, "column \"" + column.name + "\" has type " + std::to_string(type));
    }
    // Set in this branch only; a variable's column keeps the default type, and snapshot_cell()
    // takes type 0 to mean such a column.
    bound.type = type;
    column.numeric = type == kTableColumnInt || type == kTableColumnBestInt || type == kTableColumnDouble;
    // A format name counts only together with a positive width: "F" and 8 give "F8.", while "F"
    // without a width falls back to type_format().
    column.format = !format_name.empty() && format_width > 0 ? format_name + std::to_string(format_width) + "."
                                                              : type_format(type, bound.width);
  }
  // A column the procedure marks not to print ("prt" 0) is kept but hidden, as a template hides one.
  for (const DocDynamic& dynamic : dynamics) {
    // A flag given as text does not hide the column, as get_if returns null for it; it has to be
    // the integer 0.
    const auto* printed = std::get_if<std::int64_t>(&dynamic.value);
    if (dynamic.name == kPrintFlagVariable && printed != nullptr && *printed == 0) column.hidden = true;
  }
  table.table.columns.push_back(std::move(column));
  // Columns and bindings are added in step, so index i means the same column in both lists. The
  // cells of a row are built from the bindings and rely on this order.
  table.bound.push_back(bound);
  for (DocDynamic& dynamic : dynamics) table.table.dynamics.push_back(std::move(dynamic));
  return 0;
}

// Copies a column's present value out of the caller's buffer, so the row keeps it when the buffer
// is overwritten for the next one. Numbers are read with memcpy because the buffer is an untyped
// address that need not be aligned for a double.
TableCell snapshot_cell(const BoundColumn& bound) {
  auto chars = [&](std::int32_t width) {
    // Takes the full width first, then cuts at the first NUL and drops trailing blanks. A width of
    // 8 holding "AB", a NUL and leftover bytes gives "AB"; a buffer of blanks gives an empty text.
    std::string text(static_cast<const char*>(bound.buffer), static_cast<size_t>(width));
    auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return TableCell{std::move(text)};
  };
  if (bound.type == 0) {
    if (bound.class_numeric) {
      double value;
      std::memcpy(&value, bound.buffer, sizeof value);
      return value;
    }
    return chars(bound.width);
  }
  switch (bound.type) {
    case kTableColumnChar1: return chars(1);
    case kTableColumnInt:
    case kTableColumnBestInt: {
      std::int32_t value;
      std::memcpy(&value, bound.buffer, sizeof value);
      return std::int64_t{value};
    }
    case kTableColumnDouble: {
      double value;
      std::memcpy(&value, bound.buffer, sizeof value);
      return value;
    }
    case kTableColumnChars: return chars(bound.width);
    case kTableColumnString: {
      // The buffer holds a pointer to a string object, not the characters, so the pointer is
      // copied out first and followed afterwards.
      const void* object;
      std::memcpy(&object, bound.buffer, sizeof object);
      return string_object_text(object);
    }
    default: return std::monostate{};
  }
}

// The common body behind the handle_table() routines. Factoids are dealt with first and return
// early, so the code after that branch can treat the object as a data table. For tables the order
// is kept by flags: columns, end of columns, rows, end of table.
std::int32_t handle_table_operation(std::int32_t operation, void* object, std::int64_t count, Cells cells) {
  HostObject* head = object_of(object);
  TableSystem::State& state = *head->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, operation, status, after)) return status;
  if (head->kind == ObjectKind::kFactoid) {
    auto& factoid = *static_cast<FactoidObject*>(head);
    // Ending comes before the check for an ended factoid, so ending it twice is accepted. Any
    // other operation that arrives here for a factoid is treated as adding a row.
    if (operation == kTableOpEndTable) {
      factoid.ended = true;
      return finish(0, after);
    }
    if (factoid.ended) return state.reject(kTableStatusOutOfOrder, "row added to an ended factoid");
    DocFactoidRow row;
    for (std::int64_t i = 0; i < count; ++i) {
      std::int32_t number;
      if (cells[i].id == kTableAttrLabel) read_text(cells[i], row.label);
      if (cells[i].id == kTableAttrDynamicValue) {
        std::string text;
        if (read_int(cells[i], number)) row.value = std::int64_t{number};
        else if (read_text(cells[i], text)) row.value = text;
      }
    }
    factoid.factoid.rows.push_back(std::move(row));
    return finish(0, after);
  }
  auto& table = *static_cast<DataTableObject*>(head);
  // Applies to all table operations, the end included, so a table that is ended twice is rejected,
  // unlike a factoid.
  if (table.ended || table.placed) return state.reject(kTableStatusOutOfOrder, "operation on an ended table \"" + table.table.name + "\"");
  switch (operation) {
    case kTableOpDefineColumn:
      // The column list is closed before rows begin, which gives all rows of a table the same
      // number of cells.
      if (table.columns_ended) return state.reject(kTableStatusOutOfOrder, "column defined after the end of the columns");
      return finish(define_column(table, count, cells), after);
    case kTableOpEndColumns:
      table.columns_ended = true;
      return finish(0, after);
    case kTableOpSetDynamics: {
      std::string name;
      for (std::int64_t i = 0; i < count; ++i) {
        // The name carries over to the following values, as in handle_bind_template(), so the
        // cells must come with the name before its value.
        if (cells[i].id == kTableAttrDynamicName) read_text(cells[i], name);
        if (cells[i].id != kTableAttrDynamicValue) continue;
        std::int32_t number;
        std::string text;
        if (read_int(cells[i], number)) {
          table.table.dynamics.push_back(DocDynamic{name, std::int64_t{number}});
        } else if (read_text(cells[i], text)) {
          // A text variable called "Title" also replaces the title given at creation. The variable
          // itself is still recorded, and a number under that name leaves the title alone.
          if (name == "Title") table.table.title = text;
          table.table.dynamics.push_back(DocDynamic{name, text});
        } else {
          // Variables from earlier cells of the same call stay in the table when a later one is
          // rejected.
          return state.reject(kTableStatusBadAttribute, "dynamic variable \"" + name + "\" has a wrong kind");
        }
      }
      return finish(0, after);
    }
    case kTableOpAddRow: {
      if (!table.columns_ended) return state.reject(kTableStatusOutOfOrder, "row added before the end of the columns");
      std::vector<TableCell> row;
      row.reserve(table.bound.size());
      // The request's own cells are not used: a row is whatever the bound buffers hold at this
      // moment, so the caller has to fill them before the call.
      for (const BoundColumn& bound : table.bound) row.push_back(snapshot_cell(bound));
      table.table.rows.push_back(std::move(row));
      return finish(0, after);
    }
    case kTableOpEndTable:
      table.ended = true;
      return finish(0, after);
    default: return finish(0, after);
  }
}

std::int32_t handle_table_attributes(void* object, void*, std::int64_t, std::int64_t count, Cells cells) {
  HostObject* head = object_of(object);
  TableSystem::State& state = *head->state;
  std::int32_t status;
  std::optional<std::int32_t> after;
  if (switch_fires(state, 0, status, after)) return status;
  // All classes share this handler, but attributes mean something for data tables only; for other
  // objects the call succeeds without effect.
  if (head->kind != ObjectKind::kData) return finish(0, after);
  auto& table = *static_cast<DataTableObject*>(head);
  for (std::int64_t i = 0; i < count; ++i) {
    std::int32_t number = 0;
    std::string text;
    switch (cells[i].id) {
      // `number` starts at 0, so a cell that is not an integer switches streaming off, as does any
      // value other than 1. The row count below keeps its earlier value in that case.
      case kTableAttrStreamed: read_int(cells[i], number); table.streamed = number == 1; break;
      case kTableAttrRowCount: read_int(cells[i], table.announced_rows); break;
      case kTableAttrHeading:
        if (read_text(cells[i], text)) table.table.headings.push_back(text);
        break;
      default: break;
    }
  }
  return finish(0, after);
}

// Fixes the operation code at compile time. The routines have no code argument that is used here,
// so each operation gets an instance of its own that passes the code on to
// handle_table_operation().
template <std::int32_t Operation>
std::int32_t handle_table(void* object, void*, std::int64_t, std::int64_t count, Cells cells) {
  return handle_table_operation(Operation, object, count, cells);
}

// ---- class records -----------------------------------------------------------------

struct HandlerBinding {
  std::int32_t operation;
  TableHandlerRoutine routine;
};

// Builds a class record with a small hash table of handlers. The operation's low three bits choose
// one of 8 buckets: code 13 goes to bucket 5, as does 21. Entries in the same bucket form a chain
// with the latest in front.
TableClass* add_class(TableSystem::State& state, const char* name, TableClass* parent,
                      std::initializer_list<HandlerBinding> handlers) {
  state.classes.emplace_back();
  ClassStorage& storage = state.classes.back();
  constexpr std::int32_t kMask = 7;
  // Sized once and not grown afterwards, because the record keeps the address of this array.
  storage.heads.assign(kMask + 1, nullptr);
  for (const HandlerBinding& binding : handlers) {
    storage.handlers.push_back(TableHandlerRecord{binding.routine, nullptr, 0});
    std::int32_t bucket = binding.operation & kMask;
    // The new entry points to the previous head of its bucket before it becomes the head itself.
    // Entries and handler records are linked by address, so their containers must not move
    // elements when more are added.
    storage.entries.push_back(TableHandlerEntry{storage.heads[bucket], nullptr, &storage.handlers.back(), binding.operation});
    storage.heads[bucket] = &storage.entries.back();
  }
  // These two are stored with the other handlers but not hashed: the class record points to them
  // directly, since they do not belong to an operation code.
  storage.handlers.push_back(TableHandlerRecord{handle_table_attributes, nullptr, 0});
  TableHandlerRecord* attributes = &storage.handlers.back();
  storage.handlers.push_back(TableHandlerRecord{handle_close, nullptr, 0});
  TableHandlerRecord* close = &storage.handlers.back();
  TableClass& record = storage.record;
  record.name = name;
  // The parent's handlers are not copied into the class; the link is all that ties the two
  // together.
  record.parent = parent;
  record.buckets = storage.heads.data();
  record.attribute_handler = attributes;
  record.close_handler = close;
  record.bucket_mask = kMask;
  return &record;
}

}  // namespace

// Has to run before any object is created, because the creating handlers copy these class pointers
// into the new objects. A parent is built before its children, as add_class() needs its finished
// address.
void build_table_classes(TableSystem::State& state) {
  TableClass* base = add_class(state, "object", nullptr, {});
  state.root_class = add_class(state, "root", base, {{kTableOpCreateObject, handle_create}});
  state.manager_class = add_class(state, "manager", base,
                                  {{kTableOpCreateObject, handle_create},
                                   {kTableOpOpenGroup, handle_open_group},
                                   {kTableOpStatusText, handle_status_text},
                                   {kTableOpBindTemplate, handle_bind_template},
                                   {kTableOpCloseOutput, handle_close_output},
                                   {kTableOpManagerSettings, handle_settings}});
  // Tables and factoids share the end operation; the data class adds the rest.
  TableClass* content = add_class(state, "content", base, {{kTableOpEndTable, handle_table<kTableOpEndTable>}});
  state.data_class = add_class(state, "data", content,
                               {{kTableOpEndColumns, handle_table<kTableOpEndColumns>},
                                {kTableOpSetDynamics, handle_table<kTableOpSetDynamics>},
                                {kTableOpAddRow, handle_table<kTableOpAddRow>},
                                {kTableOpDefineColumn, handle_table<kTableOpDefineColumn>}});
  state.factoid_class = add_class(state, "factoid", content, {{kTableOpAddFactoidRow, handle_table<kTableOpAddFactoidRow>}});
  state.group_class = add_class(state, "group", base, {});
  state.output_class = add_class(state, "output", base, {});
}

}  // namespace qor::tables

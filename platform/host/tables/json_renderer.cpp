// The JSON form of the table document: steps, log, BY groups and items with typed
// cells; a table with spanning headers lists them (text, first and last column name). Doubles
// are written with 17 significant digits and missing values as {"missing":code}; invalid
// UTF-8 in texts is replaced, never an error. The text is written straight from the document,
// without a JSON tree: a long step's groups are written one by one as they end.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "qor/host/tables/cell_format.h"
#include "qor/host/tables/table_render.h"

namespace qor::tables {
namespace {

using Json = nlohmann::ordered_json;

// A JSON string: a text of printable ASCII without quotes or backslashes as it is; any other
// (escapes, UTF-8, invalid bytes replaced by U+FFFD) as the JSON library writes it.
void put_string(std::string_view text, std::string& out) {
  // The first byte outside 0x20 to 0x7E, or a quote or backslash, sends the whole text to the
  // library. An empty text counts as plain and gives "".
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void put_integer(std::int64_t value, std::string& out) {
  // The longest 64-bit value, -9223372036854775808, has 20 characters, so the buffer always
  // suffices and the error code need not be tested.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// 17 significant digits, as printf's %.17g writes them.
void put_double(double value, std::string& out) {
  // The longest results have about 24 characters, such as -1.2345678901234567e-308. Seventeen
  // digits let a reader get the same double back, at the price that 0.1 is written as
  // 0.10000000000000001. NaN and infinity must be kept out, since to_chars would write them as
  // words that JSON does not know.
  char buffer[40];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17).ptr;
  out.append(buffer, end);
}

// `,"key":` for a key of the document's own (plain ASCII), not the first of its object.
void put_key(std::string_view key, std::string& out) {
  out += ",\"";
  out += key;
  out += "\":";
}

// ,"key":"text"
void put_text_field(std::string_view key, std::string_view text, std::string& out) {
  put_key(key, out);
  put_string(text, out);
}

// The stored type of the cell decides its JSON form, not the column's type or format, so values
// appear unformatted. A cell that is neither text, integer nor double becomes null.
void put_cell(const TableCell& cell, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&cell)) return put_string(*text, out);
  if (const auto* integer = std::get_if<std::int64_t>(&cell)) return put_integer(*integer, out);
  if (const auto* number = std::get_if<double>(&cell)) {
    // JSON has no NaN or infinity, so both are written as an object that a reader can tell from a
    // number and from a text.
    if (std::isnan(*number) || std::isinf(*number)) {
      out += "{\"missing\":";
      put_string(missing_code(*number), out);
      out += '}';
      return;
    }
    return put_double(*number, out);
  }
  out += "null";
}

void put_texts(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) out += ',';
    put_string(texts[k], out);
  }
  out += ']';
}

// Writes "kind" without a leading comma, so that every later key can go through put_key, which
// always writes one. The keys "headings", "spanning_headers" and "incomplete" appear only when
// there is something to say, so readers must take their absence as none or false.
void put_table(const DocTable& table, std::string& out) {
  out += "{\"kind\":\"table\"";
  put_text_field("name", table.name, out);
  put_text_field("template", table.template_name, out);
  put_text_field("title", table.title, out);
  if (!table.headings.empty()) {
    put_key("headings", out);
    put_texts(table.headings, out);
  }
  put_key("columns", out);
  out += '[';
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const DocColumn& column = table.columns[c];
    if (c > 0) out += ',';
    out += "{\"name\":";
    put_string(column.name, out);
    put_text_field("label", column.label, out);
    put_key("type", out);
    out += column.numeric ? "\"num\"" : "\"char\"";
    put_text_field("format", column.format, out);
    // Hidden columns are marked, not dropped, and the rows below are written with all their cells,
    // so positions in both lists still match.
    put_key("hidden", out);
    out += column.hidden ? "true}" : "false}";
  }
  out += ']';
  if (!table.spanning_headers.empty()) {
    put_key("spanning_headers", out);
    out += '[';
    for (std::size_t h = 0; h < table.spanning_headers.size(); ++h) {
      const DocSpanningHeader& header = table.spanning_headers[h];
      if (h > 0) out += ',';
      out += "{\"label\":";
      put_string(header.label, out);
      // The header holds indexes into table.columns, which are not checked here, so both must be
      // below the number of columns. The output gives names instead, so a reader need not count.
      put_text_field("first", table.columns[header.first].name, out);
      put_text_field("last", table.columns[header.last].name, out);
      out += '}';
    }
    out += ']';
  }
  put_key("rows", out);
  out += '[';
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0) out += ',';
    out += '[';
    const std::vector<TableCell>& row = table.rows[r];
    // The row's own length sets the number of cells, so a short row is not padded with nulls.
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out += ',';
      put_cell(row[c], out);
    }
    out += ']';
  }
  out += ']';
  if (table.incomplete) out += ",\"incomplete\":true";
  out += '}';
}

// Declared ahead because put_item and put_items call each other when groups are nested.
void put_items(const std::vector<DocItem>& items, std::string& out);

void put_item(const DocItem& item, std::string& out) {
  if (const auto* table = std::get_if<DocTable>(&item.content)) return put_table(*table, out);
  if (const auto* factoid = std::get_if<DocFactoid>(&item.content)) {
    out += "{\"kind\":\"factoid\"";
    put_text_field("name", factoid->name, out);
    put_text_field("template", factoid->template_name, out);
    put_text_field("title", factoid->title, out);
    put_text_field("label", factoid->label, out);
    if (!factoid->headings.empty()) {
      put_key("headings", out);
      put_texts(factoid->headings, out);
    }
    put_key("rows", out);
    out += '[';
    // Each row is a pair of label and typed value, so the label N with the integer 10 gives
    // ["N",10].
    for (std::size_t r = 0; r < factoid->rows.size(); ++r) {
      if (r > 0) out += ',';
      out += '[';
      put_string(factoid->rows[r].label, out);
      out += ',';
      put_cell(factoid->rows[r].value, out);
      out += ']';
    }
    out += "]}";
    return;
  }
  if (const auto* group = std::get_if<DocGroup>(&item.content)) {
    out += "{\"kind\":\"group\"";
    put_text_field("name", group->name, out);
    put_text_field("label", group->label, out);
    if (!group->group_kind.empty()) {
      put_text_field("group_kind", group->group_kind, out);
    }
    put_key("items", out);
    // Nested items take the same path as those at the top, so their form does not depend on the
    // depth.
    put_items(group->items, out);
    out += '}';
    return;
  }
  // A note is the only kind left here; std::get would throw for any other.
  const auto& note = std::get<DocNote>(item.content);
  out += "{\"kind\":\"note\"";
  // The code is a single char with no terminator, so the view needs the explicit length 1. It
  // points into the item and is used only during the call.
  put_text_field("code", std::string_view(&note.code, 1), out);
  put_text_field("text", note.text, out);
  out += '}';
}

void put_items(const std::vector<DocItem>& items, std::string& out) {
  out += '[';
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ',';
    put_item(items[k], out);
  }
  out += ']';
}

}  // namespace

// Stops inside the open "log" array. The caller must add the entries with commas between them,
// then kJsonStepGroups, the BY groups and kJsonStepClose, in this order.
std::string render_json_step_open(const DocStep& step) {
  std::string out = "{\"procedure\":";
  put_string(step.procedure, out);
  out += ",\"status\":";
  put_integer(step.status, out);
  out += ",\"log\":[";
  return out;
}

// Returns one complete object without a comma, since only the caller knows whether another entry
// came before.
std::string render_json_log_entry(const DocLogEntry& entry) {
  std::string out = "{\"catalog\":";
  put_integer(entry.catalog, out);
  out += ",\"number\":";
  put_integer(entry.number, out);
  out += ",\"severity\":";
  put_string(entry.severity, out);
  out += ",\"text\":";
  put_string(entry.text, out);
  out += '}';
  return out;
}

// A group without BY values has "by":null, which differs from the empty object written for an
// empty list of values.
std::string render_json_by_group(const DocByGroup& group) {
  std::string out = "{\"by\":";
  if (!group.by) {
    out += "null";
  } else {
    // A name given twice keeps its first place and its last value, as in a JSON object.
    std::vector<const ByValue*> values;
    // Only pointers into group.by are kept, which stay valid because the group is not changed
    // here. The values A=1, B=2, A=3 leave two pointers and give {"A":3,"B":2}.
    for (const ByValue& value : *group.by) {
      auto same = std::find_if(values.begin(), values.end(), [&](const ByValue* v) { return v->name == value.name; });
      if (same == values.end()) values.push_back(&value);
      else *same = &value;
    }
    out += '{';
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k > 0) out += ',';
      put_string(values[k]->name, out);
      out += ':';
      put_cell(values[k]->value, out);
    }
    out += '}';
  }
  out += ",\"items\":";
  put_items(group.items, out);
  out += '}';
  return out;
}

// Joins the same pieces that a caller can write one by one, and adds the commas between steps, log
// entries and groups.
std::string render_json(const TableDocument& document) {
  std::string out(kJsonDocumentOpen);
  for (std::size_t s = 0; s < document.steps.size(); ++s) {
    const DocStep& step = document.steps[s];
    if (s > 0) out += ',';
    out += render_json_step_open(step);
    for (std::size_t e = 0; e < step.log.size(); ++e) {
      if (e > 0) out += ',';
      out += render_json_log_entry(step.log[e]);
    }
    // Written even when the step has no log entries or groups, because the array opened by
    // render_json_step_open must be closed in every case.
    out += kJsonStepGroups;
    for (std::size_t g = 0; g < step.groups.size(); ++g) {
      if (g > 0) out += ',';
      out += render_json_by_group(step.groups[g]);
    }
    out += kJsonStepClose;
  }
  out += kJsonDocumentClose;
  return out;
}

}  // namespace qor::tables

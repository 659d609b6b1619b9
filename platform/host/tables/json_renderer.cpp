// The JSON form of the table document: steps, log, BY groups and items with typed
// cells; a table with spanning headers lists them (text, first and last column name). Doubles are written with 17 significant digits and missing values as
// {"missing":code}; invalid UTF-8 in texts is replaced, never an error.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "qor/host/tables/cell_format.h"
#include "qor/host/tables/table_render.h"

namespace qor::tables {
namespace {

using Json = nlohmann::ordered_json;

Json cell_json(const TableCell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&cell)) return *integer;
  if (const auto* number = std::get_if<double>(&cell)) {
    if (std::isnan(*number) || std::isinf(*number)) return Json{{"missing", missing_code(*number)}};
    return *number;
  }
  return nullptr;
}

Json table_json(const DocTable& table) {
  Json columns = Json::array();
  for (const DocColumn& column : table.columns) {
    columns.push_back(Json{{"name", column.name},
                           {"label", column.label},
                           {"type", column.numeric ? "num" : "char"},
                           {"format", column.format},
                           {"hidden", column.hidden}});
  }
  Json rows = Json::array();
  for (const auto& row : table.rows) {
    Json cells = Json::array();
    for (const TableCell& cell : row) cells.push_back(cell_json(cell));
    rows.push_back(std::move(cells));
  }
  Json out{{"kind", "table"},
           {"name", table.name},
           {"template", table.template_name},
           {"title", table.title}};
  if (!table.headings.empty()) out["headings"] = table.headings;
  out["columns"] = std::move(columns);
  if (!table.spanning_headers.empty()) {
    Json headers = Json::array();
    for (const DocSpanningHeader& header : table.spanning_headers) {
      headers.push_back(Json{{"label", header.label},
                             {"first", table.columns[header.first].name},
                             {"last", table.columns[header.last].name}});
    }
    out["spanning_headers"] = std::move(headers);
  }
  out["rows"] = std::move(rows);
  if (table.incomplete) out["incomplete"] = true;
  return out;
}

Json items_json(const std::vector<DocItem>& items);

Json item_json(const DocItem& item) {
  if (const auto* table = std::get_if<DocTable>(&item.content)) return table_json(*table);
  if (const auto* factoid = std::get_if<DocFactoid>(&item.content)) {
    Json rows = Json::array();
    for (const DocFactoidRow& row : factoid->rows) rows.push_back(Json::array({row.label, cell_json(row.value)}));
    Json out{{"kind", "factoid"},
             {"name", factoid->name},
             {"template", factoid->template_name},
             {"title", factoid->title},
             {"label", factoid->label}};
    if (!factoid->headings.empty()) out["headings"] = factoid->headings;
    out["rows"] = std::move(rows);
    return out;
  }
  if (const auto* group = std::get_if<DocGroup>(&item.content)) {
    Json out{{"kind", "group"}, {"name", group->name}, {"label", group->label}};
    if (!group->group_kind.empty()) out["group_kind"] = group->group_kind;
    out["items"] = items_json(group->items);
    return out;
  }
  const auto& note = std::get<DocNote>(item.content);
  return Json{{"kind", "note"}, {"code", std::string(1, note.code)}, {"text", note.text}};
}

Json items_json(const std::vector<DocItem>& items) {
  Json out = Json::array();
  for (const DocItem& item : items) out.push_back(item_json(item));
  return out;
}

Json document_json(const TableDocument& document) {
  Json steps = Json::array();
  for (const DocStep& step : document.steps) {
    Json log = Json::array();
    for (const DocLogEntry& entry : step.log) {
      log.push_back(Json{{"catalog", entry.catalog},
                         {"number", entry.number},
                         {"severity", entry.severity},
                         {"text", entry.text}});
    }
    Json groups = Json::array();
    for (const DocByGroup& group : step.groups) {
      Json by = nullptr;
      if (group.by) {
        by = Json::object();
        for (const ByValue& value : *group.by) by[value.name] = cell_json(value.value);
      }
      groups.push_back(Json{{"by", std::move(by)}, {"items", items_json(group.items)}});
    }
    steps.push_back(Json{{"procedure", step.procedure},
                         {"status", step.status},
                         {"log", std::move(log)},
                         {"groups", std::move(groups)}});
  }
  return Json{{"steps", std::move(steps)}};
}

// Writes compact JSON; floating numbers with 17 significant digits.
void write_json(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        write_json(member, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        write_json(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: {
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%.17g", value.get<double>());
      out += buffer;
      return;
    }
    default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string render_json(const TableDocument& document) {
  std::string out;
  write_json(document_json(document), out);
  out += '\n';
  return out;
}

}  // namespace qor::tables

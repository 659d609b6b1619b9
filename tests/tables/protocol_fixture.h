// A stand-in table system wired to the module for one test: message texts of the test
// catalog, a resolver for two CLASS variables, and helpers for the raw column cells
// that the module's writers send themselves.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "output/output_session.h"
#include "output/table_cells.h"
#include "host/host_ops.h"
#include "qor/host/tables/table_host.h"

struct FakeVariable {
  const char* name;
  const char* label;
  const char* format;
};

inline const FakeVariable kDoseVariable{"Dose", "Dose level", "BEST4."};
inline const FakeVariable kTreatmentVariable{"Trt", "", "$3."};

inline qor::tables::TableSystemOptions fixture_options(qor::tables::TableFailureSwitches failure = {}) {
  static const std::map<std::pair<int, int>, std::string> texts = {
      {{856, 3}, "Output settings"}, {{856, 100}, "Flag"},        {{856, 101}, "Count"},
      {{856, 102}, "Levels"},        {{856, 103}, "Estimate"},    {{856, 104}, "Effect"},
      {{856, 105}, "Variable"},      {{856, 107}, "Ctl"},         {{856, 110}, "Column %d"},
      {{856, 120}, "Estimates"},     {{856, 121}, "Label"},       {{856, 130}, "Fit Statistics"},
      {{856, 131}, "Description"},   {{856, 132}, "Value"},
  };
  qor::tables::TableSystemOptions options;
  options.failure = failure;
  options.messages = [](int catalog, int number) {
    auto it = texts.find({catalog, number});
    return it == texts.end() ? std::string() : it->second;
  };
  options.class_columns = [](const void* descriptor, qor::tables::ClassColumnInfo& info) {
    const auto* variable = static_cast<const FakeVariable*>(descriptor);
    info = {variable->name, variable->label, variable->format};
    return true;
  };
  return options;
}

// A column of a raw type (1, 3 or 66) as the writers send it: type, name, buffer, label.
inline void define_raw_column(OutputSession* session, const char* name, std::int32_t type, const void* buffer,
                              std::int32_t label_id) {
  TableAttribute cells[] = {
      int_cell(kTableAttrColumnType, type),
      string_cell(kTableAttrName, table_text_string(name)),
      buffer_cell(buffer),
      string_cell(kTableAttrLabel, host_table_message_string(0, label_id)),
  };
  send_table_operation(session->table, kTableOpDefineColumn, 4, cells);
}

// A CLASS-value column: the variable's descriptor, 270 = 99 when numeric, the width.
inline void define_class_column(OutputSession* session, const FakeVariable* variable, bool numeric,
                                const void* buffer, std::int32_t width) {
  TableAttribute cells[5];
  int n = 0;
  cells[n++] = variable_cell(variable);
  if (numeric) cells[n++] = int_cell(kTableAttrClassValueMark, 99);
  cells[n++] = int_cell(kTableAttrFormatWidth, width);
  cells[n++] = buffer_cell(buffer);
  cells[n++] = string_cell(kTableAttrLabel, table_text_string(variable->label));
  send_table_operation(session->table, kTableOpDefineColumn, n, cells);
}

inline void end_columns(OutputSession* session) { send_table_operation(session->table, kTableOpEndColumns, 0, nullptr); }
inline void add_row(OutputSession* session) { send_table_operation(session->table, kTableOpAddRow, 0, nullptr); }

inline std::string read_text_file(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

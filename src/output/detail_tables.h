// The table operations of the DETAILS output of EFFECT statements: groups, factoids and data
// tables under the "Stat.QUENTARIS." templates, with titles and labels from message catalog 848.
// A negative status of any operation goes to report_host_status: the step ends with status 120
// unless the host marks the status benign, and then the writer goes on.
#pragma once

#include <cstdint>
#include <vector>

#include "design/design_description.h"
#include "host/step_codes.h"
#include "qor/abi/table_system.h"

// Hands a negative status to report_host_status; returns the status.
std::int32_t check_detail_status(std::int32_t status);

// String objects: message `number` of catalog 848; a text of `length` characters; message
// `number` formatted with one or two names (each length and text) or with an int.
void* detail_message(std::int32_t number);
void* detail_text(const char* text, std::int64_t length);

// The name of a variable as its descriptor holds it ("" without a descriptor).
struct VariableName {
  const char* text;
  std::int32_t length;
};
VariableName variable_name(const VariableDescriptor* descriptor);
// The printed name of a statement's first piece.
VariableName printed_name_of(const ConstructedEffect& piece);
void* detail_message_with(std::int32_t number, VariableName first);
void* detail_message_with(std::int32_t number, VariableName first, VariableName second);
void* detail_message_with(std::int32_t number, std::int32_t value);

// Opens a group (300) on the manager: `kind` null for a group with a label, else a subgroup of
// that kind (286 = 1). Returns the group, null after a benign failure.
void* open_detail_group(void* manager, void* name, void* label, const char* kind);
// Closes a group or factoid.
void close_detail_object(void* object);

// A data table being written: made by begin_detail_table, columns by add_detail_column, then
// bind_detail_table (298 and 422), rows by add_detail_row, and finish_detail_table.
struct DetailTable {
  void* manager = nullptr;
  void* table = nullptr;
  void* output = nullptr;
  void* title = nullptr;
};
DetailTable begin_detail_table(void* manager, const char* name, void* heading, void* title);
void add_detail_column(const DetailTable& table, std::vector<TableAttribute> cells);
// Ends the columns and binds "Stat.QUENTARIS.<name>" with "Header" = the title and the
// further dynamic cells given.
void bind_detail_table(DetailTable& table, const char* name, std::vector<TableAttribute> dynamics = {});
void add_detail_row(const DetailTable& table);
void finish_detail_table(const DetailTable& table);

// A factoid (label/value list) under "Stat.QUENTARIS.<name>" with its title and heading.
void* begin_detail_factoid(void* manager, const char* name, void* title, void* heading);
void add_factoid_int(void* factoid, void* label, std::int32_t value);
void add_factoid_text(void* factoid, void* label, void* value);
void finish_detail_factoid(void* factoid);

// Column cells.
TableAttribute detail_name_cell(const char* name);
TableAttribute detail_type_cell(std::int32_t type);
TableAttribute detail_text_cell(std::uint16_t id, const char* text);

// The writers of the kinds' tables, called by write_constructed_effect_tables.
void write_spline_knots_table(void* manager, const DesignDescription* design, std::int32_t piece);
void write_bspline_details_table(void* manager, const DesignDescription* design, std::int32_t piece);
void write_tpf_spline_details_table(void* manager, const DesignDescription* design, std::int32_t piece);
void write_polynomial_scaling_table(void* manager, const DesignDescription* design, std::int32_t piece);
void write_lag_design_levels_table(void* manager, const DesignDescription* design, std::int32_t piece);
void write_lag_design_table(void* manager, const DesignDescription* design, std::int32_t piece);

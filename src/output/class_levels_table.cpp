// The ClassLevels table of a BY group: one row per CLASS variable of the fixed design with
// its number of levels and its formatted level values, cut at MAXCLPRINT and replaced by
// "not printed" at NOCLPRINT. Written after the levelization passes.
#include <algorithm>
#include <cstring>

#include "design/design_description.h"
#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "parse/text_utils.h"
#include "host/message_names.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

constexpr std::int32_t kLongestValuesText = 32767;
constexpr std::int32_t kNotPrintedWidth = 11;
constexpr char kNotPrinted[] = "not printed";
constexpr char kMore[] = " ...";

struct ClassRow {
  std::int32_t shown = 0;      // levels written (n)
  std::int64_t length = 0;     // length of the values text
  bool not_printed = false;
  bool quoted = false;         // a value holds a blank or a quote: every value is in quotes
};

std::int32_t level_text_length(const ClassVariable& variable, std::int32_t level) {
  return static_cast<std::int32_t>(trimmed_length(variable.level_texts[level], variable.display_width));
}

// Values separated by blanks read as one list only when no value holds a blank: otherwise
// "Golden Rain" "Marvellous" "Victory", with a quote inside a value doubled.
bool needs_quotes(const ClassVariable& variable, std::int32_t shown) {
  for (std::int32_t l = 0; l < shown; ++l) {
    const char* text = variable.level_texts[l];
    const std::int32_t length = level_text_length(variable, l);
    for (std::int32_t k = 0; k < length; ++k)
      if (text[k] == ' ' || text[k] == '"') return true;
  }
  return false;
}

// The length of level `level` as written: its text, in quotes when `quoted`.
std::int64_t written_length(const ClassVariable& variable, std::int32_t level, bool quoted) {
  const std::int32_t length = level_text_length(variable, level);
  if (!quoted) return length;
  const char* text = variable.level_texts[level];
  return length + 2 + std::count(text, text + length, '"');
}

ClassRow plan_row(const ClassVariable& variable, std::int32_t noclprint, std::int32_t maxclprint) {
  ClassRow row;
  const std::int32_t levels = variable.level_count;
  if (levels >= noclprint) {
    row.not_printed = true;
    return row;
  }
  row.shown = maxclprint != 0 ? std::min(levels, maxclprint) : levels;
  row.quoted = needs_quotes(variable, row.shown);
  for (std::int32_t l = 0; l < row.shown; ++l) row.length += written_length(variable, l, row.quoted);
  if (row.shown > 0) row.length += row.shown - 1;
  if (row.shown < levels) row.length += 4;
  row.not_printed = row.length > kLongestValuesText;
  return row;
}

// Writes the values text of a planned row into `cell` (blank-padded to `width`).
void write_values(char* cell, std::int32_t width, const ClassVariable& variable, const ClassRow& row) {
  std::memset(cell, ' ', static_cast<std::size_t>(width));
  if (row.not_printed) {
    std::memcpy(cell, kNotPrinted, kNotPrintedWidth);
    return;
  }
  std::int32_t at = 0;
  for (std::int32_t l = 0; l < row.shown; ++l) {
    if (l > 0) ++at;
    const std::int32_t length = level_text_length(variable, l);
    if (!row.quoted) {
      std::memcpy(cell + at, variable.level_texts[l], static_cast<std::size_t>(length));
      at += length;
      continue;
    }
    cell[at++] = '"';
    for (std::int32_t k = 0; k < length; ++k) {
      const char c = variable.level_texts[l][k];
      if (c == '"') cell[at++] = '"';
      cell[at++] = c;
    }
    cell[at++] = '"';
  }
  if (row.shown < variable.level_count) std::memcpy(cell + at, kMore, 4);
}

}  // namespace

int write_class_levels_table(const StepOptions& options, GroupWork& work) {
  const DesignDescription* design = work.levelization.design;
  if (options.noclprint == 0 || design == nullptr || design->class_count <= 0) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step

  HostAllocator* main = module_interface()->main_allocator;
  auto* rows = static_cast<ClassRow*>(pool_alloc(main, design->class_count * static_cast<std::int32_t>(sizeof(ClassRow)), kAllocTaggedZeroedNeverNull));
  std::int32_t class_width = 0, values_width = 0;
  for (std::int32_t i = 0; i < design->class_count; ++i) {
    const ClassVariable& variable = design->classes[i];
    class_width = std::max(class_width, variable.descriptor != nullptr ? variable.descriptor->name_length : 0);
    rows[i] = plan_row(variable, options.noclprint, options.maxclprint);
    values_width = std::max(values_width, rows[i].not_printed ? kNotPrintedWidth : static_cast<std::int32_t>(rows[i].length));
  }

  // A column of width 0 has no buffer to bind: keep one character at least.
  class_width = std::max(class_width, 1);
  values_width = std::max(values_width, 1);
  char* class_cell = static_cast<char*>(pool_alloc(main, class_width, kAllocTaggedNeverNull));
  CellBuffer values = acquire_cell_buffer(work, values_width, CellBufferSource::kGroupPool);
  std::int32_t levels = 0;

  begin_table(session, "ClassLevels", nullptr, -msg::kClassLevelsTitle, 0);
  define_char_column(session, "Class", class_cell, class_width, msg::kClassLabel);
  define_int_column(session, "Levels", kTableColumnBestInt, &levels, msg::kLevelsLabel);
  define_char_column(session, "Values", values.text, values_width, msg::kValuesLabel);
  set_table_int_variable(session, "wdth", std::min(values_width, 45));
  bind_report_template(session, "ClassLevels");
  for (std::int32_t i = 0; i < design->class_count; ++i) {
    const ClassVariable& variable = design->classes[i];
    const VariableDescriptor* descriptor = variable.descriptor;
    write_text_cell(class_cell, class_width, descriptor != nullptr ? descriptor->name : nullptr,
                    descriptor != nullptr ? descriptor->name_length : 0);
    levels = variable.level_count;
    write_values(values.text, values_width, variable, rows[i]);
    add_report_row(session);
  }
  finish_report_table(session);

  for (std::int32_t i = 0; i < design->class_count; ++i) {
    const VariableDescriptor* descriptor = design->classes[i].descriptor;
    if (rows[i].not_printed && descriptor != nullptr) {
      host_issue_message(kCatalog, msg::kLevelsNotPrinted, descriptor->name_length, descriptor->name);
    }
  }
  host_free(main, class_cell, -1, 4);
  host_free(main, rows, -1, 4);
  release_cell_buffer(work, values);
  return 0;
}

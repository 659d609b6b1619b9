// The lag design of a LAG effect with DETAILS: per group of observations (the WITHIN levels) and
// period, the lagged variable's value there (LagDesign) or its level number (LagDesignLevels,
// DETAILS(LEVELS)); "." or blanks where a group has no observation. With DESIGNROLE= the groups
// of design-role-zero observations follow, marked by Role 0 and a separator before the first.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "levelize/ordered_tree.h"
#include "output/detail_tables.h"
#include "output/output_session.h"
#include "output/table_cells.h"
#include "parse/text_utils.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"

namespace {

// Gives null for a position outside the CLASS variables, negative ones included, so callers must
// test the result before they read it.
const ClassVariable* class_at(const DesignDescription& design, std::int32_t position) {
  return position >= 0 && position < design.class_count ? &design.classes[position] : nullptr;
}

// A position without a variable passes a null descriptor on to variable_name instead of stopping
// the table.
VariableName class_name(const DesignDescription& design, std::int32_t position) {
  const ClassVariable* variable = class_at(design, position);
  return variable_name(variable != nullptr ? variable->descriptor : nullptr);
}

// The period variable's label, or its name when it has none.
void* period_label(const DesignDescription& design, const LagSettings& lag) {
  // A label counts only when its pointer is set and its width is above 0; otherwise the name is
  // used, so the header text does not depend on a label.
  const ClassVariable* period = class_at(design, lag.period);
  const VariableDescriptor* descriptor = period != nullptr ? period->descriptor : nullptr;
  if (descriptor != nullptr && descriptor->label != nullptr && descriptor->label_width > 0) {
    return detail_text(descriptor->label, descriptor->label_width);
  }
  const VariableName name = variable_name(descriptor);
  return detail_text(name.text, name.length);
}

// Numbered from 1. The column definitions and span_cells both take their names from here, which
// keeps the span pointing at columns that exist.
std::string period_column_name(std::int32_t k) { return "Period" + std::to_string(k); }

// The "spans"/"spane" cells that put one header over the period columns.
std::vector<TableAttribute> span_cells(std::int32_t periods) {
  // Each name cell is followed directly by its value cell. Four periods give "spans" = Period1 and
  // "spane" = Period4.
  return {detail_text_cell(kTableAttrDynamicName, "spans"),
          detail_text_cell(kTableAttrDynamicValue, period_column_name(1).c_str()),
          detail_text_cell(kTableAttrDynamicName, "spane"),
          detail_text_cell(kTableAttrDynamicValue, period_column_name(periods).c_str())};
}

// One pass over a grouping's groups in ascending WITHIN order: `visit(levels, row)` with the
// group's WITHIN level indexes and its row of the lag table.
template <typename Visit>
void walk_groups(const LagSettings& lag, const LagGrouping& grouping, Visit visit) {
  const std::int32_t periods = lag.periods_per_group;
  // A grouping without a table or without groups produces no visit, and so no rows.
  if (grouping.table == nullptr || grouping.group_count <= 0) return;
  // At least one entry, because the branch without a tree writes levels[0] whatever the WITHIN
  // count is.
  std::vector<std::int32_t> levels(static_cast<std::size_t>(std::max(lag.within_count, 1)), 0);
  // Without a tree the group number itself serves as the single WITHIN level, so counting up
  // already gives ascending order.
  if (grouping.tree == nullptr) {
    for (std::int32_t g = 0; g < grouping.group_count; ++g) {
      levels[0] = g;
      // The table holds one run of `periods` entries per group: with 6 periods, group 2 starts at
      // entry 12. The product is formed in 64 bits.
      visit(levels.data(), grouping.table + static_cast<std::int64_t>(g) * periods);
    }
    return;
  }
  auto* root = static_cast<OrderedTreeNode*>(grouping.tree);
  // Repeated calls with the root give the nodes one by one until null. The walk is ended after the
  // loop, so a change that leaves the loop early must still reach end_tree_walk.
  for (OrderedTreeNode* node = next_tree_node(root); node != nullptr; node = next_tree_node(root)) {
    // The cast relies on the tree node being the first part of a LagGroupNode.
    const auto* group = reinterpret_cast<const LagGroupNode*>(node);
    // A node whose group number lies outside the table has no row to show and is skipped.
    if (group->group < 0 || group->group >= grouping.group_count) continue;
    // `levels` is one buffer used again for each group, so a visitor must take what it needs
    // before it returns.
    std::copy(group->levels, group->levels + lag.within_count, levels.begin());
    visit(levels.data(), grouping.table + static_cast<std::int64_t>(group->group) * periods);
  }
  end_tree_walk(root);
}

// The passes of a table: the groups, then the design-role-zero groups when DESIGNROLE= is given.
struct Passes {
  // Set before the columns are added: it decides both whether the Control and Role columns exist
  // and whether the second pass runs.
  bool with_role = false;
  // This field and `role` are bound to columns by address, so the Passes object must outlive the
  // last row.
  char control = ' ';
  std::int32_t role = 1;
};

template <typename Visit>
void walk_passes(const LagSettings& lag, Passes& passes, const DetailTable& table, Visit visit) {
  // Without DESIGNROLE= the second entry is null and its pass is skipped.
  const LagGrouping* groupings[2] = {&lag.main, passes.with_role ? lag.designrole_zero : nullptr};
  for (int pass = 0; pass < 2; ++pass) {
    if (groupings[pass] == nullptr) continue;
    bool first = true;
    walk_groups(lag, *groupings[pass], [&](const std::int32_t* levels, const std::int32_t* row) {
      // The bound cells are set before the row is added; the main groups get Role 1, the second
      // pass Role 0.
      passes.role = pass == 0 ? 1 : 0;
      // Only the first group of the second pass carries the separator. Three main groups followed
      // by two design-role-zero groups give three blanks, '-', and a blank.
      passes.control = (pass == 1 && first) ? '-' : ' ';
      first = false;
      visit(levels, row);
      // The row is added here, after `visit` has filled the bound cells, so the visitors must not
      // add rows themselves.
      add_detail_row(table);
    });
  }
}

// Both writers call this before they add other columns, so Control and Role come first.
void add_role_columns(const DetailTable& table, Passes& passes) {
  if (!passes.with_role) return;
  add_detail_column(table, {detail_name_cell("Control"), detail_type_cell(kTableColumnChar1), buffer_cell(&passes.control)});
  add_detail_column(table, {detail_name_cell("Role"), detail_type_cell(kTableColumnInt), buffer_cell(&passes.role)});
}

// Called after the last column and before the first row. It hands the period variable's label to
// the template as a dynamic value.
void bind_lag_table(DetailTable& table, const DesignDescription& design, const LagSettings& lag, const char* name) {
  bind_detail_table(table, name,
                    {detail_text_cell(kTableAttrDynamicName, "PeriodVarLabel"),
                     string_cell(kTableAttrDynamicValue, period_label(design, lag))});
}

}  // namespace

void write_lag_design_levels_table(void* manager, const DesignDescription* design, std::int32_t index) {
  const ConstructedEffect& piece = design->pieces[index];
  // Read without a test, so `index` must name a constructed effect that has lag settings.
  const LagSettings& lag = *piece.lag;
  // A negative period count is taken as 0, which gives a table without period columns.
  const std::int32_t periods = std::max(lag.periods_per_group, 0);
  DetailTable table = begin_detail_table(manager, "LagDesignLevels", detail_message(msg::kLagDesignHeading),
                                         detail_message_with(msg::kLagLevelsTitle, class_name(*design, lag.lagged), printed_name_of(piece)));
  Passes passes;
  passes.with_role = lag.designrole_zero != nullptr;
  // Both vectors get their final size here. The columns are bound to their elements, so neither
  // may grow afterwards.
  std::vector<double> within(static_cast<std::size_t>(std::max(lag.within_count, 0)), 0.0);
  std::vector<double> cells(static_cast<std::size_t>(periods), 0.0);
  add_role_columns(table, passes);
  for (std::int32_t j = 0; j < lag.within_count; ++j) {
    const ClassVariable* variable = class_at(*design, lag.within[j]);
    add_detail_column(table, {variable_cell(variable != nullptr ? variable->descriptor : nullptr),
                              detail_type_cell(kTableColumnDouble), detail_text_cell(kTableAttrTemplate, "Subject"),
                              buffer_cell(&within[static_cast<std::size_t>(j)])});
  }
  for (std::int32_t k = 1; k <= periods; ++k) {
    std::vector<TableAttribute> column = {detail_type_cell(kTableColumnDouble),
                                          detail_name_cell(period_column_name(k).c_str()),
                                          detail_text_cell(kTableAttrLabel, std::to_string(k).c_str()),
                                          detail_text_cell(kTableAttrTemplate, "Period")};
    // The span over all periods is described once, on the first period column.
    if (k == 1) {
      const std::vector<TableAttribute> spans = span_cells(periods);
      column.insert(column.end(), spans.begin(), spans.end());
    }
    column.push_back(buffer_cell(&cells[static_cast<std::size_t>(k - 1)]));
    add_detail_column(table, std::move(column));
  }
  bind_lag_table(table, *design, lag, "LagDesignLevels");
  walk_passes(lag, passes, table, [&](const std::int32_t* levels, const std::int32_t* row) {
    // Level indexes count from 0 and are shown from 1, so index 0 appears as 1.
    for (std::int32_t j = 0; j < lag.within_count; ++j) within[static_cast<std::size_t>(j)] = levels[j] + 1;
    for (std::int32_t k = 0; k < periods; ++k) {
      // Entries of the lag table are level numbers from 1. Zero or less means that the group has
      // no observation in that period and shows as "."; an entry of 3 shows as 3.
      cells[static_cast<std::size_t>(k)] = row[k] > 0 ? static_cast<double>(row[k]) : missing_value();
    }
  });
  finish_detail_table(table);
}

void write_lag_design_table(void* manager, const DesignDescription* design, std::int32_t index) {
  const ConstructedEffect& piece = design->pieces[index];
  const LagSettings& lag = *piece.lag;
  const std::int32_t periods = std::max(lag.periods_per_group, 0);
  const ClassVariable* lagged = class_at(*design, lag.lagged);
  const ClassVariable* period = class_at(*design, lag.period);
  // The type of the period cells comes from the lagged variable's descriptor, so without one the
  // function returns before it begins a table.
  if (lagged == nullptr || lagged->descriptor == nullptr) return;
  DetailTable table = begin_detail_table(manager, "LagDesign", detail_message(msg::kLagDesignHeading),
                                         detail_message_with(msg::kLagValuesTitle, class_name(*design, lag.lagged), printed_name_of(piece)));
  Passes passes;
  passes.with_role = lag.designrole_zero != nullptr;
  add_role_columns(table, passes);

  // A cell per WITHIN variable and per period: a double, or a text of the variable's length.
  struct Cell {
    // The fill step reads level values through this pointer, so it must be set before rows are
    // written.
    const ClassVariable* variable = nullptr;
    bool character = false;
    std::int32_t length = 0;
    double number = 0;
    // Bound to a column by its character address, so after set-up its characters may change but
    // not its length.
    std::string text;
  };
  auto make_cell = [](const ClassVariable* variable) {
    Cell cell;
    cell.variable = variable;
    const VariableDescriptor* descriptor = variable != nullptr ? variable->descriptor : nullptr;
    cell.character = descriptor != nullptr && descriptor->type == kVariableCharacter;
    if (cell.character) {
      // Takes the larger of stored length and display width, and at least 1: a length of 8 with a
      // display width of 12 gives 12 characters.
      cell.length = std::max({descriptor->length, variable->display_width, 1});
      cell.text.assign(static_cast<std::size_t>(cell.length), ' ');
    }
    return cell;
  };
  // Sends a column's width and justification to the template. A variable with a format uses the
  // format's width and "l"; one without uses its stored length and "r".
  auto width_cells = [](const VariableDescriptor* descriptor, const char* width_name, const char* just_name) {
    const bool formatted = descriptor->format_width > 0;
    return std::vector<TableAttribute>{
        detail_text_cell(kTableAttrDynamicName, width_name),
        int_cell(kTableAttrDynamicValue, formatted ? descriptor->format_width : descriptor->length),
        detail_text_cell(kTableAttrDynamicName, just_name),
        detail_text_cell(kTableAttrDynamicValue, formatted ? "l" : "r")};
  };
  // Falls back to the buffer length when the variable has no display width, so the format width
  // stays above 0.
  auto display_width = [](const Cell& cell) {
    return cell.variable->display_width > 0 ? cell.variable->display_width : cell.length;
  };
  std::vector<Cell> within, cells;
  // The reservation is needed for correctness: columns are bound to addresses inside the cells,
  // and a growing vector would move them and leave those columns pointing at freed storage.
  within.reserve(static_cast<std::size_t>(std::max(lag.within_count, 0)));
  // Must cover all periods for the same reason, since the columns are bound while cells are still
  // being added.
  cells.reserve(static_cast<std::size_t>(periods));
  for (std::int32_t j = 0; j < lag.within_count; ++j) {
    within.push_back(make_cell(class_at(*design, lag.within[j])));
    Cell& cell = within.back();
    // The table has already begun at this point, so it is finished, without rows, before the
    // function returns.
    if (cell.variable == nullptr || cell.variable->descriptor == nullptr) return finish_detail_table(table);
    const VariableDescriptor* descriptor = cell.variable->descriptor;
    if (cell.character) {
      add_detail_column(table, {variable_cell(descriptor), detail_text_cell(kTableAttrTemplate, "WithinCharVar"),
                                buffer_cell(cell.text.data()), int_cell(kTableAttrFormatWidth, display_width(cell))});
    } else {
      std::vector<TableAttribute> column = {variable_cell(descriptor), detail_type_cell(kTableColumnDouble),
                                            detail_text_cell(kTableAttrTemplate, "WithinNumVar"), buffer_cell(&cell.number)};
      const std::vector<TableAttribute> widths = width_cells(descriptor, "withinWidth", "withinJust");
      column.insert(column.end(), widths.begin(), widths.end());
      add_detail_column(table, std::move(column));
    }
  }
  for (std::int32_t k = 1; k <= periods; ++k) {
    // Every period column shows a value of the lagged variable; the period variable supplies only
    // the headers.
    cells.push_back(make_cell(lagged));
    Cell& cell = cells.back();
    std::string label;
    // Period k takes its header from level text k - 1. When the period variable has no text for
    // that level, the number k is used instead.
    if (period != nullptr && period->level_texts != nullptr && k <= period->level_count) {
      const char* text = period->level_texts[k - 1];
      label.assign(text, static_cast<std::size_t>(trimmed_length(text, period->display_width)));
      // Leading blanks go as well as trailing ones, so a right-aligned "  12" becomes "12". A text
      // of blanks alone gives an empty header.
      const std::size_t start = label.find_first_not_of(' ');
      label.erase(0, start == std::string::npos ? label.size() : start);
    } else {
      label = std::to_string(k);
    }
    std::vector<TableAttribute> column = {
        detail_text_cell(kTableAttrTemplate, cell.character ? "PeriodCharVar" : "PeriodNumVar"),
        variable_cell(lagged->descriptor), detail_name_cell(period_column_name(k).c_str()),
        detail_text_cell(kTableAttrLabel, label.c_str())};
    if (k == 1) {
      const std::vector<TableAttribute> spans = span_cells(periods);
      column.insert(column.end(), spans.begin(), spans.end());
    }
    if (cell.character) {
      column.push_back(buffer_cell(cell.text.data()));
      column.push_back(int_cell(kTableAttrFormatWidth, display_width(cell)));
    } else {
      column.push_back(detail_type_cell(kTableColumnDouble));
      column.push_back(buffer_cell(&cell.number));
      const std::vector<TableAttribute> widths = width_cells(lagged->descriptor, "periodWidth", "periodJust");
      column.insert(column.end(), widths.begin(), widths.end());
    }
    add_detail_column(table, std::move(column));
  }
  bind_lag_table(table, *design, lag, "LagDesign");

  // The raw value of a level into a cell; level -1 gives "." or blanks.
  auto fill = [](Cell& cell, std::int32_t level) {
    const ClassVariable& variable = *cell.variable;
    // Covers a negative level, one past the last, and a variable without raw values. All of them
    // are shown as no value.
    const bool known = level >= 0 && level < variable.level_count && variable.raw_values != nullptr;
    if (!cell.character) {
      cell.number = known ? variable.raw_values[level].number : missing_value();
      return;
    }
    // The buffer serves every row, so it is blanked first; otherwise the end of a longer value
    // would remain behind a shorter one.
    std::fill(cell.text.begin(), cell.text.end(), ' ');
    if (!known || variable.raw_values[level].text == nullptr) return;
    // A negative length counts as 0 and a long one is cut to the cell, so the copy stays inside
    // the bound buffer.
    const std::size_t length = std::min(static_cast<std::size_t>(std::max(variable.raw_values[level].length, 0)), cell.text.size());
    std::memcpy(cell.text.data(), variable.raw_values[level].text, length);
  };
  walk_passes(lag, passes, table, [&](const std::int32_t* levels, const std::int32_t* row) {
    // WITHIN levels already count from 0 and are used directly as indexes to the raw values.
    for (std::size_t j = 0; j < within.size(); ++j) fill(within[j], levels[j]);
    // Lag table entries count from 1, so one is subtracted. Entry 0, no observation, becomes -1,
    // which fill shows as "." or blanks; entry 3 reads raw value 2.
    for (std::int32_t k = 0; k < periods; ++k) fill(cells[static_cast<std::size_t>(k)], row[k] - 1);
  });
  finish_detail_table(table);
}

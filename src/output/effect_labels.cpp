// Labels of effect levels (see effect_labels.h). The level rows come from the effect's
// per-column level table when it has one, else from its table of observed combinations.
// Nothing here allocates: the BY-group set-up provides the buffers and arrays.
#include "output/effect_labels.h"

#include <algorithm>
#include <cstring>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "qor/abi/missing_value.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/table_cells.h"
#include "parse/text_utils.h"
#include "host/message_names.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Turns the levels of model effects into text and turns the width of that text into column
// definitions for the output tables. One formatter writes the name and level texts as a single
// label for SUBJECT= and GROUP= designs; the other writes the name alone and puts each CLASS value
// and constructed-effect text into a slot of its own. compute_label_widths runs both over the
// levels and keeps the widest results in the group's work area. The column definers read those
// widths and point the table at the same buffers, so the widths must be computed before the
// columns are defined.
constexpr std::int32_t kLabelMargin = 300;
constexpr std::int32_t kContinuousSubjectWidth = 7;
constexpr std::int32_t kContinuousGroupWidth = 5;

std::int32_t name_length(const ModelEffect* effect) {
  return effect->name != nullptr ? static_cast<std::int32_t>(std::strlen(effect->name)) : 0;
}

// The CLASS level indexes of level j of the effect, in the effect's CLASS order; null when
// the effect has no level table.
const std::int32_t* level_row(const ModelEffect* effect, std::int32_t level) {
  if (effect->column_levels != nullptr) {
    // A row of this table holds the piece levels first and the CLASS levels after them. With a row
    // width of 3 and one piece, level 2 starts at entry 6, its piece level is entry 6 and its
    // CLASS levels begin at entry 7.
    return effect->column_levels + static_cast<std::size_t>(level) * effect->column_row_width + effect->piece_count;
  }
  if (effect->combination_table != nullptr) {
    // Rows here hold CLASS levels only, so with two CLASS variables level 2 begins at entry 4.
    return effect->combination_table + static_cast<std::size_t>(level) * effect->class_count;
  }
  return nullptr;
}

// The level (column within the piece) of the effect's k-th piece at level j; -1 without a
// per-column level table.
std::int32_t piece_level(const ModelEffect* effect, std::int32_t level, std::int32_t k) {
  if (effect->column_levels == nullptr) return -1;
  return effect->column_levels[static_cast<std::size_t>(level) * effect->column_row_width + k];
}

// The level text of the effect's k-th piece at level j (null when there is none).
const char* piece_text(const DesignDescription* design, const ModelEffect* effect, std::int32_t level, std::int32_t k,
                       std::int32_t* length) {
  *length = 0;
  const std::int32_t l = piece_level(effect, level, k);
  if (design->pieces == nullptr || l < 0) return nullptr;
  // The effect's piece number is translated to the design's here, while the level `l` indexes the
  // labels of that piece directly.
  const ConstructedEffect& piece = design->pieces[effect->pieces[k]];
  if (piece.labels == nullptr || l >= piece.column_count || piece.labels[l] == nullptr) return nullptr;
  *length = piece.label_lengths[l];
  return piece.labels[l];
}

// Trailing blanks are not counted, so the width reflects what is seen and not the padded display
// width.
std::int32_t formatted_length(const ClassVariable& variable, std::int32_t level) {
  return static_cast<std::int32_t>(trimmed_length(variable.level_texts[level], variable.display_width));
}

std::int32_t* class_array(GroupWork& work, ClassWidthArray which) { return work.class_arrays[which]; }

// Only ever raises `target`, so widths gathered from earlier levels survive. Either array may be
// null, in which case nothing is recorded.
void raise_widths(std::int32_t* target, const std::int32_t* current, std::int32_t count) {
  if (target == nullptr || current == nullptr) return;
  for (std::int32_t i = 0; i < count; ++i) target[i] = std::max(target[i], current[i]);
}

// The widest one-text label of any level combination of a SUBJECT= or GROUP= design.
std::int32_t widest_design_label(char* buffer, const DesignDescription* design, std::int32_t continuous_width) {
  std::int32_t widest = 0;
  for (std::int32_t e = 0; e < design->effect_count; ++e) {
    const ModelEffect* effect = &design->effects[e];
    if (effect->continuous_count > 0) {
      widest = std::max(widest, continuous_width);
      continue;
    }
    for (std::int32_t j = 0; j < effect->combination_count; ++j) {
      widest = std::max(widest, format_effect_level_label(buffer, design, effect, j));
    }
  }
  return widest;
}

// The level texts of the effect's pieces at level j, each into its slot of the constructed-effect
// text area (blanked first unless `values` is the CLASS-value buffer that holds the area).
void write_piece_texts(GroupWork& work, const char* values, const DesignDescription* design, const ModelEffect* effect,
                       std::int32_t level) {
  char* area = work.constructed_text;
  const std::int32_t slot = work.label_widths[kConstructedSlotWidth];
  if (effect->piece_count == 0 || area == nullptr || slot <= 0) return;
  const DesignDescription* fixed = work.levelization.design;
  const std::int32_t slots = fixed != nullptr ? fixed->piece_count : 0;
  // Blanking the whole area clears texts left by the effect formatted before, whose pieces may
  // differ from this one's. With the CLASS-value buffer the caller has already blanked it.
  if (values != work.text_buffers[kClassValueText]) std::memset(area, ' ', static_cast<std::size_t>(slot) * slots);
  for (std::int32_t k = 0; k < effect->piece_count; ++k) {
    const std::int32_t index = effect->pieces[k];
    if (index < 0 || index >= slots) continue;
    std::int32_t length = 0;
    const char* text = piece_text(design, effect, level, k, &length);
    char* target = area + static_cast<std::size_t>(index) * slot;
    // The slot is blanked even when there is no text, so a level without a label shows as empty.
    // Longer texts are cut to the slot: 25 characters in a slot of 20 keep the first 20.
    std::memset(target, ' ', static_cast<std::size_t>(slot));
    if (text != nullptr) std::memcpy(target, text, static_cast<std::size_t>(std::min(length, slot)));
  }
}

}  // namespace

// Writes the name, the piece texts and the CLASS level texts with one blank between them, and
// returns the length without the last blank. `buffer` must hold the design's total width plus 300
// characters; the text is padded with blanks and has no terminating null.
std::int32_t format_effect_level_label(char* buffer, const DesignDescription* design, const ModelEffect* effect,
                                       std::int32_t level) {
  const std::int32_t limit = design->total_width + kLabelMargin;
  std::memset(buffer, ' ', static_cast<std::size_t>(limit));
  std::int32_t at = 0;
  auto append = [&](const char* text, std::int32_t length) {
    // The separator is counted with the text, so a part that would not fit is left out whole
    // instead of being cut.
    if (at + length + 1 > limit) return false;
    std::memcpy(buffer + at, text, static_cast<std::size_t>(length));
    // The skipped position is already blank from the memset. For "A" and level "3", `at` goes from
    // 0 to 2 to 4, and the function returns 3, the length of "A 3".
    at += length + 1;
    return true;
  };
  if (!append(effect->name != nullptr ? effect->name : "", name_length(effect))) return 0;
  for (std::int32_t k = 0; k < effect->piece_count; ++k) {
    std::int32_t length = 0;
    const char* text = piece_text(design, effect, level, k, &length);
    // When a piece text does not fit, the label ends here and the CLASS levels are not tried, so a
    // later part cannot appear without the ones before it.
    if (text != nullptr && !append(text, length)) return std::max(at - 1, 0);
  }
  // Without a table of combinations no CLASS levels are added, although level_row could still find
  // them in the per-column table.
  const std::int32_t* row = effect->combination_table != nullptr ? level_row(effect, level) : nullptr;
  for (std::int32_t k = 0; row != nullptr && k < effect->class_count; ++k) {
    const ClassVariable& variable = design->classes[effect->classes[k]];
    if (!append(variable.level_texts[row[k]], formatted_length(variable, row[k]))) break;
  }
  return std::max(at - 1, 0);
}

// Returns the length of the effect name only; the level itself goes to the slots in `values`, to
// `value_widths` and to `raw_values`, which are indexed by the design's CLASS variables.
// `slot_width` is the distance between slots in `values`. `value_widths` and `raw_values` may be
// null, and so may `values`, but the CLASS texts are written only when both `values` and
// `value_widths` are given.
std::int32_t format_random_level_label(GroupWork& work, char* label, char* values, std::int32_t* value_widths,
                                       double* raw_values, const DesignDescription* design,
                                       const ModelEffect* effect, std::int32_t level, std::int32_t slot_width) {
  const std::int32_t length = name_length(effect);
  std::memset(label, ' ', static_cast<std::size_t>(design->total_width + kLabelMargin));
  std::memcpy(label, effect->name, static_cast<std::size_t>(length));

  const std::int32_t classes = design->class_count;
  // The group's own buffer is cleared over its full length, which also covers the
  // constructed-effect area; a buffer from elsewhere is cleared only over its CLASS slots.
  if (values == work.text_buffers[kClassValueText]) {
    std::memset(values, ' ', static_cast<std::size_t>(work.value_buffer_length));
  } else if (values != nullptr) {
    std::memset(values, ' ', static_cast<std::size_t>(slot_width) * classes);
  }
  for (std::int32_t i = 0; i < classes; ++i) {
    if (value_widths != nullptr) value_widths[i] = 0;
    // CLASS variables that are not in the effect keep width 0 and the special missing value ._ so
    // that a value from the previous level cannot show through.
    if (raw_values != nullptr) raw_values[i] = special_missing_value('_');
  }

  // This comes after the clearing above, which would otherwise wipe the piece texts, and before
  // the early return, so that effects without CLASS variables still get them.
  write_piece_texts(work, values, design, effect, level);
  const std::int32_t* row = level_row(effect, level);
  if (effect->class_count == 0 || row == nullptr || value_widths == nullptr || values == nullptr) return length;
  for (std::int32_t k = 0; k < effect->class_count; ++k) {
    const std::int32_t index = effect->classes[k];
    const ClassVariable& variable = design->classes[index];
    const std::int32_t l = row[k];
    // The slot follows the variable's place in the design, not its place in the effect, so a
    // variable keeps the same column whichever effect is written.
    char* slot = values + static_cast<std::size_t>(index) * slot_width;
    std::memset(slot, ' ', static_cast<std::size_t>(slot_width));
    const char* text = nullptr;
    std::int32_t text_length = 0;
    if (variable.descriptor != nullptr && variable.descriptor->type == kVariableCharacter && variable.raw_values != nullptr) {
      // The raw text without the leading blanks the level does not have ("  Q" is the level
      // Q), as far as the levels compare it (TRUNCATE= then cuts longer texts).
      text = variable.raw_values[l].text;
      std::int32_t shown = variable.raw_values[l].length;
      if (!variable.keep_position) {
        while (text != nullptr && shown > 0 && *text == ' ') {
          ++text;
          --shown;
        }
      }
      // The cut follows the removal of leading blanks, so these do not use up display width. With
      // a width of 4, "  ABCDE" becomes "ABCDE" and then "ABCD". A display width of 0 means no
      // cut.
      if (variable.display_width > 0) shown = std::min(shown, variable.display_width);
      text_length = static_cast<std::int32_t>(trimmed_length(text, shown));
    } else {
      text = variable.level_texts[l];
      text_length = formatted_length(variable, l);
      // Numeric variables deliver both forms: the formatted text in the slot and the number
      // itself. Character variables leave the missing value in place.
      if (raw_values != nullptr && variable.raw_values != nullptr) raw_values[index] = variable.raw_values[l].number;
    }
    // The tables read the value from the slot over its recorded width.
    if (text == nullptr) text_length = 0;
    // The recorded width is the one after cutting, so it never exceeds the slot and the copy below
    // stays inside it.
    text_length = std::min(text_length, slot_width);
    value_widths[index] = text_length;
    if (text_length > 0) std::memcpy(slot, text, static_cast<std::size_t>(text_length));
  }
  return length;
}

// The label and value buffers are used as scratch space here. The three name widths restart at 0,
// while the subject and group widths and the fixed and random value widths are only raised from
// what they held on entry.
void compute_label_widths(const StepOptions& options, GroupWork& work) {
  std::int32_t* widths = work.label_widths;
  widths[kEffectNameWidth] = widths[kFixedNameWidth] = widths[kRandomNameWidth] = 0;
  const DesignDescription* fixed = work.levelization.design;
  if (fixed == nullptr) return;
  const std::int32_t classes = fixed->class_count;
  char* label = work.text_buffers[kLabelText];
  char* values = work.text_buffers[kClassValueText];
  std::int32_t* current = class_array(work, kCurrentValueWidths);
  std::int32_t* fixed_widths = class_array(work, kFixedValueWidths);
  std::int32_t* random_widths = class_array(work, kRandomValueWidths);
  std::int32_t* overall = class_array(work, kOverallValueWidths);
  const std::int32_t slot = widths[kClassSlotWidth];

  if (label != nullptr) {
    // Every fixed-effects column as a level of the effect that owns it.
    for (std::int32_t e = 0; e < fixed->effect_count; ++e) {
      const ModelEffect* effect = &fixed->effects[e];
      // Stops at the group's count of fixed columns: an effect that starts at column 4 with 3
      // columns is read for 2 levels when there are 6. An effect that starts at or beyond that
      // count gives no levels.
      const std::int32_t last = std::min(effect->column_count, work.fixed_columns - effect->first_column);
      for (std::int32_t level = 0; level < last; ++level) {
        const std::int32_t length =
            format_random_level_label(work, label, values, current, work.class_raw_values, fixed, effect, level, slot);
        widths[kFixedNameWidth] = std::max(widths[kFixedNameWidth], length);
        // `current` was rewritten for this level by the call above, so it has to be merged before
        // the next level replaces it.
        raise_widths(fixed_widths, current, classes);
      }
    }
  }
  // Stands as the result when there is no random design; otherwise the larger of the fixed and
  // random widths replaces it below.
  widths[kEffectNameWidth] = widths[kFixedNameWidth];
  if (overall != nullptr && fixed_widths != nullptr) std::copy(fixed_widths, fixed_widths + classes, overall);

  const DesignDescription* random = work.designs.random;
  if (random != nullptr && label != nullptr) {
    for (std::int32_t e = 0; e < random->effect_count; ++e) {
      const ModelEffect* effect = &random->effects[e];
      for (std::int32_t j = 0; j < effect->column_count; ++j) {
        const std::int32_t length =
            format_random_level_label(work, label, values, current, work.class_raw_values, random, effect, j, slot);
        widths[kRandomNameWidth] = std::max(widths[kRandomNameWidth], length);
        raise_widths(random_widths, current, classes);
      }
    }
    widths[kEffectNameWidth] = std::max(widths[kFixedNameWidth], widths[kRandomNameWidth]);
    if (overall != nullptr && fixed_widths != nullptr && random_widths != nullptr) {
      // A value column shared by fixed and random effects must fit both, so widths 3 and 8 give 8.
      // A CLASS variable that neither uses stays at 0.
      for (std::int32_t i = 0; i < classes; ++i) overall[i] = std::max(fixed_widths[i], random_widths[i]);
    }
  }

  // Needs both the design and its buffer, because the widths come from labels actually formatted
  // into that buffer.
  if (work.designs.subject != nullptr && work.text_buffers[kSubjectLabelText] != nullptr) {
    widths[kSubjectLabelWidth] = std::max(widths[kSubjectLabelWidth],
        widest_design_label(work.text_buffers[kSubjectLabelText], work.designs.subject, kContinuousSubjectWidth));
  }
  if (work.designs.group != nullptr && work.text_buffers[kGroupLabelText] != nullptr) {
    widths[kGroupLabelWidth] = std::max(widths[kGroupLabelWidth],
        widest_design_label(work.text_buffers[kGroupLabelText], work.designs.group, kContinuousGroupWidth));
  }
  // With constructed effects the column must also hold a whole constructed slot: a name width of 6
  // and a slot width of 12 give 12.
  widths[kOverallLabelWidth] = options.has_constructed_effects
                                   ? std::max(widths[kEffectNameWidth], widths[kConstructedSlotWidth])
                                   : widths[kEffectNameWidth];
}

namespace {

// Numeric columns take the variable's format and add a marking cell; character columns instead
// send the width as display width and again as the dynamic "width". The two lists have 8 and 10
// cells, and the counts passed must match them.
void send_class_column(OutputSession* session, VariableDescriptor* variable, void* buffer, std::int32_t width,
                       const char* template_column, std::int8_t print_flag) {
  void* name = host_table_string(variable->name, variable->name_length);
  // Any positive flag becomes 1; zero and negative flags become 0, which still defines the column
  // but passes "prt" as 0.
  const std::int32_t printed = print_flag > 0 ? 1 : 0;
  if (variable->type != kVariableCharacter) {
    TableAttribute cells[] = {
        buffer_cell(buffer),
        string_cell(kTableAttrLabel, name),
        int_cell(kTableAttrClassValueMark, 99),
        variable_cell(variable),
        int_cell(kTableAttrFormatWidth, width),
        string_cell(kTableAttrTemplate, table_text_string(template_column)),
        string_cell(kTableAttrDynamicName, table_text_string("prt")),
        int_cell(kTableAttrDynamicValue, printed),
    };
    send_table_operation(session->table, kTableOpDefineColumn, 8, cells);
    return;
  }
  TableAttribute cells[] = {
      buffer_cell(buffer),
      string_cell(kTableAttrLabel, name),
      variable_cell(variable),
      int_cell(kTableAttrDisplayWidth, width),
      int_cell(kTableAttrFormatWidth, width),
      string_cell(kTableAttrTemplate, table_text_string(template_column)),
      string_cell(kTableAttrDynamicName, table_text_string("prt")),
      int_cell(kTableAttrDynamicValue, printed),
      string_cell(kTableAttrDynamicName, table_text_string("width")),
      int_cell(kTableAttrDynamicValue, width),
  };
  send_table_operation(session->table, kTableOpDefineColumn, 10, cells);
}

}  // namespace

// `widths`, `print_flags` and both bases are indexed by the CLASS variables of the fixed-effects
// design.
void define_class_value_columns(OutputSession* session, GroupWork& work, const std::int32_t* widths,
                                const std::int8_t* print_flags, char* char_base, double* numeric_base) {
  const DesignDescription* design = work.levelization.design;
  if (design == nullptr) return;
  for (std::int32_t i = 0; i < design->class_count; ++i) {
    // Width 0 means that no level ever recorded a value for this variable, so no column is defined
    // for it.
    if (widths[i] == 0) continue;
    VariableDescriptor* variable = design->classes[i].descriptor;
    const bool character = variable->type == kVariableCharacter;
    // Character values lie widest_width apart, so the third variable with a widest width of 16
    // starts at offset 32. The buffer must be filled with that same slot width. Numeric values are
    // one double per variable.
    void* buffer = character ? static_cast<void*>(char_base + static_cast<std::size_t>(i) * design->widest_width)
                             : static_cast<void*>(numeric_base + i);
    send_class_column(session, variable, buffer, widths[i], character ? "Var" : "NumVar", print_flags[i]);
  }
}

void define_diff_class_columns(OutputSession* session, VariableDescriptor* variable, void* buffer, std::int32_t width,
                               const char* template_column, std::int8_t print_flag) {
  send_class_column(session, variable, buffer, width, template_column, print_flag);
}

// Defines one character column for each piece marked in `include`, bound to the slot that
// write_piece_texts fills. Both sides compute the slot as piece number times slot width, so they
// must change together.
void define_constructed_effect_columns(OutputSession* session, const StepOptions& options, GroupWork& work,
                                       const std::int32_t* include,
                                       const std::int8_t* print_flags) {
  const DesignDescription* fixed = work.levelization.design;
  char* area = work.constructed_text;
  const std::int32_t slot = work.label_widths[kConstructedSlotWidth];
  if (fixed == nullptr || fixed->pieces == nullptr || area == nullptr || include == nullptr) return;
  // Limits both the column's name and its width; 20 applies when no positive limit was given.
  const std::int32_t limit = options.namelen > 0 ? options.namelen : 20;
  for (std::int32_t i = 0; i < fixed->piece_count; ++i) {
    if (include[i] == 0) continue;
    const ConstructedEffect& piece = fixed->pieces[i];
    const std::int32_t length = std::min(piece.name_length, limit);
    void* name = host_table_string(piece.name, length);
    // A column never reads beyond its slot; a piece without level texts gets none.
    const std::int32_t width = std::min({piece.longest_label, limit, slot});
    if (width <= 0) continue;
    TableAttribute cells[] = {
        int_cell(kTableAttrColumnType, kTableColumnChars),
        buffer_cell(area + static_cast<std::size_t>(i) * slot),
        string_cell(kTableAttrName, name),
        string_cell(kTableAttrLabel, name),
        int_cell(kTableAttrDisplayWidth, width),
        string_cell(kTableAttrTemplate, table_text_string("Var")),
        string_cell(kTableAttrDynamicName, table_text_string("prt")),
        int_cell(kTableAttrDynamicValue, print_flags != nullptr && print_flags[i] > 0 ? 1 : 0),
    };
    // The "prt" pair stands last in the list so that it can be dropped by sending 6 cells instead
    // of 8 when there are no print flags.
    send_table_operation(session->table, kTableOpDefineColumn, print_flags != nullptr ? 8 : 6, cells);
  }
}

// The columns are bound to the buffers that compute_label_widths used as scratch, so the label of
// the current row must be written there before the row is added.
void define_group_subject_columns(OutputSession* session, GroupWork& work, bool groups, bool subjects) {
  if (groups)
    define_char_column(session, "Group", work.text_buffers[kGroupLabelText], work.label_widths[kGroupLabelWidth],
                       msg::kGroupColumnLabel);
  if (subjects)
    define_char_column(session, "Subject", work.text_buffers[kSubjectLabelText],
                       work.label_widths[kSubjectLabelWidth], msg::kSubjectColumnLabel);
}

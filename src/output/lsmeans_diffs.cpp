// The Diffs table of one LS-means effect: all pairs, each level against a control level
// (one-sided for CONTROLU and CONTROLL: the upper tail of the difference) or each level
// against the weighted average of all levels (ANOM). The second level of each difference
// shows in the "_" columns, "Avg" (.A for numbers) for the ANOM average.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "inference/lsmeans_differences.h"
#include "qor/abi/missing_value.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/lsmeans_writer.h"
#include "output/output_session.h"
#include "output/report_text.h"
#include "output/table_cells.h"
#include "host/host_ops.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/dataset.h"
#include "host/message_names.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Builds one report table by first binding its columns to buffers and record fields, then
// refilling those same places for each difference and adding a row. The first level's texts go to
// the label workspace, the second level's to second_values, second_raw and second_pieces, and the
// statistics to w.record, so these must stay at the same address from the column definitions to
// finish_report_table. write_lsmeans_differences reads the effect's coefficient rows from
// w.wide_rows without loading them, so its caller has to fill them first.
constexpr std::int32_t kTailsWidth = 5;
constexpr std::int32_t kAnomCellWidth = 3;
constexpr std::int32_t kAnomSlotWidth = 3;
constexpr std::size_t kNameCapacity = sizeof(VariableDescriptor::name);

// A copy of the variable's descriptor named "_" and its name, cut to the name field.
VariableDescriptor second_level_descriptor(const VariableDescriptor& variable) {
  VariableDescriptor copy = variable;
  std::memset(copy.name, ' ', kNameCapacity);
  copy.name[0] = '_';
  // One byte of the field goes to the underscore, so at most kNameCapacity - 1 bytes of the name
  // are kept, and a negative length counts as 0. "trt" with length 3 becomes "_trt" with length 4;
  // an empty name becomes "_" alone.
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(std::max(variable.name_length, 0)),
                                                   kNameCapacity - 1);
  std::memcpy(copy.name + 1, variable.name, length);
  copy.name_length = static_cast<std::int32_t>(length + 1);
  return copy;
}

// Fills a fixed-width cell that has no terminator: short text is padded with blanks and long text
// is cut, so "Avg" in width 5 is followed by two blanks. The width must not be negative, because
// it is cast to an unsigned size.
void write_slot(char* slot, std::int32_t width, const char* text) {
  std::memset(slot, ' ', static_cast<std::size_t>(width));
  std::memcpy(slot, text, std::min<std::size_t>(std::strlen(text), static_cast<std::size_t>(width)));
}

// The pieces' columns of the first level, then one "_" column per piece of the effect bound to
// the second level's texts (stride max(w_c, 3) under ANOM, when every second level is "Avg").
void define_piece_columns(LsmeansWriter& w, bool anom, const ModelEffect& effect) {
  const DesignDescription* fixed = w.work.designs.fixed;
  const std::vector<std::int8_t> flags = piece_print_flags(w.work, effect);
  define_constructed_effect_columns(w.session, w.options, w.work, w.piece_diff_widths.data(), flags.data());
  const std::int32_t slot = w.work.label_widths[kConstructedSlotWidth];
  const std::int32_t stride = anom ? std::max(slot, kAnomSlotWidth) : slot;
  const std::int32_t limit = w.options.namelen > 0 ? w.options.namelen : 20;
  std::fill(w.second_pieces.begin(), w.second_pieces.end(), ' ');
  for (std::int32_t k = 0; k < effect.piece_count; ++k) {
    const std::int32_t i = effect.pieces[k];
    if (i < 0 || i >= fixed->piece_count) continue;
    const ConstructedEffect& piece = fixed->pieces[i];
    // Slots are addressed by the piece's number i in the design, not by its position k in the
    // effect, so second_pieces has to hold fixed->piece_count strides.
    char* slot_text = w.second_pieces.data() + static_cast<std::size_t>(i) * stride;
    if (anom) write_slot(slot_text, stride, "Avg");
    std::string name = "_" + std::string(piece.name, static_cast<std::size_t>(std::min(piece.name_length, limit)));
    void* label = host_table_string(name.data(), static_cast<std::int64_t>(name.size()));
    // The width stays within the stride, or the column would read into the next piece's slot. A
    // longest label of 12 with a limit of 20 and a stride of 8 gives 8.
    const std::int32_t width = anom ? stride : std::min({piece.longest_label, limit, stride});
    if (width <= 0) continue;
    TableAttribute cells[] = {
        int_cell(kTableAttrColumnType, kTableColumnChars),
        buffer_cell(slot_text),
        string_cell(kTableAttrName, label),
        string_cell(kTableAttrLabel, label),
        int_cell(kTableAttrDisplayWidth, width),
        string_cell(kTableAttrTemplate, table_text_string("_Var")),
        string_cell(kTableAttrDynamicName, table_text_string("width")),
        int_cell(kTableAttrDynamicValue, width),
    };
    send_table_operation(w.session->table, kTableOpDefineColumn, 8, cells);
  }
}

}  // namespace

void write_lsmeans_differences(LsmeansWriter& w, const LsmeansStatement& s, const LsmeansStatementWork& sw,
                               const LsmeansEffectWork& e, const ModelEffect& effect, const char* name) {
  OutputSession* session = w.session;
  const DesignDescription* fixed = w.work.designs.fixed;
  // ANOM overrides the statement's own difference kind, and the choice of tail and p-value label
  // below follows from the result.
  const DiffKind kind = sw.anom ? DiffKind::kAnom : s.diff_kind;
  // A negative control level drops the whole table, whatever the kind. The test comes before
  // begin_table, so no table is left open.
  if (e.control_level < 0) return;
  const bool one_sided = is_one_sided_kind(kind);
  const std::int32_t classes = fixed->class_count;
  const std::int32_t* fixed_widths = w.work.class_arrays[kFixedValueWidths];

  // Second-level cells: ._ everywhere, and for ANOM "Avg" / .A on the effect's variables.
  std::fill(w.second_values.begin(), w.second_values.end(), ' ');
  std::fill(w.second_raw.begin(), w.second_raw.end(), missing_underscore());
  const std::int32_t second_slot = w.second_slot;
  if (sw.anom) {
    for (std::int32_t k = 0; k < effect.class_count; ++k) {
      const std::int32_t v = effect.classes[k];
      write_slot(w.second_values.data() + static_cast<std::size_t>(v) * second_slot, second_slot, "Avg");
      w.second_raw[v] = missing_a();
    }
  }
  // The literals are padded to the full cell width because exactly that many bytes are copied,
  // without a terminator.
  std::memcpy(w.anom_cell, sw.anom ? "Yes" : "No ", kAnomCellWidth);
  std::memcpy(w.tails, one_sided ? "Upper" : "Both ", kTailsWidth);

  std::vector<char> title;
  const std::int32_t title_length = format_name_message(&title, msg::kLsmeansDiffsTitle, name);
  InferenceRecord& r = w.record;
  begin_table(session, "Diffs", title.data(), title_length, 0);
  define_char_column(session, "Effect", w.work.text_buffers[kLabelText], w.effect_width, msg::kEffectLabel);
  if (w.options.has_constructed_effects && fixed->piece_count > 0) define_piece_columns(w, sw.anom, effect);
  std::vector<std::int8_t> printed(static_cast<std::size_t>(classes), 0);
  for (std::int32_t k = 0; k < effect.class_count; ++k) {
    const std::int32_t v = effect.classes[k];
    // A variable of the effect with a negative fixed width keeps its columns but is flagged as not
    // printed; without a width array, all of the effect's variables are printed.
    printed[v] = fixed_widths == nullptr || fixed_widths[v] >= 0 ? 1 : 0;
  }
  define_class_value_columns(session, w.work, w.diff_widths.data(), printed.data(), w.work.text_buffers[kClassValueText],
                             w.work.class_raw_values);
  std::vector<VariableDescriptor> renamed;
  // Pointers to elements of this vector are handed to the column definitions, so it must not
  // reallocate while it grows. At most one copy is added per CLASS variable, which makes this
  // capacity sufficient.
  renamed.reserve(static_cast<std::size_t>(classes));
  for (std::int32_t v = 0; v < classes; ++v) {
    if (w.diff_widths[v] == 0 || fixed->classes[v].descriptor == nullptr) continue;
    renamed.push_back(second_level_descriptor(*fixed->classes[v].descriptor));
    VariableDescriptor* copy = &renamed.back();
    if (copy->type != kVariableCharacter) {
      // A numeric second level is shown from second_raw, so its width comes from the fixed value
      // widths when they exist. Under ANOM the cell holds only .A and 3 is enough.
      const std::int32_t width = sw.anom ? kAnomSlotWidth : (fixed_widths != nullptr ? fixed_widths[v] : w.diff_widths[v]);
      define_diff_class_columns(session, copy, &w.second_raw[v], std::max(width, 1), "_NumVar", printed[v]);
    } else {
      const std::int32_t width = sw.anom ? kAnomSlotWidth : w.diff_widths[v];
      // The width is kept between 1 and one slot, so the column cannot run into the next
      // variable's text: a width of 12 with a slot of 8 gives 8.
      define_diff_class_columns(session, copy, w.second_values.data() + static_cast<std::size_t>(v) * second_slot,
                                std::min(std::max(width, 1), second_slot), "_Var", printed[v]);
    }
  }
  define_double_column(session, "Estimate", &r.estimate, msg::kEstimateLabel);
  define_double_column(session, "StdErr", &r.standard_error, msg::kStdErrLabel);
  define_double_column(session, "DF", &r.df, msg::kDfLabel);
  define_double_column(session, "tValue", &r.t_value, msg::kTValueLabel);
  if (w.mixed_sides) define_char_column(session, "Tails", w.tails, kTailsWidth, msg::kTailsLabel);
  define_double_column(session, "Probt", &r.p_value, one_sided ? msg::kOneSidedProbLabel : msg::kProbTLabel);
  if (s.cl) {
    define_double_column(session, "Alpha", &r.alpha, msg::kAlphaLabel);
    define_double_column(session, "Lower", &r.lower, msg::kLowerLabel);
    define_double_column(session, "Upper", &r.upper, msg::kUpperLabel);
  }
  // The test is on w.any_anom and not on sw.anom, so a table without ANOM can have this column too
  // and then shows "No".
  if (w.any_anom) define_char_column(session, "AnomDiff", w.anom_cell, kAnomCellWidth, msg::kAnomLabel);
  set_table_int_variable(session, "printeffect", 0);
  set_table_int_variable(session, "printatvar", 0);
  set_table_heading(session, msg::kDiffsHeading, name);
  bind_report_template(session, "Diffs");

  // Without differences the table is still finished, with its columns and no rows.
  if (e.differences != nullptr && e.difference_flags != nullptr) {
    // The average is stored with only p coefficients; the remaining pq - p entries stay zero so
    // that it lines up with the wide rows.
    std::vector<double> average(static_cast<std::size_t>(w.pq), 0.0);
    if (e.anom_average != nullptr) std::copy_n(e.anom_average, w.p, average.data());
    std::vector<char> scratch(static_cast<std::size_t>(fixed->total_width) + 300 + 1, ' ');
    std::vector<std::int32_t> second_widths(static_cast<std::size_t>(classes), 0);
    std::int32_t* current = w.work.class_arrays[kCurrentValueWidths];
    size_record_cells(w, 1);
    for (std::int32_t d = 0; d < e.difference_count; ++d) {
      const LsmeansDifference& diff = e.differences[d];
      // Writes the first level straight into the buffers bound to the Effect and class columns.
      format_random_level_label(w.work, w.work.text_buffers[kLabelText], w.work.text_buffers[kClassValueText],
                                current, w.work.class_raw_values, fixed, &effect, diff.first, w.slot_width);
      // For the ANOM average nothing is formatted, and the second-level cells keep the "Avg" and
      // .A set before the loop.
      if (diff.second != kAnomAverage) {
        // The second level's piece texts go to the second area for this call.
        char* first_pieces = w.work.constructed_text;
        // The formatter takes its piece area from the workspace, so the pointer is switched for
        // one call and restored right after it. Otherwise the next first level would be written
        // over the "_" cells. A null area stays null. The second level's full label goes to
        // scratch and is not shown, as the Effect cell belongs to the first.
        if (first_pieces != nullptr) w.work.constructed_text = w.second_pieces.data();
        format_random_level_label(w.work, scratch.data(), w.second_values.data(), second_widths.data(), w.second_raw.data(),
                                  fixed, &effect, diff.second, second_slot);
        w.work.constructed_text = first_pieces;
      }
      form_difference_row(w.wide_rows.data(), w.pq, w.pq, diff, average.data(), w.row.data());
      r.rows = 1;
      r.numerator_df = 1;
      r.chi_square = 0;
      r.l_rows = w.row.data();
      r.df = lsmeans_df(w, s, e.design_index);
      // With missing degrees of freedom the row is requested in estimate form instead of as a t
      // statistic; exactly one of the two switches is 1.
      r.t_statistic = is_missing(r.df) ? 0 : 1;
      r.estimate_form = r.t_statistic ? 0 : 1;
      r.sidedness = one_sided ? kUpperTail : kTwoSided;
      r.ddf_method = 0;
      r.confidence_limits = s.cl;
      r.alpha = s.cl ? s.alpha : missing_value();
      // The inputs in the record must be complete before this call, and the call must precede
      // add_report_row, which takes its values from the bound fields. A flagged difference still
      // gets a row.
      compute_lsmeans_row(w, e.difference_flags[d] != 0);
      add_report_row(session);
    }
  }
  finish_report_table(session);
}

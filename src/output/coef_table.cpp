// Writes one Coef table (see coef_table.h): the LMatrix number of the BY group, the row
// labels of the solution tables (effect, constructed-effect levels, CLASS values) and one
// column Row1 .. Rowk per L row.
#include "output/coef_table.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/report_text.h"
#include "output/solution_rows.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"
#include "state/step_options.h"
#include "state/group_work.h"

namespace {

constexpr std::int32_t kIntColumn = 3;

// The comparison is strict, so a value of exactly zeta in magnitude is kept, and a NaN passes
// through unchanged. With zeta = 1e-8, -3e-9 becomes 0 and 1e-8 stays.
double shown(double value, double zeta) { return std::fabs(value) < zeta ? 0.0 : value; }

}  // namespace

void write_coef_table(const StepOptions& options, GroupWork& work, const char* title, std::int32_t length,
                      const LMatrix* l,
                     std::uint8_t random_part, std::uint8_t full_stride) {
  OutputSession* session = work.output_session;
  // Leaving here also leaves coef_table_number as it was, so only tables that are really written
  // use up a number.
  if (session == nullptr || session->manager == nullptr) return;
  // A zero effect-name width is taken to mean that the label widths have not been computed yet.
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);
  // A null l gives k = 0: the label rows are still written, without Row columns, and l is never
  // dereferenced.
  const std::int32_t k = l != nullptr ? l->rows : 0;
  const std::int64_t p = work.p, pq = static_cast<std::int64_t>(work.p) + work.q;
  const std::int64_t stride = full_stride ? pq : p;
  // The Row columns are bound to the addresses of these elements, so the vector must not be
  // resized before the table is finished.
  std::vector<double> cells(static_cast<std::size_t>(k), 0.0);

  std::int32_t subjects = 0, groups = 0;
  // Both counts stay 0 without random_part, which leaves the Group and Subject columns out.
  if (random_part) count_subject_group_statements(options, false, &subjects, &groups);

  ++work.coef_table_number;
  begin_table(session, "Coef", title, length, 0);
  define_int_column(session, "LMatrix", kIntColumn, &work.coef_table_number, msg::kLMatrixLabel);
  define_char_column(session, "Effect", work.text_buffers[kLabelText],
                     work.label_widths[kEffectNameWidth], msg::kEffectLabel);
  // The pieces' level texts: every piece with texts when the random rows are shown, else those
  // that fixed effects use.
  const std::int32_t* pieces = work.piece_widths[random_part ? 0 : 1];
  if (options.has_constructed_effects && pieces != nullptr)
    define_constructed_effect_columns(session, options, work, pieces, nullptr);
  const DesignDescription* fixed = label_fixed_design(work);
  if (fixed != nullptr && fixed->class_count > 0) {
    const std::int32_t* widths = work.class_arrays[random_part ? kOverallValueWidths : kFixedValueWidths];
    std::vector<std::int8_t> printed(static_cast<std::size_t>(fixed->class_count), 1);
    if (widths != nullptr)
      define_class_value_columns(session, work, widths, printed.data(), work.text_buffers[kClassValueText],
                                 work.class_raw_values);
  }
  define_group_subject_columns(session, work, groups > 0, subjects > 0);
  for (std::int32_t r = 0; r < k; ++r) {
    // "Row", ten digits and the terminator need 14 characters, so any positive 32-bit number fits.
    char name[16];
    std::snprintf(name, sizeof name, "Row%d", r + 1);
    define_template_column(session, name, &cells[r], nullptr, msg::kNumberedRowLabel, r + 1, "Row");
  }
  set_table_int_variable(session, "printeffect", 1);
  bind_report_template(session, "Coef");

  // Fixed-effect rows belong to no group or subject, so both cells are blanked before the first
  // row is added.
  if (groups > 0) write_text_cell(work.text_buffers[kGroupLabelText], work.label_widths[kGroupLabelWidth], "", 0);
  if (subjects > 0)
    write_text_cell(work.text_buffers[kSubjectLabelText], work.label_widths[kSubjectLabelWidth], "", 0);
  walk_fixed_rows(options, work, [&](std::int32_t j, std::int32_t) {
    // L is stored row after row. With p = 4 and q = 3, row r = 1 and column j = 2 is element 9 at
    // full stride and element 6 otherwise.
    for (std::int32_t r = 0; r < k; ++r) cells[r] = shown(l->coefficients[r * stride + j], options.zeta);
    add_report_row(session);
  });
  if (random_part) {
    walk_random_rows(
        options, work, subjects, groups, [](const RandomStatement&) { return true; },
        [&](const RandomStatement&, std::int32_t m) {
          // This read uses p + q as the row length whatever full_stride says, so random_part
          // requires an l with full rows. Nothing is added to m, which is therefore a position in
          // the whole row, not one counted from the first random column.
          for (std::int32_t r = 0; r < k; ++r) cells[r] = shown(l->coefficients[r * pq + m], options.zeta);
          add_report_row(session);
        });
  }
  finish_report_table(session);
}

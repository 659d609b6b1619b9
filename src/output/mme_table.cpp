// The MMEq table of a fitted BY group (MMEQ): the mixed-model equations [M | r] as a dense
// matrix, one row per column of the equations (the p fixed columns, then the q random ones),
// labelled as the solution tables label them. M comes from the equations object as a packed
// lower triangle; r follows it, so the buffer reads as the triangle of order n + 1 whose last
// row is r. Equations relative to the residual variance are shown divided by it.
// Work: (n + 1)(n + 2)/2 doubles for the packed copy and n + 1 for one row, from the BY
// group's pool; the table is for small models and is refused above kLargestShownOrder.
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "numeric/packed_index.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "output/solution_rows.h"
#include "mme/relative_factor.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/matrix_extension.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"
#include "state/step_options.h"
#include "state/group_work.h"
#include "state/group_results.h"
#include "state/step_status.h"

namespace {

// The largest order shown: the table has order + 1 columns of order rows.
constexpr std::int64_t kLargestShownOrder = 2000;

// Element i of the row buffer for equation row i: the row of the symmetric [[M, r], [r', *]].
void expand_row(const double* packed, std::int64_t n, std::int64_t i, double zeta, std::vector<double>& row) {
  assert(0 <= i && i <= n && row.size() > static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j <= n; ++j) {
    const double v = packed[packed_index(i, j)];
    row[static_cast<std::size_t>(j)] = std::fabs(v) < zeta ? 0.0 : v;
  }
}

}  // namespace

int write_mme_table(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status) {
  qor::abi::MatrixObject* m = work.mme_matrix;
  const PrintOptions* print = options.print_options;
  if (m == nullptr || options.nofit || print == nullptr || !print->mmeq) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);

  const std::int64_t n = m->order;
  if (n > kLargestShownOrder) {
    host_issue_message(kCatalog, msg::kMmeTableTooLarge, static_cast<long long>(n),
                       static_cast<int>(kLargestShownOrder));
    raise_step_status(status, kStatusWarning);
    return 0;
  }
  const std::int64_t triangle = n * (n + 1) / 2;
  auto* packed = static_cast<double*>(
      pool_alloc(work.group_pool, static_cast<std::int32_t>((triangle + n) * sizeof(double)), kAllocTaggedZeroedMayFail));
  if (packed == nullptr) {
    end_step(kOutOfMemory);
  }
  const std::int32_t code =
      equations_dense_rows(m, packed, 1, options.singres);
  if (code != 0) {
    host_free(work.group_pool, packed, -1, 4);
    end_step_on_matrix_code(code);
  }
  for (std::int64_t i = 0; i < n; ++i) packed[triangle + i] = work.rhs != nullptr ? work.rhs[i] : missing_value();
  const double sigma2 = results.residual_variance;
  if (work.residual_scale && !is_missing(sigma2) && sigma2 > 0.0) {
    for (std::int64_t k = 0; k < triangle + n; ++k) packed[k] /= sigma2;
  }

  std::vector<double> row(static_cast<std::size_t>(n + 1), 0.0);
  std::int32_t row_number = 0;
  std::int32_t subjects = 0, groups = 0;
  count_subject_group_statements(options, false, &subjects, &groups);

  begin_table(session, "MMEq", nullptr, -msg::kMmeTitle, 0);
  define_char_column(session, "Effect", work.text_buffers[kLabelText],
                     work.label_widths[kEffectNameWidth], msg::kEffectLabel);
  // Every piece with level texts gets a column, whether fixed or random effects use it.
  if (options.has_constructed_effects && work.piece_widths[0] != nullptr)
    define_constructed_effect_columns(session, options, work, work.piece_widths[0], nullptr);
  const DesignDescription* fixed = label_fixed_design(work);
  const std::int32_t* widths = work.class_arrays[kOverallValueWidths];
  if (fixed != nullptr && fixed->class_count > 0 && widths != nullptr) {
    std::vector<std::int8_t> printed(static_cast<std::size_t>(fixed->class_count), 1);
    define_class_value_columns(session, work, widths, printed.data(), work.text_buffers[kClassValueText],
                               work.class_raw_values);
  }
  define_group_subject_columns(session, work, groups > 0, subjects > 0);
  define_int_column(session, "Row", kTableColumnBestInt, &row_number, msg::kRowLabel);
  for (std::int64_t j = 0; j <= n; ++j) {
    char name[24];
    std::snprintf(name, sizeof name, "Col%lld", static_cast<long long>(j + 1));
    define_template_column(session, name, &row[static_cast<std::size_t>(j)], nullptr, msg::kColumnLabel,
                           static_cast<std::int32_t>(j + 1), "Col");
  }
  bind_report_template(session, "MMEq");

  if (groups > 0) write_text_cell(work.text_buffers[kGroupLabelText], work.label_widths[kGroupLabelWidth], "", 0);
  if (subjects > 0)
    write_text_cell(work.text_buffers[kSubjectLabelText], work.label_widths[kSubjectLabelWidth], "", 0);
  const double zeta = options.zeta;
  walk_fixed_rows(options, work, [&](std::int32_t i, std::int32_t) {
    expand_row(packed, n, i, zeta, row);
    row_number = i + 1;
    add_report_row(session);
  });
  walk_random_rows(
      options, work, subjects, groups, [](const RandomStatement&) { return true; },
      [&](const RandomStatement&, std::int32_t i) {
        if (i >= n) return;
        expand_row(packed, n, i, zeta, row);
        row_number = i + 1;
        add_report_row(session);
      });
  finish_report_table(session);
  host_free(work.group_pool, packed, -1, 4);
  return 0;
}

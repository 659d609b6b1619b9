// The output driver of a BY group after a successful fit: writes the result tables in their
// fixed order, each under the condition that requests it, and the Ranks table itself. A
// writer that returns non-zero ends the step with status 1012.
#include <algorithm>
#include <cmath>

#include "inference/inference_work.h"
#include "output/effect_labels.h"
#include "host/host_ops.h"
#include "host/message_names.h"
#include "host/step_codes.h"
#include "qor/abi/matrix_extension.h"
#include "qor/abi/missing_value.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// The value of `options.ic` for which the fit statistics table is left out.
constexpr std::int32_t kIcNone = 1;

// Every writer called by write_results_tables passes through here, so a writer with nothing to
// show must return 0, as write_r_matrix_tables does when no R table is requested.
void require_writer(int result) {
  if (result != 0) end_step(kStatusAfterError);
}

}  // namespace

bool read_equations_sparsity(const GroupWork& work, EquationsSparsity* sparsity) {
  // The group's work holds the extension's object by an opaque pointer; its layout is the extension's.
  const auto* equations = work.mme_matrix;
  // `sparsity` is left unchanged in this case, so the caller must test the result before using the
  // counts.
  if (equations == nullptr) return false;
  *sparsity = EquationsSparsity{equations->order, equations->stored_elements, equations->packed_size};
  return true;
}

// Shows one to three rows. With p = 5 and q = 0 they are the rank of X and the rank of the
// equations; with p = 0 and q > 0 the first row takes the Z label instead of XZ, with the same
// first_rank_c value.
int write_ranks_table(GroupWork& work, const GroupResults& results) {
  MessageValueRow rows[3];
  std::size_t count = 0;
  if (work.p != 0) rows[count++] = {msg::kRankXLabel, results.rank_x};
  if (work.q != 0) rows[count++] = {work.p != 0 ? msg::kRankXZLabel : msg::kRankZLabel, work.first_rank_c};
  rows[count++] = {msg::kRankEquationsLabel, results.rank_c};
  write_message_value_table(work, "Ranks", msg::kRanksTitle, "Ranks", std::span(rows, count));
  return 0;
}

// The density is rounded up to a whole percent: order 3 has packed size 6, and 4 stored elements
// give 66.7, shown as 67. Because packed_size is a double, the division keeps its fraction; a size
// of 0 shows 0 instead of dividing by it.
int write_sparsity_table(GroupWork& work, const EquationsSparsity& sparsity) {
  const double density =
      sparsity.packed_size > 0 ? std::ceil(sparsity.stored_elements / sparsity.packed_size * 100) : 0;
  const MessageValueRow rows[] = {
      {msg::kEquationsOrderLabel, sparsity.order},
      {msg::kStoredElementsLabel, sparsity.stored_elements},
      {msg::kDensityPercentLabel, static_cast<std::int32_t>(density)},
  };
  write_message_value_table(work, "Sparsity", msg::kSparsityTitle, "MMEqSparsity", rows);
  return 0;
}

int write_results_tables(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status) {
  FitContext fit{options, work, results};
  const PerformanceRecord* performance = options.performance;
  const double start = performance != nullptr ? host_time_seconds() : 0;
  // Set ahead of all the table writers, so any of them that uses inference_work finds the bound in
  // place.
  if (options.ddfm == Ddfm::kNone && work.inference_work != nullptr) {
    set_ddf_bound(work.inference_work, special_missing_value('I'));
  }
  // A width of 0 marks the label widths as not yet computed; write_r_matrix_tables makes the same
  // test for itself.
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);

  // May be null, so each of its flags is tested after the pointer. The tables requested through
  // `options` itself do not depend on it.
  const PrintOptions* print = options.print_options;
  if (work.model_kind == ModelKind::kFixedOnly) {
    require_writer(write_overall_anova_table(options, work, results));
  }
  if (print != nullptr && print->any_r_table) {
    require_writer(write_r_matrix_tables(options, work, results));
  }
  if (work.param_count > 0) require_writer(write_cov_parms_table(fit));
  if (options.ic != kIcNone) {
    require_writer(write_fit_statistics_table(options, work, results));
  }
  // NOINFO or BLUP suppresses the Ranks table even when it was requested.
  if (options.ranks && !options.noinfo && !options.blup) {
    require_writer(write_ranks_table(work, results));
  }
  if (print != nullptr && print->mmeq) require_writer(write_mme_table(options, work, results, status));
  if (print != nullptr && print->model_solution) {
    require_writer(write_parameter_estimates_table(options, work, results));
  }
  if (print != nullptr && print->random_solution) {
    require_writer(write_random_solution_table(options, work, results));
  }
  if (options.test_statement_count > 0) {
    require_writer(write_type_tests_tables(options, work, results));
  }
  if (options.estimates != nullptr) {
    require_writer(write_estimates_table(options, work, results, status));
  }
  if (options.contrasts != nullptr) {
    require_writer(write_contrasts_table(options, work, results, status));
  }
  if (options.lsmeans != nullptr) require_writer(process_lsmeans(options, work, results, status));
  if (print != nullptr && print->sparsity) {
    EquationsSparsity sparsity{};
    // Equations that were not built skip this table without ending the step.
    if (read_equations_sparsity(work, &sparsity)) require_writer(write_sparsity_table(work, sparsity));
  }

  // Added to the running total, not assigned, and it covers everything since `start`, including
  // the label widths.
  if (performance != nullptr) work.phase_times.tables += host_time_seconds() - start;
  return 0;
}

// The G blocks of the BY group at the current covariance parameters: formed and inverted in
// their block objects with log|G| and rank(G) into the state, and the per-term summary the
// trial-point screen reads. Runs at every parameter point.
#include <vector>

#include "mme/g_block_state.h"

#include "mme/cov_block_objects.h"
#include "mme/equation_records.h"
#include "mme/mixed_model_equations.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

int form_invert_g_blocks(const FitContext& fit, int flag) {
  fit.results.fit_sums.logdet_g = 0.0;
  fit.work.rank_g = 0;
  const CovParameterLayout* layout = fit.work.cov_layout;
  if (layout == nullptr || layout->terms.empty()) return 0;
  // Under NOPROFILE with the residual variance scaling G-inverse, the blocks hold sigma^2 G^-1.
  const double scale = fit.work.noprofile && fit.work.residual_scale ? fit.results.residual_variance : 1.0;
  GBlockTotals totals;
  const CovBlockObjectsResult r = form_invert_g_block_objects(
      *layout, fit.work.covparm_work, fit.work.g_block_objects, fit.options.singres, flag == 1, scale, &totals);
  switch (r.code) {
    case GBlockCode::ok:
      fit.results.fit_sums.logdet_g = totals.log_det;
      fit.work.rank_g = static_cast<std::int32_t>(totals.rank);
      return 0;
    case GBlockCode::rejected:
      return kRejectedPoint;
    case GBlockCode::no_block:
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    case GBlockCode::matrix_failure:
      end_step_on_matrix_code(r.matrix_code);
  }
  return kRejectedPoint;
}

int random_term_layouts(const GroupWork& work, const CovarianceTermLayout** terms) {
  // One evaluation at a time runs on the step's thread; the summary is rebuilt per call.
  static thread_local std::vector<CovarianceTermLayout> summary;
  summary.clear();
  if (work.cov_layout != nullptr) {
    for (const CovTermLayout& t : work.cov_layout->terms) {
      summary.push_back({t.cov_type, t.block_order, t.group_count, t.effect_count, t.params_per_group, t.first_param});
    }
  }
  *terms = summary.data();
  return static_cast<int>(summary.size());
}

// Publishes the covariance-parameter layout and the G-block sums in the procedure state.
#include "mme/cov_layout_state.h"

#include <limits>

void store_cov_parameter_counts(ProcState* state, const CovParameterLayout& layout) {
  state->work.param_count = layout.total;
  state->work.random_param_count = layout.random_count;
  state->work.repeated_param_count = layout.repeated_count;
  state->work.residual_param_index = layout.residual_index;
  state->work.optimized_param_count = layout.derivative_count;
}

bool store_g_block_totals(ProcState* state, const GBlockTotals& totals) {
  if (totals.rank > std::numeric_limits<std::int32_t>::max()) return false;
  state->results.fit_sums.logdet_g = totals.log_det;
  state->work.rank_g = static_cast<std::int32_t>(totals.rank);
  return true;
}

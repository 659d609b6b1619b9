// Publishes the covariance-parameter layout and the G-block sums in the group's work and results.
#include "mme/cov_layout_state.h"
#include "state/group_work.h"
#include "state/group_results.h"

#include <limits>

void store_cov_parameter_counts(GroupWork& work, const CovParameterLayout& layout) {
  work.param_count = layout.total;
  work.random_param_count = layout.random_count;
  work.repeated_param_count = layout.repeated_count;
  work.residual_param_index = layout.residual_index;
  work.optimized_param_count = layout.derivative_count;
}

bool store_g_block_totals(GroupWork& work, GroupResults& results, const GBlockTotals& totals) {
  // The rank is a sum over subjects, so it can pass 32 bits even when each block is small. Testing
  // it before either assignment keeps log|G| and the rank from belonging to different parameter
  // points.
  if (totals.rank > std::numeric_limits<std::int32_t>::max()) return false;
  results.fit_sums.logdet_g = totals.log_det;
  work.rank_g = static_cast<std::int32_t>(totals.rank);
  return true;
}

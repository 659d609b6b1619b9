// Reads the bound options of the procedure state, sets the bounds and reports crossed
// LOWERB=/UPPERB= values. Runs once per BY group before the starting values.
#include "estimate/step_parameter_bounds.h"

#include "estimate/residual_profiling.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/message_names.h"
#include "mme/relative_factor.h"

BoundsCode apply_parameter_bounds(ProcState* state, const CovParameterLayout& layout,
                                  std::span<double> lower, std::span<double> upper) {
  BoundSettings settings;
  settings.singres = state->options.singres;
  settings.nobound = state->options.nobound != 0;
  settings.response_variance = response_variance_scale(state);
  settings.relative_factor = relative_factor_kept(state->work);
  if (state->options.lowerb_values != nullptr && state->options.lowerb_count > 0)
    settings.lowerb = {state->options.lowerb_values, static_cast<std::size_t>(state->options.lowerb_count)};
  if (state->options.upperb_values != nullptr && state->options.upperb_count > 0)
    settings.upperb = {state->options.upperb_values, static_cast<std::size_t>(state->options.upperb_count)};
  const BoundsResult result = set_parameter_bounds(layout, settings, lower, upper);
  if (result.code == BoundsCode::crossed) {
    end_step_on_message(msg::kCrossedBounds);
  }
  return result.code;
}

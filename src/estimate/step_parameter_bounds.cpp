// Reads the bound options of the procedure state, sets the bounds and reports crossed
// LOWERB=/UPPERB= values. Runs once per BY group before the starting values.
#include "estimate/step_parameter_bounds.h"

#include "estimate/residual_profiling.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/message_names.h"

BoundsCode apply_parameter_bounds(const StepOptions& options, const GroupResults& results, bool relative_factor,
                                  const CovParameterLayout& layout, std::span<double> lower, std::span<double> upper) {
  BoundSettings settings;
  settings.singres = options.singres;
  settings.nobound = options.nobound != 0;
  settings.response_variance = response_variance_scale(options, results);
  settings.relative_factor = relative_factor;
  if (options.lowerb_values != nullptr && options.lowerb_count > 0)
    settings.lowerb = {options.lowerb_values, static_cast<std::size_t>(options.lowerb_count)};
  if (options.upperb_values != nullptr && options.upperb_count > 0)
    settings.upperb = {options.upperb_values, static_cast<std::size_t>(options.upperb_count)};
  const BoundsResult result = set_parameter_bounds(layout, settings, lower, upper);
  if (result.code == BoundsCode::crossed) {
    end_step_on_message(msg::kCrossedBounds);
  }
  return result.code;
}

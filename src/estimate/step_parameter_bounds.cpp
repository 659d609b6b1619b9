// Reads the bound options of the step, sets the bounds and reports crossed
// LOWERB=/UPPERB= values. Runs once per BY group before the starting values.
#include "estimate/step_parameter_bounds.h"

#include <vector>

#include "estimate/residual_profiling.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/message_names.h"

BoundsCode apply_parameter_bounds(const StepOptions& options, const GroupResults& results, bool relative_factor,
                                  const CovParameterLayout& layout, std::span<const double> units,
                                  std::span<double> lower, std::span<double> upper,
                                  std::span<std::int32_t> link_partners, std::span<double> link_weights) {
  BoundSettings settings;
  settings.link_partners = link_partners;
  settings.link_weights = link_weights;
  settings.singres = options.singres;
  settings.nobound = options.nobound != 0;
  settings.response_variance = response_variance_scale(options, results);
  settings.relative_factor = relative_factor;
  settings.units = units;
  // The lists are brought into range for this group's layout and response scale, so each group
  // ranges its own copy: the statement's values reach every BY group as they were given.
  const auto group_copy = [](const double* values, std::int32_t count) {
    return values != nullptr && count > 0 ? std::vector<double>(values, values + count) : std::vector<double>{};
  };
  std::vector<double> lowerb = group_copy(options.lowerb_values, options.lowerb_count);
  std::vector<double> upperb = group_copy(options.upperb_values, options.upperb_count);
  if (!lowerb.empty()) settings.lowerb = lowerb;
  if (!upperb.empty()) settings.upperb = upperb;
  const BoundsResult result = set_parameter_bounds(layout, settings, lower, upper);
  if (result.code == BoundsCode::crossed) {
    end_step_on_message(msg::kCrossedBounds);
  }
  return result.code;
}

// The bounds of a BY group's covariance parameters from the step's options
// (SINGRES, NOBOUND, LOWERB=, UPPERB=); crossed bounds are reported and end the step.
#pragma once

#include <span>

#include "state/group_results.h"
#include "state/step_options.h"
#include "estimate/parameter_bounds.h"

// Writes layout.total bounds into lower and upper from the step's bound options, in the units
// of the group's response (`relative_factor`: UN and CHOL terms are held as relative factors).
// A lower bound above its upper bound is reported and ends the step (kStatusAfterError);
// returns the code either way. `units`: each parameter's unit (parameter_units.h), in which
// the RANDOM floors hold. `link_partners` and `link_weights`, when not empty, receive each
// parameter's link (BoundSettings).
BoundsCode apply_parameter_bounds(const StepOptions& options, const GroupResults& results, bool relative_factor,
                                  const CovParameterLayout& layout, std::span<const double> units,
                                  std::span<double> lower, std::span<double> upper,
                                  std::span<std::int32_t> link_partners = {}, std::span<double> link_weights = {});

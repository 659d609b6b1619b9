// The bounds of a BY group's covariance parameters from the procedure state's options
// (SINGRES, NOBOUND, LOWERB=, UPPERB=); crossed bounds are reported and end the step.
#pragma once

#include <span>

#include "state/proc_state.h"
#include "estimate/parameter_bounds.h"

// Writes layout.total bounds into lower and upper. A lower bound above its upper bound is
// reported and ends the step (kStatusAfterError); returns the code either way.
BoundsCode apply_parameter_bounds(ProcState* state, const CovParameterLayout& layout,
                                  std::span<double> lower, std::span<double> upper);

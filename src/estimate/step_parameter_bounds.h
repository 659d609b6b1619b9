// The bounds of a BY group's covariance parameters from the procedure state's options
// (SINGRES, NOBOUND, LOWERB=, UPPERB=); crossed bounds end the step with message 100.
#pragma once

#include <span>

#include "state/proc_state.h"
#include "estimate/parameter_bounds.h"

// Writes layout.total bounds into lower and upper. A lower bound above its upper bound issues
// message 100 of catalog 856 and sets step status 1012; returns the code either way.
BoundsCode apply_parameter_bounds(ProcState* state, const CovParameterLayout& layout,
                                  std::span<double> lower, std::span<double> upper);

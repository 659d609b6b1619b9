// The optimizer's parameter record of a procedure step: what the iterating code of the fit
// stores for each reported iteration. The fit fills it; the IterHistory, ParmSearch and
// OptInfo tables bind to or read these fields, so the arrays stay in place while a table is open.
#pragma once

#include <cstdint>

struct ParameterBlock {
  double objective;          // current -2 restricted log likelihood
  double change;             // previous objective minus the current one; missing at the first row
  std::int32_t iteration;    // iteration number (library count plus the restart offset)
  std::int32_t evaluations;  // objective evaluations since the last reported row
  std::int32_t free_count;   // number of free parameters
  double* values;            // free-parameter values
  double* lower_bounds;      // per free parameter; -DBL_MAX when absent
  double* upper_bounds;      // per free parameter; DBL_MAX when absent
  const double* library_gradient;  // the library's gradient, null when it supplies none
  double* gradient;          // copy of the gradient, refreshed before each row
};

// The fit of one BY group: the BLUP road (the equations solved for the PARMS values, the
// solution written to the BLUP= data set) and the estimation road (preparation, the fixed-
// effects-only finish, or bounds, starting values and REML or EM-REML, then the finish).
#pragma once

#include <cstdint>

#include "state/group_outcomes.h"
#include "state/proc_state.h"

// Codes of the fit's roads besides the codes of the steps they call; fit_model turns them
// into a FitOutcome.
inline constexpr int kFitDone = 0;
inline constexpr int kFitSkipGroup = 1;
inline constexpr int kFitResidualMissing = -32;

// Fits the state's BY group: kDone, kSkipGroup (road code 1), or kNotReportable for any other
// road code (2 no free parameter, 4 optimizer failure, -32 residual variance missing, ...).
FitOutcome fit_model(ProcState* state);

// The BLUP road alone: 0, or the result of the solve or of the BLUP= writer.
int run_blup_road(ProcState* state);

// The bounds of the group's covariance parameters into the parameter block (one pair per
// parameter, compacted to the free ones by the starting values).
void set_parameter_bounds(ProcState* state);

// The BLUP solver's iteration report (the matrix extension's iterative solve calls it through
// the context): keeps the iteration and criterion and writes an IterHistory row every ITPRINT
// iterations, and for the last one when `last` is set.
void record_solver_iteration(ProcState* state, std::int32_t iteration, double criterion, int last);

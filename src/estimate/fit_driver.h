// The fit of one BY group: the BLUP road (the equations solved for the PARMS values, the
// solution written to the BLUP= data set) and the estimation road (preparation, with the
// LS-means rows built from X'X, then the fixed-effects-only finish, or bounds, starting values
// and REML or EM-REML, then the finish).
#pragma once

#include <cstdint>

#include "estimate/bridge.h"
#include "state/group_outcomes.h"

struct FitContext;
struct ProcState;
struct StepStatus;

// Codes of the fit's roads besides the codes of the steps they call; fit_model turns them
// into a FitOutcome.
inline constexpr int kFitDone = 0;
inline constexpr int kFitSkipGroup = 1;
inline constexpr int kFitOptimizerFailed = 4;    // the run did not converge
inline constexpr int kFitResidualMissing = kEvaluationResidualCollapsed;  // the residual variance
                                                                         // collapsed, or the objective grew too large

// Fits the state's BY group: kDone, kSkipGroup (road code 1), or kNotReportable for any other
// road code (kBridgeNoFreeParameter, kFitOptimizerFailed, kFitResidualMissing, ...).
FitOutcome fit_model(ProcState* state);

// The preparation of the estimation road, before any covariance parameter is estimated:
// X'X summed and factored; from it the LS-means rows of every LSMEANS effect (with the ANOM
// weights of DIFF=ANOM), which the estimability checks and the LSMeans, Diffs and Slices
// tables read; then the rank of X, the estimability checks, the
// first solve of the mixed-model equations and the effects' DF. 0, or 1 when X'X is singular
// (the fit of the group ends); other failures end the step.
int prepare_equations_and_hypotheses(const FitContext& fit, StepStatus& status);

// The BLUP road alone: 0, or the result of the solve or of the BLUP= writer.
int run_blup_road(const FitContext& fit, StepStatus& status);

// The bounds of the group's covariance parameters into the parameter block (one pair per
// parameter, compacted to the free ones by the starting values).
void set_parameter_bounds(const FitContext& fit);

// The BLUP solver's iteration report (the matrix extension's iterative solve calls it through
// the context): keeps the iteration and criterion and writes an IterHistory row every ITPRINT
// iterations, and for the last one when `last` is set.
void record_solver_iteration(const FitContext& fit, std::int32_t iteration, double criterion, int last);

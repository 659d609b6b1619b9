// The first step of the fit of a BY group: X'X and the rank of X, the estimability basis, the
// first assembly and solve of the mixed-model equations (inverse diagonal, rank, log|C|), and
// the denominator degrees of freedom of the residual bound and of every fixed effect.
#pragma once

#include "state/proc_state.h"

// 0 on success or when there is nothing to do (no equations, or the BLUP road); 1 when X'X is
// singular (the fit of the group ends). Every other failure ends the step.
int prepare_equations_and_hypotheses(ProcState* state);

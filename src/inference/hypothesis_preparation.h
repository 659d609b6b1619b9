// The preparation of the equations and hypotheses of one BY group, before any covariance
// parameter is estimated, in two parts around the LS-means rows (which the fit driver builds
// between them from the factored X'X): first X'X summed and factored; then the rank of X,
// the estimability basis and checks, the first assembly and solve of the mixed-model
// equations (inverse diagonal, rank, log|C|), and the denominator DF of the residual bound
// and of every fixed effect.
#pragma once

struct FitContext;
struct StepStatus;

// What the first part leaves for the LS-means rows and for the second part.
struct CrossproductStage {
  bool active = false;           // the group has equations and is not on the BLUP road
  bool factored = false;         // X'X is summed and factored in work.xx_matrix (p > 0)
  bool singular = false;         // X'X is singular, reported: the fit of the group ends
  bool equations_built = false;  // C was assembled in the same read of the records as X'X
  bool weighted_anom = false;    // X'X holds the weights for DIFF=ANOM; redone unweighted after
};

// First part: the statements' work records, X'X summed (with C in the same read when it can
// be) and factored, and the member levels of MULTIMEMBER and COLLECTION columns mapped.
// Failures other than a singular X'X end the step.
CrossproductStage factor_fixed_crossproducts(const FitContext& fit);

// Second part, after the LS-means rows: X'X unweighted again after ANOM weights, the rank of
// X and the aliased columns, the containment memo, the estimability basis and checks, X'X
// released; the first equations assembled and solved; the effects' DF. 0, or 1 when the
// unweighted X'X is singular. Nothing to do unless the stage is active.
int finish_equations_and_hypotheses(const FitContext& fit, StepStatus& status, const CrossproductStage& stage);

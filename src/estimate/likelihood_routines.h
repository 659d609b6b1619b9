// The routines one evaluation of the restricted likelihood is composed of, as the objective
// callbacks call them: form and invert G, update or rebuild and solve the mixed-model
// equations, the diagonal of C-inverse, the objective and its derivatives. They are reached
// through a table so that tests can evaluate test objectives through the same callbacks.
#pragma once

#include <cstdint>

#include "estimate/equation_solve.h"
#include "mme/g_block_state.h"
#include "mme/mixed_model_equations.h"
#include "state/fit_context.h"

struct LikelihoodRoutines {
  // Forms and inverts the G blocks; flag 1 ends the step on a rank-deficient block. 0 on success.
  int (*form_invert_g_blocks)(const FitContext& fit, int flag);
  // Assembles the equations again (kind 4: subject by subject with the REPEATED structure).
  int (*build_mixed_model_equations)(const FitContext& fit, int kind);
  // Rewrites the G-inverse part of the assembled equations in place.
  int (*update_equations_g_inverse)(const FitContext& fit);
  // Solves the equations: solution, ranks, log-determinants, y'Py.
  int (*solve_equations)(const FitContext& fit);
  // Writes the diagonal of C-inverse into the results' diagonal array: 0, 100 when the
  // matrix method is missing, or the matrix extension's own non-zero code.
  int (*write_inverse_diagonal)(const FitContext& fit);
  // -2 restricted log likelihood into fit_sums.minus2_loglik.
  void (*compute_objective)(const FitContext& fit);
  // Gradient into DerivativeBuffers::gradient: 0, or kEvaluationGradientFailed (the callback
  // code, estimate/bridge.h) on a zero or negative free variance.
  int (*compute_gradient)(const FitContext& fit);
  // Average information into DerivativeBuffers::ai_matrix: 0, or kEvaluationHessianFailed.
  int (*compute_average_information)(const FitContext& fit);
  // The RANDOM terms of the current BY group; returns their count and sets *terms.
  int (*random_term_layouts)(const GroupWork& work, const CovarianceTermLayout** terms);
};

// The table in use, and its replacement (null restores the default one).
const LikelihoodRoutines& likelihood_routines();
void set_likelihood_routines(const LikelihoodRoutines* routines);

// The routines of the default table that estimate/ defines here (the others: mme/,
// estimate/equation_solve.h and estimate/reml_objective.h).
int compute_gradient(const FitContext& fit);
int compute_average_information(const FitContext& fit);

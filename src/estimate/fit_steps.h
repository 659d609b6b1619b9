// Steps of the estimation road that the fit driver calls: starting values, the EM-REML
// iterations, and the gradient parts of dense G terms and of the REPEATED structure.
#pragma once

#include <cstdint>

struct FitContext;
struct GroupWork;
struct GroupResults;

// Starting values of the covariance parameters (the PARMS grid when PARMS values are
// given, else the preliminary EM steps). 0, or the result the fit driver returns.
int compute_starting_values(const FitContext& fit);

// EM-REML iterations: mode 0 is the fit of METHOD=EMREML, mode 1 the preliminary steps
// of the starting values. 0 when they converged.
int run_em_iterations(const FitContext& fit, std::int32_t iteration_limit, std::int32_t mode);

// Dense G term (CS, UC, AR(1), CSH, UCH, UN, CHOL) `term_index` of the group's layout: the
// packed matrices A of the term's gradient (off-diagonal elements doubled), one per group: group g's t (t + 1) / 2 values at
// a + g t (t + 1) / 2, so `a` holds group_count of them; under NOPROFILE also the two traces,
// summed over the groups. add_dense_term_gradient (estimate/dense_term_gradient.h) turns
// them into the gradient entries of every group.
int sum_g_block_gradient_terms(const GroupWork& work, const GroupResults& results, std::int32_t term_index,
                               double* a, double* trace_t, double* quad_q);

// The REPEATED part of the gradient: one entry per free R-side parameter, stored from
// gradient position *next on (advanced past them).
int add_repeated_gradient(const FitContext& fit, std::int32_t* next);

// What the starting values take from the preliminary variance components: the values of one
// group of a RANDOM term by its structure, and those of a REPEATED structure from the residuals
// of the fixed-effects fit (compute_starting_values in fit_steps.h uses them).
#pragma once

#include "mme/cov_parameter_layout.h"

// The params_per_group starting values of one group of `term` into `out`, from the
// preliminary variances of the group's effects (`prelim`, one per effect, in effect order).
void seed_term_group(const CovTermLayout& term, const double* prelim, double* out);

struct FitContext;

// Without RANDOM terms, the parameters of an AR(1) or unbanded UN REPEATED structure, at their
// places in `values`, from the residuals of the state's solution (the fixed-effects fit) over
// the usable records: AR(1) the correlation of residuals at adjacent levels within a subject
// relative to their mean square (within +-0.95), UN the factor of their covariances by pair of
// levels when those form a positive definite matrix. A group whose residuals give no such
// value, and any other structure, keep theirs.
void seed_repeated_from_residuals(const FitContext& fit, const CovParameterLayout& layout, double* values);

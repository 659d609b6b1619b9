// What the starting values take from the preliminary variance components: the values of one
// group of a RANDOM term by its structure (compute_starting_values in fit_steps.h uses it).
#pragma once

#include "mme/cov_parameter_layout.h"

// The params_per_group starting values of one group of `term` into `out`, from the
// preliminary variances of the group's effects (`prelim`, one per effect, in effect order).
void seed_term_group(const CovTermLayout& term, const double* prelim, double* out);

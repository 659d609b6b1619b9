// Copies the covariance-parameter layout of a BY group into the counts of the group's work
// (parameters, RANDOM and REPEATED parameters, the residual position, the derivative count),
// and the G-block sums of a parameter point into the group's log|G| and rank(G). Set-up and
// fit use it.
#pragma once

#include "mme/cov_parameter_layout.h"
#include "mme/g_blocks.h"

struct GroupWork;
struct GroupResults;

void store_cov_parameter_counts(GroupWork& work, const CovParameterLayout& layout);

// log|G| and rank(G) of an accepted point; false (state untouched) when the rank does not fit
// the state's 32-bit field.
bool store_g_block_totals(GroupWork& work, GroupResults& results, const GBlockTotals& totals);

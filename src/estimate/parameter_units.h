// The units of the RANDOM covariance parameters: the factor that makes each a pure number, from
// the sizes of its term's columns (the data pass's random_column_scales). Tolerances and floors
// on these parameters are taken relative to them, so that a fit does not depend on the units
// of a covariate in a RANDOM effect or of the weights.
#pragma once

#include <span>
#include <vector>

#include "mme/cov_parameter_layout.h"

struct StepOptions;
struct GroupWork;
struct GroupResults;

// units[i] for every parameter of the layout (layout.total entries), in the optimizer's scale:
// a variance times the weighted mean square u of its columns (the column's own in CSH and UCH,
// the block's mean otherwise), an element of a Cholesky factor's row times sqrt(u) of that row;
// under NOPROFILE, where the RANDOM parameters are not ratios to the residual variance, also
// divided by the response's variance (its square root for factor elements). Correlations,
// REPEATED parameters and the residual variance: 1. Without column sizes, 1 throughout.
void covariance_parameter_units(const StepOptions& options, const GroupWork& work, const GroupResults& results,
                                std::span<double> units);

// The units of the preliminary variance components, term by term, group by group and effect
// by effect (the mean square of each effect's columns), then 1 for the residual variance:
// z + 1 values, z the number of components.
std::vector<double> preliminary_variance_units(const GroupWork& work);

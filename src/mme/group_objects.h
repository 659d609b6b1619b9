// The matrix side of a BY group's set-up: the group's matrix context, the G and R block
// objects of the covariance layout, the objects and vectors of the mixed-model equations,
// the per-parameter vectors with the hold flags, and the record buffers.
#pragma once

#include <cstdint>

#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"

struct GroupResults;
struct GroupWork;
struct StepOptions;

// Releases the previous group's matrix context (with every object and block in it) and makes
// a new one holding SINGULAR and SINGCHOL. Ends the step on failure.
void replace_matrix_context(const StepOptions& options, GroupWork& work, GroupResults& results);

// Releases the group's matrix context, when there is one (the end of the step).
void release_matrix_context(GroupWork& work, GroupResults& results);

// One G block per (RANDOM term, group) in layout order, null for a term that has no block,
// and one dense R block per REPEATED group. Ends the step on failure.
void create_cov_block_objects(GroupWork& work, const CovParameterLayout& layout);

// The parameter vectors (covparm_work, the point of the fit, and covparm_values), the
// ParameterBlock arrays and the hold flags from PARMS HOLD= or HOLDALL; returns the number of
// held parameters.
std::int32_t allocate_parameter_vectors(const StepOptions& options, GroupWork& work, GroupResults& results, const CovParameterLayout& layout);

// C (order p + q, its first p columns fixed), X'X, Z'Z, the right-hand side, the solution,
// the inverse diagonal and the RowWorkspace arrays, after the size check of the derivative
// matrices. Ends the step on failure.
void create_equation_objects(const StepOptions& options, GroupWork& work, GroupResults& results);

// mx_alloc of the group's matrix context, zero-filled; ends the step with 1016 when refused.
void* matrix_alloc(GroupWork& work, std::int64_t bytes);



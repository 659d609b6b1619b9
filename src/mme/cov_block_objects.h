// G and R blocks held in the matrix extension's block objects: the values are formed in place,
// the structure is finished, and the G blocks are inverted (UN and CHOL through their factor,
// the others by the extension). Used by the equations, the objective and the R tables.
#pragma once

#include <cstdint>

#include "mme/g_blocks.h"
#include "mme/r_blocks.h"
#include "qor/abi/matrix_extension.h"

struct CovBlockObjectsResult {
  GBlockCode code = GBlockCode::ok;
  std::int32_t matrix_code = 0;  // the extension's non-zero result (100: missing object or method)
};

// Forms and inverts the G block objects, one per (term, group) in layout order, each created
// with the storage and order of its term. Rank and log-determinant stay in each object and
// their sums over subjects go to `totals`. A point whose block is indefinite (or below full
// rank when `require_full_rank`) gives code rejected; a failed extension call gives code
// matrix_failure with the extension's code, which the caller reports (end_step_on_matrix_code).
CovBlockObjectsResult form_invert_g_block_objects(const CovParameterLayout& layout,
                                                  const double* params,
                                                  qor::abi::MatrixObject* const* blocks,
                                                  double tol, bool require_full_rank,
                                                  double inverse_scale, GBlockTotals* totals);

// Forms the G block objects without inverting them (predictions of the OUTPUT data set).
CovBlockObjectsResult form_g_block_objects(const CovParameterLayout& layout, const double* params,
                                           qor::abi::MatrixObject* const* blocks);

// Forms the REPEATED structure's dense R block objects, one per group, in `scale`.
CovBlockObjectsResult form_r_block_objects(const CovParameterLayout& layout, const double* params,
                                           qor::abi::MatrixObject* const* blocks,
                                           RBlockScale scale, double residual_variance);

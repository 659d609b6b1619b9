// The walk over the G block objects of the RANDOM terms with their columns: every subject of
// a term shares its group's block (the objects are kept by (term, group), walk_term_groups),
// at its own columns. The assembly of G-inverse into the equations and the solve over the
// data add the blocks through it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "qor/abi/matrix_extension.h"
#include "state/group_work.h"

// Calls visit(block object, term, first column) for every subject and group of every term
// (term by term, subject by subject, group by group), the first column of the block counted
// from `first` (0 among the random columns, p in the equations). A missing block object ends
// the step (matrix code kMatrixMissing) and the walk.
template <typename Visit>
void walk_g_block_columns(const GroupWork& work, std::int64_t first, Visit&& visit) {
  assert(work.cov_layout != nullptr);
  std::size_t first_block = 0;
  for (const CovTermLayout& term : work.cov_layout->terms) {
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        qor::abi::MatrixObject* b =
            work.g_block_objects != nullptr ? work.g_block_objects[first_block + static_cast<std::size_t>(g)] : nullptr;
        if (b == nullptr || b->values == nullptr) {
          end_step_on_matrix_code(qor::abi::kMatrixMissing);
        }
        visit(*b, term, random_column(term, first, s, g, 0));
      }
    }
    first_block += static_cast<std::size_t>(term.group_count);
  }
}

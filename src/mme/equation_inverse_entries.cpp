// Selected inverse of the mixed-model equations held per evaluation, with a lookup of one
// element by row and column: through a table of every element's place for a small C, else
// through C's row starts (upper triangle by rows, diagonal first, then ascending columns); and
// the unit-vector solve used where C stores no entry.
#include "mme/equation_inverse_entries.h"

#include <algorithm>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/relative_factor.h"
#include "qor/abi/matrix_extension.h"

// One call of compute fills values_ with the selected inverse in the order of C's stored entries,
// and find then turns a row and column into a place in that array. The object keeps a pointer to C
// rather than a copy of its pattern, so C must outlive the lookups and stay unchanged until the
// next compute. c_ is set only once the inversion has succeeded, so after a failure find returns
// null for every element.
std::int32_t EquationInverseEntries::compute(qor::abi::MatrixObject* c) {
  c_ = nullptr;
  if (c == nullptr || c->methods == nullptr || c->methods->mx_selected_inverse == nullptr) {
    return qor::abi::kMatrixMissing;
  }
  values_.assign(static_cast<std::size_t>(std::max(c->stored_elements, 0)), 0.0);
  const std::int32_t rc = equations_selected_inverse(c, values_.data());
  if (rc != 0) return rc;
  c_ = c;
  places_.clear();
  const std::int32_t order = c->order;
  if (order > 0 && order <= kIndexedOrder && c->stored_elements <= 2147483647) {
    // With order 3 and entry (0, 2) stored at place 1, cells 2 and 6 of the table both become 1;
    // cells never written stay -1.
    places_.assign(static_cast<std::size_t>(order) * order, -1);
    for (std::int32_t row = 0; row < order; ++row) {
      for (std::int32_t at = c->row_starts[row]; at < c->row_starts[row + 1]; ++at) {
        const auto col = static_cast<std::int32_t>(c->column_indexes[at]);
        if (col < 0 || col >= order) continue;
        places_[static_cast<std::size_t>(row) * order + col] = at;
        places_[static_cast<std::size_t>(col) * order + row] = at;
      }
    }
  }
  return 0;
}

std::int32_t EquationInverseEntries::compute_or_end_step(qor::abi::MatrixObject* c) {
  const std::int32_t rc = compute(c);
  if (rc != 0) end_step_on_matrix_code(rc);
  return rc;
}

const double* EquationInverseEntries::find(std::int32_t i, std::int32_t j) const {
  if (c_ == nullptr) return nullptr;
  const std::int32_t row = std::min(i, j);
  const std::int32_t col = std::max(i, j);
  // As row <= col, these two tests bound both indexes.
  if (row < 0 || col >= c_->order) return nullptr;
  if (!places_.empty()) {
    const std::int32_t at = places_[static_cast<std::size_t>(row) * c_->order + col];
    return at < 0 ? nullptr : &values_[static_cast<std::size_t>(at)];
  }
  const std::int32_t begin = c_->row_starts[row];
  const std::int32_t end = c_->row_starts[row + 1];
  if (begin >= end) return nullptr;
  // The diagonal leads its row, so it is answered without the search, which covers only the
  // ascending columns after it.
  if (static_cast<std::int32_t>(c_->column_indexes[begin]) == col) return &values_[begin];
  const std::uint32_t* first = c_->column_indexes + begin + 1;
  const std::uint32_t* last = c_->column_indexes + end;
  const std::uint32_t* at = std::lower_bound(first, last, static_cast<std::uint32_t>(col));
  if (at == last || *at != static_cast<std::uint32_t>(col)) return nullptr;
  // The offset within column_indexes is also the value's place, since values_ follows the same
  // layout.
  return &values_[static_cast<std::size_t>(at - c_->column_indexes)];
}

// Solves C x = e_j; j must lie in [0, order), which is not checked here. Both vectors are resized
// and zeroed on every call, so callers can reuse them.
std::int32_t solve_inverse_column(qor::abi::MatrixObject* c, std::int32_t j, std::vector<double>& e,
                                  std::vector<double>& x) {
  if (c == nullptr || c->methods == nullptr || c->methods->mx_solve == nullptr) {
    return qor::abi::kMatrixMissing;
  }
  const std::size_t n = static_cast<std::size_t>(c->order);
  e.assign(n, 0.0);
  x.assign(n, 0.0);
  e[static_cast<std::size_t>(j)] = 1.0;
  return solve_equations_system(c, e.data(), x.data(), 1);
}

// The relative-factor form of the equations (see relative_factor.h). One form exists at a time:
// that of the BY group being fitted, tied to its matrix object C.
#include "mme/relative_factor.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/step_codes.h"
#include "mme/cov_block_inverse.h"
#include "mme/cov_parameter_layout.h"
#include "numeric/packed_index.h"
#include "qor/abi/matrix_extension.h"
#include "state/step_options.h"
#include "state/group_work.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {

// Holds the change of variables x = T w, where T has the factor L of G on each relative block and
// is the identity elsewhere. C is then overwritten by C' = T' K T plus 1 on the relative diagonal,
// K being the kept values, and every result from C' is carried back with T. The pattern of C is
// its upper triangle by rows, and all index tables here are tied to that pattern. inverse_current
// must be cleared whenever the values of C change.
class RelativeFactorForm : public RelativeFactorView {
 public:
  std::vector<std::int32_t> column_start_;  // per column: into column_rows_ (order + 1), relative columns only
  std::vector<std::int32_t> column_rows_;
  std::vector<std::int32_t> column_places_;
  std::vector<double> data_;                // kept part, C's value layout
  // Per relative column a: the rows m that T' C_data e_a reaches, and the places of
  // (f + k, m) for the k of a's block (rows x order), built at the first gradient.
  mutable std::vector<std::int64_t> reach_start;
  mutable std::vector<std::int32_t> reach_rows;
  mutable std::vector<std::int64_t> reach_place_start;
  // Has as many places per reached row as the block of the column has columns; -1 marks a position
  // that C does not store.
  mutable std::vector<std::int32_t> reach_places;
  mutable std::vector<double> reach_values;  // dense scratch over the columns, left at 0
  // Not owned. The form recognises its matrix by this address.
  AbiMatrix* c = nullptr;
  // A kept form stays invisible to form_of() until it is activated, so the equations are treated
  // as ordinary ones until then.
  bool active = false;
  bool base_has_g_inverse = false;  // the kept part holds the other terms' G-inverse
  std::int32_t size = 0;            // order of C
  std::vector<std::int32_t> first;  // per column: its block's first column, or -1
  std::vector<std::int32_t> block;  // per column: its block's order (0 outside)
  std::vector<std::int32_t> factor_index;      // per column: its block's factor in factors
  std::vector<std::vector<double>> factors;    // per (term, group): L packed by rows
  std::vector<std::size_t> factor_blocks;      // per factor: its G block object's index
  mutable std::vector<double> inverse;         // selected inverse of C'
  // One element more than there are stored entries; an entry outside all blocks has an empty
  // range.
  std::vector<std::int64_t> product_start;     // per stored entry: into product_places
  std::vector<std::int32_t> product_places;
  // True only while `inverse` belongs to the present values of C.
  mutable bool inverse_current = false;

  const std::vector<double>& kept() const { return data_; }

  // Place of (i, j) in C's value layout, or -1.
  std::int32_t place(std::int32_t i, std::int32_t j) const {
    // Only the upper triangle is stored, so (i, j) and (j, i) are turned into the same place.
    const std::int32_t row = std::min(i, j);
    const std::int32_t col = std::max(i, j);
    const std::int32_t begin = c->row_starts[row];
    const std::int32_t end = c->row_starts[row + 1];
    if (begin >= end) return -1;
    // The first entry of a row, where the diagonal stands, is tested by itself. The binary search
    // over the rest needs those column indexes in ascending order.
    if (static_cast<std::int32_t>(c->column_indexes[begin]) == col) return begin;
    const std::uint32_t* lo = c->column_indexes + begin + 1;
    const std::uint32_t* hi = c->column_indexes + end;
    const std::uint32_t* at = std::lower_bound(lo, hi, static_cast<std::uint32_t>(col));
    if (at == hi || *at != static_cast<std::uint32_t>(col)) return -1;
    return static_cast<std::int32_t>(at - c->column_indexes);
  }
  double value_at(const std::vector<double>& values, std::int32_t i, std::int32_t j) const {
    const std::int32_t at = place(i, j);
    return at < 0 ? 0.0 : values[static_cast<std::size_t>(at)];
  }
  // Here i and k count from the start of the block, and k must not exceed i, because only the
  // lower triangle is packed. Any subject's block of the same term and group leads to the same
  // factor.
  double l(std::int32_t column_first, std::int32_t i, std::int32_t k) const {
    return factors[static_cast<std::size_t>(factor_index[static_cast<std::size_t>(column_first)])]
                  [packed_lower_index(i, k)];
  }

  // The block of column x: its first column and order (x alone outside the blocks).
  void span(std::int32_t x, std::int32_t* lo, std::int32_t* n) const {
    const std::int32_t f = first[static_cast<std::size_t>(x)];
    *lo = f < 0 ? x : f;
    *n = f < 0 ? 1 : block[static_cast<std::size_t>(x)];
  }

  // For every stored entry (i, j) with i or j in a block: the places of (k, m) for k in the
  // block of i and m in that of j, row by row (-1 where C stores nothing). Fixed with the
  // pattern; the transforms read values through them.
  void index_products() {
    // Each entry gets as many places as the product of its two block orders: 9 for two blocks of
    // order 3, but 3 when one side is a column outside the blocks.
    product_start.assign(static_cast<std::size_t>(std::max(c->stored_elements, 0)) + 1, 0);
    product_places.clear();
    for (std::int32_t row = 0; row < size; ++row) {
      for (std::int32_t at = c->row_starts[row]; at < c->row_starts[row + 1]; ++at) {
        const auto col = static_cast<std::int32_t>(c->column_indexes[at]);
        if (first[static_cast<std::size_t>(row)] >= 0 || first[static_cast<std::size_t>(col)] >= 0) {
          std::int32_t i0, ni, j0, nj;
          span(row, &i0, &ni);
          span(col, &j0, &nj);
          for (std::int32_t k = i0; k < i0 + ni; ++k)
            for (std::int32_t m = j0; m < j0 + nj; ++m) product_places.push_back(place(k, m));
        }
        // Set for entries outside the blocks too, which closes their empty range. This works
        // because the entries are visited in the order of their places.
        product_start[static_cast<std::size_t>(at) + 1] = static_cast<std::int64_t>(product_places.size());
      }
    }
  }

  // Entry (i, j) at place `at` of A' v A, A = T (forward: sum of T(k, i) T(m, j) v(k, m), k >= i
  // and m >= j within their blocks) or A = T' (backward: T(i, k) T(j, m), k <= i, m <= j).
  double transformed(const std::vector<double>& v, std::int32_t at, std::int32_t i, std::int32_t j, bool forward) const {
    const std::int32_t fi = first[static_cast<std::size_t>(i)];
    const std::int32_t fj = first[static_cast<std::size_t>(j)];
    std::int32_t i0, ni, j0, nj;
    span(i, &i0, &ni);
    span(j, &j0, &nj);
    const std::int64_t items = product_start[static_cast<std::size_t>(at)];
    // T is lower triangular within a block, so only part of the block contributes. For a block on
    // columns 10 to 12 and i = 11, forward takes k = 11 and 12, backward takes k = 10 and 11.
    // Outside the blocks the range is the single column itself.
    const std::int32_t ka = fi < 0 ? i : forward ? i : i0, kb = fi < 0 ? i + 1 : forward ? i0 + ni : i + 1;
    const std::int32_t ma = fj < 0 ? j : forward ? j : j0, mb = fj < 0 ? j + 1 : forward ? j0 + nj : j + 1;
    double s = 0.0;
    for (std::int32_t k = ka; k < kb; ++k) {
      // Outside the blocks T is the identity, hence the factor 1.
      const double a = fi < 0 ? 1.0 : forward ? l(fi, k - fi, i - fi) : l(fi, i - fi, k - fi);
      if (a == 0.0) continue;
      // The places of an entry lie row by row over the whole blocks, so row k starts nj places
      // after row k - 1 even when the sum uses only part of it.
      const std::int64_t row = items + static_cast<std::int64_t>(k - i0) * nj;
      for (std::int32_t m = ma; m < mb; ++m) {
        const std::int32_t p = product_places[static_cast<std::size_t>(row + (m - j0))];
        // A position that C does not store counts as 0 in the sum.
        if (p < 0) continue;
        const double b = fj < 0 ? 1.0 : forward ? l(fj, m - fj, j - fj) : l(fj, j - fj, m - fj);
        s += a * b * v[static_cast<std::size_t>(p)];
      }
    }
    return s;
  }

  // T' v in place for `count` vectors of `size` values.
  void to_relative(double* v, std::int32_t count) const {
    // A block of order 2 becomes x0 = L00 x0 + L10 x1, then x1 = L11 x1. Element j needs only the
    // elements from j on, so going upwards reads each value before it is overwritten; values
    // outside the blocks stay as they are.
    for (std::int32_t r = 0; r < count; ++r) {
      double* x = v + static_cast<std::size_t>(r) * size;
      for (std::int32_t f = 0; f < size; ++f) {
        // Each block is handled once, from its first column.
        if (first[static_cast<std::size_t>(f)] != f) continue;
        const std::int32_t t = block[static_cast<std::size_t>(f)];
        for (std::int32_t j = 0; j < t; ++j) {
          double s = 0.0;
          for (std::int32_t k = j; k < t; ++k) s += l(f, k, j) * x[f + k];
          x[f + j] = s;
        }
      }
    }
  }
  // T v in place.
  void from_relative(double* v, std::int32_t count) const {
    for (std::int32_t r = 0; r < count; ++r) {
      double* x = v + static_cast<std::size_t>(r) * size;
      for (std::int32_t f = 0; f < size; ++f) {
        if (first[static_cast<std::size_t>(f)] != f) continue;
        const std::int32_t t = block[static_cast<std::size_t>(f)];
        // Element i needs the elements up to i, so the loop runs downwards: x1 = L10 x0 + L11 x1
        // must be formed before x0 is replaced by L00 x0.
        for (std::int32_t i = t - 1; i >= 0; --i) {
          double s = 0.0;
          for (std::int32_t k = 0; k <= i; ++k) s += l(f, i, k) * x[f + k];
          x[f + i] = s;
        }
      }
    }
  }

  // The stored entries of every relative column by column (the upper triangle holds the rows
  // above the diagonal in other rows).
  void index_columns() {
      RelativeFactorForm& f = *this;
    const std::int32_t n = f.size;
    std::vector<std::int32_t> counts(static_cast<std::size_t>(n) + 1, 0);
    const AbiMatrix& c = *f.c;
    auto note = [&](std::int32_t row, std::int32_t col, std::int32_t at, bool fill) {
      if (f.first[static_cast<std::size_t>(col)] < 0) return;
      if (!fill) {
        ++counts[static_cast<std::size_t>(col)];
        return;
      }
      // In the second pass the counts serve as cursors, which is why they are set back to 0 after
      // the column starts have been summed.
      const std::int32_t k = f.column_start_[static_cast<std::size_t>(col)] + counts[static_cast<std::size_t>(col)]++;
      f.column_rows_[static_cast<std::size_t>(k)] = row;
      f.column_places_[static_cast<std::size_t>(k)] = at;
    };
    for (int pass = 0; pass < 2; ++pass) {
      const bool fill = pass == 1;
      if (fill) {
        f.column_start_.assign(static_cast<std::size_t>(n) + 1, 0);
        for (std::int32_t j = 0; j < n; ++j) f.column_start_[static_cast<std::size_t>(j) + 1] = f.column_start_[static_cast<std::size_t>(j)] + counts[static_cast<std::size_t>(j)];
        f.column_rows_.assign(static_cast<std::size_t>(f.column_start_[static_cast<std::size_t>(n)]), 0);
        f.column_places_.assign(f.column_rows_.size(), 0);
        std::fill(counts.begin(), counts.end(), 0);
      }
      for (std::int32_t row = 0; row < n; ++row) {
        for (std::int32_t at = c.row_starts[row]; at < c.row_starts[row + 1]; ++at) {
          const auto col = static_cast<std::int32_t>(c.column_indexes[at]);
          note(row, col, at, fill);
          // The diagonal is noted once; a second note would count it twice in the sums over a
          // column.
          if (col != row) note(col, row, at, fill);
        }
      }
    }
  }

  // Must run while C holds untransformed values: what is copied here is the base of every later
  // transform. The index tables are rebuilt with it, since the pattern may have changed, and need
  // `first` and `block` already filled.
  void keep_values() {
      RelativeFactorForm& f = *this;
    f.data_.assign(f.c->values, f.c->values + std::max(f.c->stored_elements, 0));
    f.index_columns();
    f.index_products();
    // An empty reach_start tells column_terms() to build the reach again from the new pattern.
    f.reach_start.clear();
    f.inverse_current = false;
  }

  // Because T' mixes the rows of a block, one entry of column a in a block makes the columns of
  // that whole block reachable. An entry in the middle of a block of order 3 therefore gives 3
  // reached rows.
  void index_reach() const {
    const std::size_t n = static_cast<std::size_t>(size);
    reach_start.assign(n + 1, 0);
    reach_place_start.assign(n + 1, 0);
    reach_rows.clear();
    reach_places.clear();
    reach_values.assign(n, 0.0);
    std::vector<std::uint8_t> seen(n, 0);
    for (std::int32_t a = 0; a < size; ++a) {
      const auto at = static_cast<std::size_t>(a);
      const std::int32_t fa = first[at];
      if (fa >= 0) {
        const std::size_t begin = reach_rows.size();
        for (std::int32_t e = column_start_[at]; e < column_start_[at + 1]; ++e) {
          std::int32_t lo, count;
          span(column_rows_[static_cast<std::size_t>(e)], &lo, &count);
          for (std::int32_t m = lo; m < lo + count; ++m) {
            // Several entries can lie in the same block; the marks keep each row from being
            // listed, and later summed, more than once.
            if (seen[static_cast<std::size_t>(m)] != 0) continue;
            seen[static_cast<std::size_t>(m)] = 1;
            reach_rows.push_back(m);
          }
        }
        for (std::size_t r = begin; r < reach_rows.size(); ++r) {
          // Clears just the marks this column set, so the cost follows the reach and not the order
          // of C.
          seen[static_cast<std::size_t>(reach_rows[r])] = 0;
          for (std::int32_t k = 0; k < block[at]; ++k) reach_places.push_back(place(fa + k, reach_rows[r]));
        }
      }
      // Written for columns outside the blocks as well, so their ranges are empty and the starts
      // stay cumulative.
      reach_start[at + 1] = static_cast<std::int64_t>(reach_rows.size());
      reach_place_start[at + 1] = static_cast<std::int64_t>(reach_places.size());
    }
  }

  // The result belongs to C' and still has to be transformed by the caller where the original
  // scale is wanted. It is computed at most once per set of values.
  std::int32_t raw_inverse() const {
    if (inverse_current) return 0;
    if (c->methods == nullptr || c->methods->mx_selected_inverse == nullptr) return qor::abi::kMatrixMissing;
    inverse.assign(static_cast<std::size_t>(std::max(c->stored_elements, 0)), 0.0);
    const std::int32_t rc = c->methods->mx_selected_inverse(c, inverse.data());
    // After a failure the inverse stays marked as not current, so the next call tries again
    // instead of using unfinished values.
    inverse_current = rc == 0;
    return rc;
  }
};

// Owns the single form. Pointers obtained through form_of() or RelativeFactorView::of() end with
// it, when it is released or replaced.
std::unique_ptr<RelativeFactorForm> g_form;

// A null result means that the matrix holds ordinary equations; the functions below then use the
// matrix methods directly or do nothing.
RelativeFactorForm* form_of(const AbiMatrix* c) {
  return g_form != nullptr && g_form->active && c != nullptr && g_form->c == c ? g_form.get() : nullptr;
}

// The form reads and writes the row starts, column indexes and values itself, so it needs a sparse
// matrix with all three arrays present.
bool usable_matrix(const AbiMatrix* c) {
  return c != nullptr && c->methods != nullptr && c->kind == qor::abi::kMatrixSparse && c->values != nullptr &&
         c->row_starts != nullptr && c->column_indexes != nullptr && c->order > 0;
}


}  // namespace

bool is_relative_factor_term(const CovTermLayout& term) {
  return (term.kind == CovKind::un || term.kind == CovKind::chol) && term.storage == GBlockStorage::dense &&
         term.block_order > 0;
}

// One suitable term is enough. Terms that do not qualify get no block, and their columns are
// treated like the fixed ones, with T as the identity.
bool relative_factor_fits(const StepOptions& options, const GroupWork& work) {
  const CovParameterLayout* layout = work.cov_layout;
  if (layout == nullptr || options.method != FitMethod::kReml || work.noprofile ||
      options.repeated_statement != nullptr || options.blup || work.q <= 0) {
    return false;
  }
  return std::any_of(layout->terms.begin(), layout->terms.end(), is_relative_factor_term);
}

// When the form does not apply, both vectors come back empty, which differs from a full-length map
// without blocks. The columns of a block are taken as consecutive from its column 0.
RelativeBlockMap relative_block_map(const StepOptions& options, const GroupWork& work) {
  RelativeBlockMap map;
  if (!relative_factor_fits(options, work)) return map;
  const std::int32_t n = work.pq;
  map.first.assign(static_cast<std::size_t>(n), -1);
  map.order.assign(static_cast<std::size_t>(n), 0);
  for (const CovTermLayout& term : work.cov_layout->terms) {
    if (!is_relative_factor_term(term)) continue;
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        const auto f = static_cast<std::int32_t>(random_column(term, work.p, s, g, 0));
        // The bound on f + k keeps the writes within the order of the equations.
        for (std::int32_t k = 0; k < term.block_order && f + k < n; ++k) {
          map.first[static_cast<std::size_t>(f + k)] = f;
          map.order[static_cast<std::size_t>(f + k)] = term.block_order;
        }
      }
    }
  }
  return map;
}

// Call this while the matrix holds the values that are to serve as the base, before any transform.
// A former form and the terms' flags are cleared first, so an early return leaves ordinary
// equations. The new form stays inactive, and its factors hold zeros until transform_equations()
// loads them.
void keep_relative_data_part(const StepOptions& options, GroupWork& work) {
  release_relative_factor();
  if (work.cov_layout != nullptr) {
    for (CovTermLayout& term : work.cov_layout->terms) term.relative_factor = false;
  }
  AbiMatrix* c = work.mme_matrix;
  if (!relative_factor_fits(options, work) || !usable_matrix(c) || c->order != work.pq) return;
  auto f = std::make_unique<RelativeFactorForm>();
  f->c = c;
  f->size = c->order;
  RelativeBlockMap map = relative_block_map(options, work);
  f->first = std::move(map.first);
  f->block = std::move(map.order);
  f->factor_index.assign(static_cast<std::size_t>(f->size), -1);
  const CovParameterLayout& layout = *work.cov_layout;
  walk_term_groups(layout, [&](std::size_t, const CovTermLayout& term, std::int32_t g, std::size_t b) {
    if (!is_relative_factor_term(term)) return true;
    // One factor serves all subjects of a term and group, so each of their columns gets the same
    // index.
    const auto index = static_cast<std::int32_t>(f->factors.size());
    // Room for the packed lower triangle: order 3 needs 3 * 4 / 2 = 6 values.
    f->factors.emplace_back(static_cast<std::size_t>(term.block_order) * (term.block_order + 1) / 2, 0.0);
    f->factor_blocks.push_back(b);
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      const auto first = static_cast<std::int32_t>(random_column(term, work.p, s, g, 0));
      for (std::int32_t k = 0; k < term.block_order; ++k) f->factor_index[static_cast<std::size_t>(first + k)] = index;
    }
    return true;
  });
  // Comes after the block map, because the index tables are built from it.
  f->keep_values();
  g_form = std::move(f);
}

// Has an effect only when a form was kept for this same matrix. It sets the flags and leaves the
// values of C alone; transform_equations() must follow before the matrix is solved in the relative
// form.
void activate_relative_factor(GroupWork& work) {
  if (g_form == nullptr || g_form->c != work.mme_matrix || work.cov_layout == nullptr) return;
  g_form->active = true;
  for (CovTermLayout& term : work.cov_layout->terms) term.relative_factor = is_relative_factor_term(term);
}

bool relative_factor_active(const GroupWork& work) { return form_of(work.mme_matrix) != nullptr; }

bool holds_relative_form(const AbiMatrix* c) { return form_of(c) != nullptr; }

// True from the moment the form is kept, whereas relative_factor_active() also asks for its
// activation.
bool relative_factor_kept(const GroupWork& work) {
  return g_form != nullptr && work.mme_matrix != nullptr && g_form->c == work.mme_matrix;
}

// Takes the present values of C as the new base, so the caller must have rebuilt them in the
// original scale. Keeping comes before transforming; the other way round, transformed values would
// become the base and be transformed a second time.
void rebase_relative_factor(GroupWork& work) {
  RelativeFactorForm* f = form_of(work.mme_matrix);
  if (f == nullptr) return;
  // The block map was made for one order and is not rebuilt here, so a matrix of another order
  // cannot go on with it.
  if (!usable_matrix(f->c) || f->c->order != f->size) {
    end_step_on_matrix_code(qor::abi::kMatrixBadOrder);
  }
  f->keep_values();
  f->base_has_g_inverse = true;
  transform_equations(work);
}

void release_relative_factor() {
  g_form.reset();
}

// Starts from the kept values and not from those in C, so it can be repeated for each new
// parameter point without building on the previous one. The G block objects must already hold the
// factors for that point.
void transform_equations(GroupWork& work) {
  RelativeFactorForm* f = form_of(work.mme_matrix);
  if (f == nullptr) return;
  AbiMatrix* c = f->c;
  for (std::size_t k = 0; k < f->factors.size(); ++k) {
    const AbiMatrix* b = work.g_block_objects != nullptr ? work.g_block_objects[f->factor_blocks[k]] : nullptr;
    // The block must hold a packed triangle of exactly the expected length, since it is copied
    // straight into the factor.
    if (b == nullptr || b->values == nullptr || b->value_count != static_cast<std::int64_t>(f->factors[k].size())) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    }
    std::copy(b->values, b->values + b->value_count, f->factors[k].begin());
  }
  for (std::int32_t row = 0; row < f->size; ++row) {
    for (std::int32_t at = c->row_starts[row]; at < c->row_starts[row + 1]; ++at) {
      const auto col = static_cast<std::int32_t>(c->column_indexes[at]);
      const bool inside = f->first[static_cast<std::size_t>(row)] >= 0 || f->first[static_cast<std::size_t>(col)] >= 0;
      double v = inside ? f->transformed(f->kept(), at, row, col, true) : f->kept()[static_cast<std::size_t>(at)];
      // With G = L L', the term's G-inverse becomes L' G^-1 L = I, so it adds 1 to the diagonal
      // and no inverse of G is formed. For a block of order 1 with L = 2 and a kept value of 3,
      // the entry is 2 * 3 * 2 + 1 = 13.
      if (row == col && f->first[static_cast<std::size_t>(row)] >= 0) v += 1.0;
      c->values[at] = v;
    }
  }
  // The values were changed behind the matrix object's back; the state makes it factor again, and
  // the cached inverse is dropped for the same reason.
  c->state = qor::abi::kMatrixStateRefactor;
  f->inverse_current = false;
}

// With an active form this solves C' w = T' rhs and returns x = T w, so callers see the original
// scale either way. `rhs` is copied and left unchanged. If the solve fails, x is not transformed
// and must not be used.
std::int32_t solve_equations_system(AbiMatrix* c, const double* rhs, double* x, std::int32_t count,
                                    std::vector<double>* relative_solution) {
  // Cleared before anything can return, so an empty vector tells the caller that no relative
  // solution was stored.
  if (relative_solution != nullptr) relative_solution->clear();
  if (c == nullptr || c->methods == nullptr || c->methods->mx_solve == nullptr) return qor::abi::kMatrixMissing;
  const RelativeFactorForm* f = form_of(c);
  if (f == nullptr) return c->methods->mx_solve(c, rhs, x, count);
  const std::size_t n = static_cast<std::size_t>(f->size) * static_cast<std::size_t>(std::max(count, 0));
  std::vector<double> relative(rhs, rhs + n);
  f->to_relative(relative.data(), count);
  const std::int32_t rc = c->methods->mx_solve(c, relative.data(), x, count);
  if (rc != 0) return rc;
  // Must be saved here, because the next step overwrites w in x. It is kept for a single
  // right-hand side only.
  if (relative_solution != nullptr && count == 1) relative_solution->assign(x, x + n);
  f->from_relative(x, count);
  return 0;
}

// Entries that touch a block come from the kept part, the others from the matrix as it stands. No
// G-inverse of the relative terms is added. On false the vector is empty.
bool original_equation_values(const AbiMatrix* c, std::vector<double>& values) {
  values.clear();
  const RelativeFactorForm* f = form_of(c);
  if (f == nullptr || f->kept().size() != static_cast<std::size_t>(std::max(c->stored_elements, 0))) return false;
  values.assign(c->values, c->values + f->kept().size());
  for (std::int32_t row = 0; row < f->size; ++row) {
    for (std::int32_t at = c->row_starts[row]; at < c->row_starts[row + 1]; ++at) {
      const auto col = static_cast<std::int32_t>(c->column_indexes[at]);
      if (f->first[static_cast<std::size_t>(row)] >= 0 || f->first[static_cast<std::size_t>(col)] >= 0) {
        values[static_cast<std::size_t>(at)] = f->kept()[static_cast<std::size_t>(at)];
      }
    }
  }
  return true;
}

// Expects the relative solution w, not x. For u = L w and a nonsingular L, the sum equals u' G^-1
// u: w = (3, 4) gives 25. A vector shorter than the order of C, or a matrix without an active
// form, gives an empty sum.
CompensatedSum relative_squares(const AbiMatrix* c, const std::vector<double>& w) {
  CompensatedSum sum;
  const RelativeFactorForm* f = form_of(c);
  if (f == nullptr || w.size() < static_cast<std::size_t>(f->size)) return sum;
  for (std::int32_t i = 0; i < f->size; ++i) {
    if (f->first[static_cast<std::size_t>(i)] >= 0) sum.add_product(w[static_cast<std::size_t>(i)], w[static_cast<std::size_t>(i)]);
  }
  return sum;
}

// Outside the blocks T is the identity, so the diagonal from the matrix method is already final
// there. In a relative column the diagonal of T C'- T' also depends on the off-diagonal elements
// of its block, hence the selected inverse.
std::int32_t equations_inverse_diagonal(AbiMatrix* c, double* out) {
  if (c == nullptr || c->methods == nullptr || c->methods->mx_inverse_diagonal == nullptr) return qor::abi::kMatrixMissing;
  const std::int32_t rc = c->methods->mx_inverse_diagonal(c, out);
  const RelativeFactorForm* f = form_of(c);
  if (rc != 0 || f == nullptr) return rc;
  if (const std::int32_t r = f->raw_inverse(); r != 0) return r;
  for (std::int32_t i = 0; i < f->size; ++i) {
    // The first entry of row i is used as its diagonal, so the pattern must store the diagonal
    // first in each row.
    if (f->first[static_cast<std::size_t>(i)] >= 0) out[i] = f->transformed(f->inverse, c->row_starts[i], i, i, false);
  }
  return 0;
}

// Gives the entries of C- = T C'- T' at the stored places only, in the value layout of C. The
// inverse of C' is taken from the cache when it is current, which keeps repeated calls at one
// parameter point cheap.
std::int32_t equations_selected_inverse(AbiMatrix* c, double* out) {
  if (c == nullptr || c->methods == nullptr || c->methods->mx_selected_inverse == nullptr) return qor::abi::kMatrixMissing;
  const RelativeFactorForm* f = form_of(c);
  if (f == nullptr) return c->methods->mx_selected_inverse(c, out);
  if (const std::int32_t r = f->raw_inverse(); r != 0) return r;
  for (std::int32_t row = 0; row < f->size; ++row) {
    for (std::int32_t at = c->row_starts[row]; at < c->row_starts[row + 1]; ++at) {
      const auto col = static_cast<std::int32_t>(c->column_indexes[at]);
      const bool inside = f->first[static_cast<std::size_t>(row)] >= 0 || f->first[static_cast<std::size_t>(col)] >= 0;
      out[at] = inside ? f->transformed(f->inverse, at, row, col, false) : f->inverse[static_cast<std::size_t>(at)];
    }
  }
  return 0;
}

std::int32_t equations_lcl(AbiMatrix* c, const double* l_rows, double* packed, std::int32_t rows,
                           std::int32_t storage) {
  if (c == nullptr || c->methods == nullptr || c->methods->mx_lcl == nullptr) return qor::abi::kMatrixMissing;
  const RelativeFactorForm* f = form_of(c);
  if (f == nullptr) return c->methods->mx_lcl(c, l_rows, packed, rows, storage);
  // L C- L' = (L T) C'- (L T)': each row of L goes to the relative columns as T' does.
  std::vector<double> relative(l_rows, l_rows + static_cast<std::size_t>(f->size) * static_cast<std::size_t>(std::max(rows, 0)));
  // Works on the copy, one row of L after another, so the caller's coefficients keep the original
  // scale.
  f->to_relative(relative.data(), rows);
  return c->methods->mx_lcl(c, relative.data(), packed, rows, storage);
}

// The matrix method first writes the rows of C'. Each stored entry that touches a block is then
// replaced by its original value, made of the kept part plus, within a block, the G-inverse formed
// from the factor.
std::int32_t equations_dense_rows(AbiMatrix* c, double* packed, std::int32_t mode, double tol) {
  if (c == nullptr || c->methods == nullptr || c->methods->mx_dense_rows == nullptr) return qor::abi::kMatrixMissing;
  const std::int32_t rc = c->methods->mx_dense_rows(c, packed, mode);
  const RelativeFactorForm* f = form_of(c);
  if (rc != 0 || f == nullptr) return rc;
  std::vector<std::vector<double>> inverses(f->factors.size());
  for (std::size_t k = 0; k < f->factors.size(); ++k) {
    inverses[k] = f->factors[k];
    // Recovers the order from the packed length: for 6 values the tests 1, 3 and 6 hold and 10
    // does not, so t ends at 3.
    std::int32_t t = 0;
    while (static_cast<std::size_t>(t + 1) * (t + 2) / 2 <= inverses[k].size()) ++t;
    invert_factor_block(inverses[k].data(), t, tol);
  }
  for (std::int32_t row = 0; row < f->size; ++row) {
    for (std::int32_t at = c->row_starts[row]; at < c->row_starts[row + 1]; ++at) {
      const auto col = static_cast<std::int32_t>(c->column_indexes[at]);
      const std::int32_t fr = f->first[static_cast<std::size_t>(row)];
      const std::int32_t fc = f->first[static_cast<std::size_t>(col)];
      if (fr < 0 && fc < 0) continue;
      double v = f->kept()[static_cast<std::size_t>(at)];
      // G-inverse couples only columns of the same block, that is of one subject and group;
      // entries between different blocks keep the kept value alone.
      if (fr >= 0 && fr == fc) {
        const auto& g = inverses[static_cast<std::size_t>(f->factor_index[static_cast<std::size_t>(fr)])];
        // The packed index wants the larger position first, whereas C stores the upper triangle,
        // hence the maximum and minimum.
        v += g[packed_lower_index(std::max(row, col) - fr, std::min(row, col) - fr)];
      }
      packed[packed_lower_index(std::max(row, col), std::min(row, col))] = v;
    }
  }
  return 0;
}

// Null unless the form is active for the group's matrix. The view belongs to the form and must not
// be used after a release or a new keep.
const RelativeFactorView* RelativeFactorView::of(const GroupWork& work) { return form_of(work.mme_matrix); }

std::int32_t RelativeFactorView::order() const { return static_cast<const RelativeFactorForm*>(this)->size; }

// `first` is the first column of a block, and i and k are positions within it with k <= i.
double RelativeFactorView::factor(std::int32_t first, std::int32_t i, std::int32_t k) const {
  return static_cast<const RelativeFactorForm*>(this)->l(first, i, k);
}

// Returns rhs[a] minus column a of the kept part times x. It also forms y = T' K e_a, with K the
// kept part, and sets trace[k] to the product of y with row f + k of the inverse of C', f being
// the block's first column. `a` must be a relative column, `trace` needs one value per column of
// its block, and compute_relative_inverse() must have succeeded for the present values. Calls
// share one scratch vector, so they must not overlap.
double RelativeFactorView::column_terms(std::int32_t a, const double* x, const double* rhs, double* trace) const {
  const auto* f = static_cast<const RelativeFactorForm*>(this);
  const std::int32_t t = f->block[static_cast<std::size_t>(a)];
  // Also sizes the scratch vector, so it has to come before y is used.
  if (f->reach_start.empty()) f->index_reach();
  double residual = rhs[a];
  std::vector<double>& y = f->reach_values;
  const auto at = static_cast<std::size_t>(a);
  for (std::int32_t e = f->column_start_[at]; e < f->column_start_[at + 1]; ++e) {
    const std::int32_t n = f->column_rows_[static_cast<std::size_t>(e)];
    // Read from the kept part, because the values in C are already transformed.
    const double v = f->data_[static_cast<std::size_t>(f->column_places_[static_cast<std::size_t>(e)])];
    residual -= v * x[n];
    const std::int32_t fn = f->first[static_cast<std::size_t>(n)];
    if (fn < 0) {
      y[static_cast<std::size_t>(n)] += v;
    } else {
      // Row n of T reaches back to the start of its block, so one value spreads over columns fn to
      // n. For n third in its block, three elements of y change.
      for (std::int32_t m = fn; m <= n; ++m) y[static_cast<std::size_t>(m)] += f->l(fn, n - fn, m - fn) * v;
    }
  }
  for (std::int32_t k = 0; k < t; ++k) trace[k] = 0.0;
  for (std::int64_t r = f->reach_start[at]; r < f->reach_start[at + 1]; ++r) {
    double& ym = y[static_cast<std::size_t>(f->reach_rows[static_cast<std::size_t>(r)])];
    // Each reached row has t places, so row number r of this column starts r * t places after the
    // column's first.
    const std::int32_t* places = f->reach_places.data() + f->reach_place_start[at] + (r - f->reach_start[at]) * t;
    for (std::int32_t k = 0; k < t; ++k) {
      if (places[k] >= 0) trace[k] += f->inverse[static_cast<std::size_t>(places[k])] * ym;
    }
    // Puts the scratch back to 0 for the next column. The reach covers every element written
    // above, so nothing is left behind.
    ym = 0.0;
  }
  return residual;
}

// Must return 0 before column_terms() is used; after each transform of the equations it has to be
// called again.
std::int32_t RelativeFactorView::compute_relative_inverse() const {
  return static_cast<const RelativeFactorForm*>(this)->raw_inverse();
}

// Solves C' w = T' rhs and stops there, so w stays in the relative scale; multiplying by T would
// give the solution that solve_equations_system() returns. A nonzero code means that w must not be
// used.
std::int32_t RelativeFactorView::relative_solution(const double* rhs, std::vector<double>& w) const {
  const auto* f = static_cast<const RelativeFactorForm*>(this);
  std::vector<double> relative(rhs, rhs + f->size);
  f->to_relative(relative.data(), 1);
  w.assign(static_cast<std::size_t>(f->size), 0.0);
  if (f->c->methods->mx_solve == nullptr) return qor::abi::kMatrixMissing;
  return f->c->methods->mx_solve(f->c, relative.data(), w.data(), 1);
}

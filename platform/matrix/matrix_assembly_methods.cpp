// Methods that build and rewrite matrices: finishing the structure, emptying, adding and reading
// elements, filling, scaling, and the in-place rewrite of a diagonal block of C from a base
// matrix plus a scaled block. Writes to an existing entry keep the structure and its analysis.
#include <cmath>
#include <limits>

#include "matrix_body.h"

namespace qor::matrix {
namespace {

// Place of row i, column j (j <= i) in a lower triangle packed row by row: i(i + 1)/2 elements
// fill the rows before i, so (2, 1) lands at 3 + 1 = 4. Callers holding an upper-triangle pair i
// <= j pass it swapped.
inline int64_t packed_at(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// After a value changed: the factor may no longer match (the next use compares the values
// with those it was made from; the selected inverse goes with the factor).
void mark_changed(MatrixObject* m) {
  // A matrix still being assembled keeps its state; stepping it to finished would claim a
  // structure it doesn't have.
  if (m->state == abi::kMatrixStateFactored) m->state = abi::kMatrixStateFinished;
}

// Element (i, j), i <= j, of a dense or diagonal block.
double block_element(MatrixObject* b, int32_t i, int32_t j) {
  MatrixBody* body = body_of(b);
  // A diagonal block stores its n diagonal values alone, so a packed index would run past them;
  // off-diagonal elements are 0 by definition.
  if (b->kind == abi::kMatrixDiagonal) return i == j ? body->block[i] : 0.0;
  return body->block[packed_at(j, i)];
}

}  // namespace

// Copies the body's pointers and sizes into the object's public fields. Those pointers go stale
// whenever the body's arrays are replaced or resized, so each such step has to end here. A sparse
// matrix that isn't finished shows null pointers and a count of 0.
void publish_fields(MatrixObject* m) {
  MatrixBody* body = body_of(m);
  const int64_t n = m->order;
  m->packed_size = static_cast<double>(n) * static_cast<double>(n + 1) / 2.0;
  if (m->kind == abi::kMatrixSparse) {
    const bool ready = body->finished;
    m->values = ready ? body->storage.values.data() : nullptr;
    m->row_starts = ready ? body->storage.row_starts.data() : nullptr;
    m->column_indexes = ready ? body->storage.column_indexes.data() : nullptr;
    m->value_count = ready ? static_cast<int64_t>(body->storage.values.size()) : 0;
  } else {
    m->values = body->block.empty() ? nullptr : body->block.data();
    m->row_starts = nullptr;
    m->column_indexes = nullptr;
    m->value_count = static_cast<int64_t>(body->block.size());
  }
  // This count is 32-bit and stops at the largest int32_t; value_count carries the full number.
  m->stored_elements = static_cast<int32_t>(
      std::min<int64_t>(m->value_count, std::numeric_limits<int32_t>::max()));
}

// A finite request of 0 or more wins, so an explicit 0 is honoured. A negative, infinite or NaN
// request means "use the default": the context's singular setting when it is positive, else
// kDefaultTolerance.
double resolve_tolerance(const MatrixObject* m, double requested) {
  if (std::isfinite(requested) && requested >= 0.0) return requested;
  const double singular = m->context ? m->context->settings.singular : 0.0;
  return singular > 0.0 ? singular : MatrixBody::kDefaultTolerance;
}

int32_t mx_finish(MatrixObject* m, double tolerance) {
  if (!m || !m->internal) return abi::kMatrixMissing;
  return guarded([&]() -> int32_t {
    MatrixBody* body = body_of(m);
    body->tolerance = resolve_tolerance(m, tolerance);
    // Dense and diagonal matrices have no structure to build, so they take the tolerance and keep
    // their state.
    if (m->kind != abi::kMatrixSparse) return abi::kMatrixOk;
    if (!body->finished) {
      // On failure the matrix stays unfinished, with its state and published fields as they were.
      if (!body->assembly.finish(m->order, stored_element_limit(m), body->storage)) {
        return abi::kMatrixTooLarge;
      }
      body->finished = true;
      publish_fields(m);
    }
    // The pattern is analysed by the first factorization that needs it (ensure_factored):
    // a matrix kept only for its values, such as Z'Z beside C, is never analysed.
    body->factor.valid = false;
    // Cleared even when the structure was already finished: the tolerance may have changed, and it
    // decides which pivots are dropped, hence the factor and its inverse.
    body->inverse_valid = false;
    m->state = abi::kMatrixStateFinished;
    return abi::kMatrixOk;
  });
}

// Empties the matrix to order 0 but keeps the object, its body and its kind, so mx_set_order can
// give it a size again.
int32_t mx_free(MatrixObject* m) {
  if (!m || !m->internal) return abi::kMatrixMissing;
  MatrixBody* body = body_of(m);
  body->block = {};
  body->assembly.clear();
  body->storage = SparseStorage{};
  body->finished = false;
  body->factor = LdlFactor{};
  body->solve_work = {};
  body->inverse = SelectedInverse{};
  body->inverse_valid = false;
  // The rules go by column number and would otherwise apply to the columns of the next matrix
  // built here.
  body->pivot_rules.clear();
  m->order = 0;
  m->rank = 0;
  m->log_determinant = 0.0;
  m->state = abi::kMatrixStateChanged;
  publish_fields(m);
  return abi::kMatrixOk;
}

// Starts the matrix afresh at a square order, 0 included. Earlier values are lost even when the
// order is unchanged: a sparse matrix returns to empty assembly, a block becomes zeros.
int32_t mx_set_order(MatrixObject* m, int32_t rows, int32_t columns) {
  if (!m || !m->internal) return abi::kMatrixMissing;
  if (rows < 0 || rows != columns) return abi::kMatrixBadOrder;
  return guarded([&]() -> int32_t {
    MatrixBody* body = body_of(m);
    // A shorter rule list stays usable, since columns past its end go by the tolerance; a longer
    // one names columns that no longer exist. Rules for 5 columns survive order 8 and are cleared
    // at order 3.
    if (body->pivot_rules.size() > static_cast<size_t>(rows)) body->pivot_rules.clear();
    m->order = rows;
    m->rank = 0;
    m->log_determinant = 0.0;
    body->factor.valid = false;
    body->inverse_valid = false;
    if (m->kind == abi::kMatrixSparse) {
      // The analysis stays: a rebuild with the same pattern reuses it.
      body->assembly.clear();
      body->storage = SparseStorage{};
      body->finished = false;
      m->state = abi::kMatrixStateAssembling;
    } else {
      const int64_t n = rows;
      // Order 3 takes 6 packed elements when dense and 3 when diagonal.
      body->block.assign(m->kind == abi::kMatrixDense ? n * (n + 1) / 2 : n, 0.0);
      m->state = abi::kMatrixStateChanged;
    }
    publish_fields(m);
    return abi::kMatrixOk;
  });
}

// Adds v to element (i, j) of the upper triangle. Unlike mx_get_element it doesn't swap the
// indexes: i > j is refused.
int32_t mx_add_element(MatrixObject* m, int32_t i, int32_t j, double v, int32_t mode) {
  if (!m || !m->internal) return abi::kMatrixMissing;
  if (i < 0 || j < i || j >= m->order) return abi::kMatrixBadIndex;
  return guarded([&]() -> int32_t {
    MatrixBody* body = body_of(m);
    if (m->kind == abi::kMatrixSparse) {
      if (body->finished) {
        const int64_t pos = find_entry(body->storage, i, j);
        if (pos >= 0) {
          body->storage.values[pos] += v;
          mark_changed(m);
          return abi::kMatrixOk;
        }
        // A new entry reopens the structure; the next finish analyses it again.
        body->assembly.load(body->storage);
        // Emptied after the load, which reads the entries from it.
        body->storage = SparseStorage{};
        body->finished = false;
        m->state = abi::kMatrixStateAssembling;
        publish_fields(m);
      }
      // One element per row is held back from the limit: with a limit of 100 and order 10, adding
      // stops at 90 entries. The exact size is asked for only once the bound reaches that room.
      const int64_t room = stored_element_limit(m) - int64_t{m->order};
      if (body->assembly.size_bound() >= room && body->assembly.size() >= room) {
        return abi::kMatrixTooLarge;
      }
      body->assembly.add(i, j, v);
      return abi::kMatrixOk;
    }
    if (m->kind == abi::kMatrixDiagonal) {
      if (i != j) return abi::kMatrixBadIndex;
      body->block[i] += v;
    } else {
      body->block[packed_at(j, i)] += v;
    }
    mark_changed(m);
    return abi::kMatrixOk;
  });
}

// Takes over a finished upper triangle by rows, bypassing the assembly. The order must be set
// beforehand, and row_starts holds order + 1 offsets. All checks come before the first write, so
// refused input leaves the matrix untouched.
int32_t mx_load_rows(MatrixObject* m, const int64_t* row_starts, const uint32_t* column_indexes,
                     const double* values, int32_t column_shift) {
  if (!m || !m->internal || !row_starts) return abi::kMatrixMissing;
  if (m->kind != abi::kMatrixSparse) return abi::kMatrixWrongKind;
  const int32_t n = m->order;
  const int64_t first = row_starts[0];
  const int64_t total = row_starts[n] - first;
  if (n > 0 && (!column_indexes || !values)) return abi::kMatrixMissing;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t b = row_starts[i], e = row_starts[i + 1];
    // Each row must open with its diagonal, so an empty row is refused. With column_shift 1, row 0
    // has to begin with index 1.
    if (e <= b || int64_t{column_indexes[b]} - column_shift != i) return abi::kMatrixBadIndex;
    int64_t previous = i;
    for (int64_t k = b + 1; k < e; ++k) {
      const int64_t j = int64_t{column_indexes[k]} - column_shift;
      // Strict ascent from the diagonal rules out duplicates and lower-triangle entries.
      if (j <= previous || j >= n) return abi::kMatrixBadIndex;
      previous = j;
    }
  }
  if (total > stored_element_limit(m)) return abi::kMatrixTooLarge;
  return guarded([&]() -> int32_t {
    MatrixBody* body = body_of(m);
    body->assembly.clear();
    body->storage = SparseStorage{};
    SparseStorage& s = body->storage;
    s.order = n;
    s.row_starts.resize(static_cast<size_t>(n) + 1);
    // Offsets are rebased to 0, so a slice of larger arrays can be loaded: 5, 8, 9 becomes 0, 3,
    // 4.
    for (int32_t i = 0; i <= n; ++i) s.row_starts[i] = static_cast<int32_t>(row_starts[i] - first);
    s.column_indexes.assign(column_indexes + first, column_indexes + first + total);
    if (column_shift != 0) {
      for (uint32_t& j : s.column_indexes) j -= static_cast<uint32_t>(column_shift);
    }
    s.values.assign(values + first, values + first + total);
    body->finished = true;
    body->factor.valid = false;
    body->inverse_valid = false;
    m->state = abi::kMatrixStateFinished;
    publish_fields(m);
    return abi::kMatrixOk;
  });
}

int32_t mx_get_element(MatrixObject* m, int32_t i, int32_t j, double* v) {
  if (!m || !m->internal || !v) return abi::kMatrixMissing;
  // Either triangle may be asked for. After the swap i is the smaller index, so the two tests
  // below cover both bounds.
  if (i > j) std::swap(i, j);
  if (i < 0 || j >= m->order) return abi::kMatrixBadIndex;
  MatrixBody* body = body_of(m);
  if (m->kind != abi::kMatrixSparse) {
    *v = block_element(m, i, j);
    return abi::kMatrixOk;
  }
  if (body->finished) {
    // A position outside the pattern reads as 0 and still succeeds.
    const int64_t pos = find_entry(body->storage, i, j);
    *v = pos >= 0 ? body->storage.values[pos] : 0.0;
  } else {
    double found = 0.0;
    *v = body->assembly.lookup(i, j, found) ? found : 0.0;
  }
  return abi::kMatrixOk;
}

// Sets the stored elements alone; positions outside a sparse pattern stay 0. Filling with 0 keeps
// the entries, so later additions find them in place.
int32_t mx_fill(MatrixObject* m, double v) {
  if (!m || !m->internal) return abi::kMatrixMissing;
  MatrixBody* body = body_of(m);
  if (m->kind == abi::kMatrixSparse) {
    if (body->finished) {
      std::fill(body->storage.values.begin(), body->storage.values.end(), v);
    } else {
      body->assembly.fill(v);
    }
  } else {
    std::fill(body->block.begin(), body->block.end(), v);
  }
  mark_changed(m);
  return abi::kMatrixOk;
}

int32_t mx_scale_g(MatrixObject* b, double s) {
  if (!b || !b->internal) return abi::kMatrixMissing;
  MatrixBody* body = body_of(b);
  if (b->kind == abi::kMatrixSparse) {
    if (body->finished) {
      for (double& x : body->storage.values) x *= s;
    } else {
      body->assembly.scale(s);
    }
  } else {
    for (double& x : body->block) x *= s;
  }
  mark_changed(b);
  return abi::kMatrixOk;
}

// Sets C(i0 + r, i0 + k) to scale x b(r, k) + base(j0 + r, j0 + k) for the entries in C's pattern.
// It overwrites rather than accumulates, so it can be repeated with each new scale: b = 4, base =
// 10 and scale 0.5 give 12 every time. Elements of b without an entry in C are passed over.
int32_t mx_add_block(MatrixObject* c, MatrixObject* b, MatrixObject* base, int32_t i0, int32_t j0,
                     double scale) {
  if (!c || !c->internal || !b || !b->internal) return abi::kMatrixMissing;
  if (c->kind != abi::kMatrixSparse || b->kind == abi::kMatrixSparse) return abi::kMatrixWrongKind;
  if (base && (!base->internal || base->kind != abi::kMatrixSparse)) return abi::kMatrixWrongKind;
  MatrixBody* cb = body_of(c);
  if (!cb->finished || (base && !body_of(base)->finished)) return abi::kMatrixNotFinished;
  const int32_t t = b->order;
  // The sums are taken in 64 bits so that a large offset can't wrap past the test.
  if (i0 < 0 || j0 < 0 || int64_t{i0} + t > c->order || (base && int64_t{j0} + t > base->order)) {
    return abi::kMatrixBadIndex;
  }
  // NaN stands for no scaling.
  const double s = std::isnan(scale) ? 1.0 : scale;
  const SparseStorage& cs = cb->storage;
  for (int32_t i = i0; i < i0 + t; ++i) {
    for (int32_t p = cs.row_starts[i]; p < cs.row_starts[i + 1]; ++p) {
      const auto j = static_cast<int32_t>(cs.column_indexes[p]);
      // Entries right of the block, such as column 7 when i0 = 4 and t = 3, couple it to later
      // columns and keep their values.
      if (j >= i0 + t) continue;
      double v = s * block_element(b, i - i0, j - i0);
      if (base) {
        // Shifts from C's position to base's: with i0 = 4 and j0 = 1, C's (4, 6) pairs with b's
        // (0, 2) and base's (1, 3). An entry base lacks counts as 0.
        const int64_t q = find_entry(body_of(base)->storage, i - i0 + j0, j - i0 + j0);
        if (q >= 0) v += body_of(base)->storage.values[q];
      }
      cb->storage.values[p] = v;
    }
  }
  mark_changed(c);
  return abi::kMatrixOk;
}

}  // namespace qor::matrix

// Methods that use the generalized inverse: factorization, solves with several right-hand
// sides, the diagonal and the selected inverse, block inversion, dense rows, estimability and
// L C- L'. Sparse matrices are factored once per change of their values (state 4 or 0 included):
// values written back to those of the last factorization keep it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "matrix_body.h"
#include "packed_blocks.h"
#include "qor/host/parallel.h"
#include "solver_progress.h"

namespace qor::matrix {
namespace {

// Entries of L and C in one solve that make a thread of its own worth waking.
constexpr int64_t kSolveWorkPerThread = 100000;

inline int64_t packed_at(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// Generalized inverse of a dense or diagonal block as a full packed matrix.
int32_t block_inverse(MatrixObject* b, std::vector<double>& inv) {
  MatrixBody* body = body_of(b);
  const int32_t n = b->order;
  inv.assign(static_cast<size_t>(int64_t{n} * (n + 1) / 2), 0.0);
  if (b->kind == abi::kMatrixDiagonal) {
    for (int32_t i = 0; i < n; ++i) inv[packed_at(i, i)] = body->block[i];
  } else {
    inv = body->block;
  }
  double logdet = 0.0;
  int32_t rank = 0;
  return factor_packed_block(inv.data(), n, 0, body->tolerance, &logdet, &rank);
}

// y = B x for a packed symmetric B of order n.
void multiply_packed(const std::vector<double>& b, int32_t n, const double* x, double* y) {
  for (int32_t i = 0; i < n; ++i) y[i] = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      y[i] += b[packed_at(i, j)] * x[j];
      y[j] += b[packed_at(i, j)] * x[i];
    }
    y[i] += b[packed_at(i, i)] * x[i];
  }
}

// Right-hand sides a solve keeps for the next (the equations' own, or a few).
constexpr int32_t kKeptSolveWidth = kSolveWidth;

// The sparse solve of `count` right-hand sides through the factor, column by column of L.
void solve_grouped(MatrixBody* body, const double* rhs, double* x, int32_t count, int64_t most_threads) {
  const int32_t n = body->storage.order;
  // Right-hand sides in groups that one pass over L solves together (up to kSolveWidth of
  // them), the groups apart on threads when each group's solve is worth one. Fewer
  // right-hand sides than that many threads go one group each, side by side: a pass over a
  // large L for a few vectors is a long chain of dependent sums, and every vector gets the
  // same bits in any group.
  const int64_t width = std::clamp<int64_t>((count + most_threads - 1) / most_threads, 1, kSolveWidth);
  const int64_t groups = (count + width - 1) / width;
  const int threads = static_cast<int>(std::min<int64_t>(most_threads, groups));
  const int64_t per_thread = 3 * width * int64_t{n};
  body->solve_work.resize(static_cast<size_t>(per_thread * threads));
  auto solve = [&](int64_t first, int64_t last, int worker) {
    double* work = body->solve_work.data() + per_thread * worker;
    double* residual = work + width * n;
    double* correction = residual + width * n;
    for (int64_t g = first; g < last; ++g) {
      const int64_t r0 = g * width;
      const auto size = static_cast<int32_t>(std::min<int64_t>(width, count - r0));
      const double* b[kSolveWidth];
      double* xr[kSolveWidth];
      const double* residuals[kSolveWidth];
      double* corrections[kSolveWidth];
      for (int32_t r = 0; r < size; ++r) {
        b[r] = rhs + (r0 + r) * n;
        xr[r] = x + (r0 + r) * n;
        residuals[r] = residual + int64_t{r} * n;
        corrections[r] = correction + int64_t{r} * n;
      }
      solve_ldl_many(body->symbolic, body->factor, b, xr, size, work);
      // One step of refinement on the kept columns: x += C- (b - C x).
      for (int32_t r = 0; r < size; ++r) {
        double* res = residual + int64_t{r} * n;
        multiply_symmetric(body->storage, xr[r], res);
        for (int32_t i = 0; i < n; ++i) res[i] = b[r][i] - res[i];
      }
      solve_ldl_many(body->symbolic, body->factor, residuals, corrections, size, work);
      for (int32_t r = 0; r < size; ++r) {
        for (int32_t i = 0; i < n; ++i) xr[r][i] += corrections[r][i];
      }
    }
  };
  qor::host::parallel_for(groups, 1, threads, solve);
}

// x_r = C- b_r for `count` vectors of the object's order stored one after another. A solve
// after the values were written (state 4 or 0) whose factor is the last one kept, with the
// right-hand sides of the solve before it (the evaluation of a point that a pass before made
// already), takes that solve's solutions: the same bits, since the factor, the stored values
// the refinement reads and the right-hand sides are all the same. A solve on a matrix left
// factored neither keeps nor takes one: its values were not checked.
int32_t solve_many(MatrixObject* m, const double* rhs, double* x, int32_t count) {
  const int32_t n = m->order;
  if (m->kind == abi::kMatrixSparse) {
    MatrixBody* body = body_of(m);
    const bool checked = !(m->state == abi::kMatrixStateFactored && body->factor.valid);
    if (int32_t rc = ensure_factored(m)) return rc;
    const size_t size = static_cast<size_t>(count) * static_cast<size_t>(n);
    MatrixBody::KeptSolve& kept = body->kept_solve;
    const bool keep = checked && n > 0 && count > 0 && count <= kKeptSolveWidth;
    if (keep && kept.factorization == body->numeric_factorizations && kept.rhs.size() == size &&
        std::memcmp(kept.rhs.data(), rhs, size * sizeof(double)) == 0) {
      std::memcpy(x, kept.x.data(), size * sizeof(double));
      return abi::kMatrixOk;
    }
    if (keep) {
      kept.factorization = -1;
      kept.rhs.assign(rhs, rhs + size);
    }
    ++body->factor_solves;
    const int64_t per_solve = body->symbolic.factor_entries() + static_cast<int64_t>(body->storage.values.size());
    const int64_t most_threads = per_solve < kSolveWorkPerThread ? 1 : std::max(1, qor::host::loop_threads());
    if (blocked_solve_fits(body->symbolic, body->factor, count, body->blocked)) {
      // Many right-hand sides through a factor held mostly in wide supernodes: in blocks, over
      // the supernodes' panels.
      solve_blocked(body->symbolic, body->factor, body->storage, rhs, x, count, static_cast<int>(most_threads),
                    body->blocked);
    } else {
      solve_grouped(body, rhs, x, count, most_threads);
    }
    if (keep) {
      kept.x.assign(x, x + size);
      kept.factorization = body->numeric_factorizations;
    }
    return abi::kMatrixOk;
  }
  std::vector<double> inv;
  if (int32_t rc = block_inverse(m, inv)) return rc;
  for (int32_t r = 0; r < count; ++r) {
    multiply_packed(inv, n, rhs + int64_t{r} * n, x + int64_t{r} * n);
  }
  return abi::kMatrixOk;
}


// The selected inverse of the current factor; `complete` false asks for its diagonal only.
int32_t ensure_selected_inverse(MatrixObject* m, bool complete) {
  if (int32_t rc = ensure_factored(m)) return rc;
  MatrixBody* body = body_of(m);
  const ProgressScope progress(m);
  if (!body->inverse_valid) {
    lend_dense_block(body->factor, body->inverse, true);
    invert_on_pattern(body->symbolic, body->factor, body->inverse, !complete);
    body->inverse_valid = true;
  } else if (complete) {
    complete_selected_inverse(body->symbolic, body->factor, body->inverse);
  }
  return abi::kMatrixOk;
}

}  // namespace

int32_t ensure_factored(MatrixObject* m) {
  MatrixBody* body = body_of(m);
  if (!body->finished) return abi::kMatrixNotFinished;
  if (m->state == abi::kMatrixStateFactored && body->factor.valid) return abi::kMatrixOk;
  const ProgressScope progress(m);
  if (!pattern_matches(body->symbolic, body->storage, m->fixed_columns)) {
    // The fixed columns were changed after mx_finish, or its analysis failed.
    if (!analyze_pattern(body->storage, m->fixed_columns, body->symbolic)) {
      return abi::kMatrixNoMemory;
    }
    ++body->symbolic_analyses;
    body->factor.valid = false;
  }
  // Values rewritten in place to what they were at the last factorization (the same point
  // evaluated again): the factor, and the selected inverse made from it, still hold.
  const auto& values = body->storage.values;
  if (factored_from(body->symbolic, body->factor, values.data(),
                    static_cast<int64_t>(values.size()))) {
    m->rank = body->factor.rank;
    m->log_determinant = body->factor.log_determinant;
    m->state = abi::kMatrixStateFactored;
    return abi::kMatrixOk;
  }
  body->inverse_valid = false;
  lend_dense_block(body->factor, body->inverse, false);
  ++body->numeric_factorizations;
  // Values written in place (state 0 or 4) are a point the caller may come back to: the factor
  // keeps a copy of them for factored_from. Values just finished, or factored again for new
  // pivot rules or fixed columns, are not come back to that way: no copy beside the factor.
  const bool in_place = m->state == abi::kMatrixStateChanged || m->state == abi::kMatrixStateRefactor;
  const int32_t rc = factor_ldl(body->symbolic, values.data(), body->tolerance, body->pivot_rules,
                                body->factor, in_place);
  m->rank = body->factor.rank;
  m->log_determinant = body->factor.log_determinant;
  if (rc != 0) {
    body->factor.valid = false;
    m->state = abi::kMatrixStateFinished;
    return rc;
  }
  m->state = abi::kMatrixStateFactored;
  return abi::kMatrixOk;
}

int32_t mx_factor(MatrixObject* m, int32_t mode) {
  if (!m || !m->internal) return abi::kMatrixMissing;
  if (m->kind != abi::kMatrixSparse) return abi::kMatrixWrongKind;
  return guarded([&] { return ensure_factored(m); });
}

int32_t mx_solve(MatrixObject* m, const double* rhs, double* x, int32_t count) {
  if (!m || !m->internal || !rhs || !x) return abi::kMatrixMissing;
  if (count < 0) return abi::kMatrixBadOrder;
  return guarded([&] { return solve_many(m, rhs, x, count); });
}

int32_t mx_inverse_diagonal(MatrixObject* m, double* out) {
  if (!m || !m->internal || !out) return abi::kMatrixMissing;
  return guarded([&]() -> int32_t {
    const int32_t n = m->order;
    if (m->kind != abi::kMatrixSparse) {
      std::vector<double> inv;
      if (int32_t rc = block_inverse(m, inv)) return rc;
      for (int32_t i = 0; i < n; ++i) out[i] = inv[packed_at(i, i)];
      return abi::kMatrixOk;
    }
    if (int32_t rc = ensure_selected_inverse(m, false)) return rc;
    MatrixBody* body = body_of(m);
    for (int32_t k = 0; k < n; ++k) out[body->symbolic.perm[k]] = body->inverse.diagonal[k];
    return abi::kMatrixOk;
  });
}

int32_t mx_selected_inverse(MatrixObject* m, double* out) {
  if (!m || !m->internal || !out) return abi::kMatrixMissing;
  if (m->kind != abi::kMatrixSparse) return abi::kMatrixWrongKind;
  return guarded([&]() -> int32_t {
    if (int32_t rc = ensure_selected_inverse(m, true)) return rc;
    MatrixBody* body = body_of(m);
    const SparseStorage& s = body->storage;
    const SymbolicAnalysis& a = body->symbolic;
    for (int32_t r = 0; r < s.order; ++r) {
      for (int32_t p = s.row_starts[r]; p < s.row_starts[r + 1]; ++p) {
        out[p] = selected_inverse_at(a, body->factor, body->inverse, a.pinv[r],
                                     a.pinv[s.column_indexes[p]]);
      }
    }
    return abi::kMatrixOk;
  });
}

int32_t mx_dropped_pivots(MatrixObject* m, uint8_t* out) {
  if (!m || !m->internal || !out) return abi::kMatrixMissing;
  if (m->kind != abi::kMatrixSparse) return abi::kMatrixWrongKind;
  return guarded([&]() -> int32_t {
    if (int32_t rc = ensure_factored(m)) return rc;
    MatrixBody* body = body_of(m);
    for (int32_t k = 0; k < m->order; ++k) out[body->symbolic.perm[k]] = body->factor.dropped[k];
    return abi::kMatrixOk;
  });
}

int32_t mx_fix_pivots(MatrixObject* m, const uint8_t* drop, int32_t count) {
  if (!m || !m->internal || (!drop && count > 0)) return abi::kMatrixMissing;
  if (m->kind != abi::kMatrixSparse) return abi::kMatrixWrongKind;
  if (count < 0 || count > m->order) return abi::kMatrixBadOrder;
  return guarded([&]() -> int32_t {
    MatrixBody* body = body_of(m);
    body->pivot_rules.resize(count);
    for (int32_t i = 0; i < count; ++i) {
      body->pivot_rules[i] =
          static_cast<uint8_t>(drop[i] != 0 ? PivotRule::kDrop : PivotRule::kKeep);
    }
    body->factor.valid = false;
    body->inverse_valid = false;
    if (m->state == abi::kMatrixStateFactored) m->state = abi::kMatrixStateFinished;
    return abi::kMatrixOk;
  });
}

int32_t mx_invert_block(MatrixObject* b, int32_t mode, double tolerance) {
  if (!b || !b->internal) return abi::kMatrixMissing;
  if (b->kind == abi::kMatrixSparse) return abi::kMatrixWrongKind;
  return guarded([&]() -> int32_t {
    MatrixBody* body = body_of(b);
    const int32_t n = b->order;
    if (b->kind == abi::kMatrixDense) {
      return factor_packed_block(body->block.data(), n, 0, tolerance, &b->log_determinant,
                                 &b->rank);
    }
    // A diagonal block is the packed rule applied to a diagonal: each element its own pivot.
    const double tol = std::isnan(tolerance) || std::isinf(tolerance) ? kDefaultPivotTolerance
                                                                      : tolerance;
    // Its logs are summed with the rounding of each addition carried (two-sum): a variance
    // component's block repeats one value over every level, and a plain sum of thousands of
    // equal logs takes a rounding that moves between nearby parameter points by more than the
    // last steps of a fit change the objective.
    b->rank = 0;
    b->log_determinant = 0.0;
    double sum = 0.0, error = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      const double v = body->block[i];
      if (!(v > std::fabs(v) * tol)) {
        if (v < -1e-4 || std::isnan(v)) return abi::kMatrixSingular;
        body->block[i] = 0.0;
        continue;
      }
      const double x = std::log(v);
      const double t = sum + x;
      const double back = t - sum;
      error += (sum - (t - back)) + (x - back);
      sum = t;
      ++b->rank;
      body->block[i] = 1.0 / v;
    }
    b->log_determinant = sum + error;
    return abi::kMatrixOk;
  });
}

int32_t mx_dense_rows(MatrixObject* m, double* packed, int32_t mode) {
  if (!m || !m->internal || !packed) return abi::kMatrixMissing;
  MatrixBody* body = body_of(m);
  const int64_t n = m->order;
  if (m->kind == abi::kMatrixDense) {
    std::copy(body->block.begin(), body->block.end(), packed);
    return abi::kMatrixOk;
  }
  std::fill(packed, packed + n * (n + 1) / 2, 0.0);
  if (m->kind == abi::kMatrixDiagonal) {
    for (int64_t i = 0; i < n; ++i) packed[packed_at(i, i)] = body->block[i];
    return abi::kMatrixOk;
  }
  if (!body->finished) return abi::kMatrixNotFinished;
  const SparseStorage& s = body->storage;
  for (int32_t i = 0; i < s.order; ++i) {
    for (int32_t p = s.row_starts[i]; p < s.row_starts[i + 1]; ++p) {
      packed[packed_at(s.column_indexes[p], i)] = s.values[p];
    }
  }
  return abi::kMatrixOk;
}

int32_t mx_lcl(MatrixObject* m, const double* l_rows, double* packed, int32_t rows,
               int32_t storage) {
  if (!m || !m->internal || !l_rows || !packed) return abi::kMatrixMissing;
  if (rows < 0) return abi::kMatrixBadOrder;
  if (storage != abi::kPackedLowerByRows && storage != abi::kPackedLowerByColumns) {
    return abi::kMatrixWrongKind;
  }
  return guarded([&]() -> int32_t {
    const int64_t n = m->order;
    const int64_t g_count = rows;
    std::vector<double> v(static_cast<size_t>(n * rows));
    if (int32_t rc = solve_many(m, l_rows, v.data(), rows)) return rc;
    for (int64_t g = 0; g < g_count; ++g) {
      for (int64_t h = 0; h <= g; ++h) {
        double s = 0.0;
        for (int64_t k = 0; k < n; ++k) s += l_rows[h * n + k] * v[g * n + k];
        // Element (g, h), g >= h: by rows at g(g+1)/2 + h; by columns, column h starts after
        // the h columns before it (g_count + (g_count - 1) + ... elements).
        const int64_t at = storage == abi::kPackedLowerByRows
                               ? packed_at(g, h)
                               : h * g_count - h * (h - 1) / 2 + (g - h);
        packed[at] = s;
      }
    }
    return abi::kMatrixOk;
  });
}

int32_t mx_estimability(MatrixObject* m, const double* l_rows, int32_t rows, double tolerance,
                        int32_t* not_estimable, int32_t* flags, int32_t mode) {
  if (!m || !m->internal || !l_rows || !not_estimable) return abi::kMatrixMissing;
  if (rows < 0) return abi::kMatrixBadOrder;
  return guarded([&]() -> int32_t {
    // l is estimable when l C- C = l; C- C differs from I only in the dropped columns.
    const int32_t n = m->order;
    const double tol = std::isfinite(tolerance) && tolerance > 1.49e-8 ? tolerance : 1.49e-8;
    std::vector<double> v(n), w(n);
    std::vector<double> inv;
    if (m->kind == abi::kMatrixSparse) {
      if (int32_t rc = ensure_factored(m)) return rc;
    } else if (int32_t rc = block_inverse(m, inv)) {
      return rc;
    }
    std::vector<double> full;
    if (m->kind != abi::kMatrixSparse) {
      full.assign(static_cast<size_t>(int64_t{n} * (n + 1) / 2), 0.0);
      mx_dense_rows(m, full.data(), 1);
    }
    int32_t count = 0;
    for (int32_t r = 0; r < rows; ++r) {
      const double* l = l_rows + int64_t{r} * n;
      if (int32_t rc = solve_many(m, l, v.data(), 1)) return rc;
      if (m->kind == abi::kMatrixSparse) {
        multiply_symmetric(body_of(m)->storage, v.data(), w.data());
      } else {
        multiply_packed(full, n, v.data(), w.data());
      }
      double size = 1.0, gap = 0.0;
      for (int32_t k = 0; k < n; ++k) {
        size = std::max(size, std::fabs(l[k]));
        gap = std::max(gap, std::fabs(l[k] - w[k]));
      }
      const bool fails = !(gap <= tol * size);
      count += fails ? 1 : 0;
      if (flags) flags[r] = fails ? 1 : 0;
    }
    *not_estimable = count;
    return abi::kMatrixOk;
  });
}

int32_t mx_quadratic_form(MatrixObject* m, const double* v, double* result, int32_t count,
                          int32_t first, int32_t last) {
  if (!m || !m->internal || !v || !result) return abi::kMatrixMissing;
  if (first < 0 || last >= m->order || first > last + 1) return abi::kMatrixBadIndex;
  MatrixBody* body = body_of(m);
  double q = 0.0;
  if (m->kind == abi::kMatrixSparse) {
    if (!body->finished) return abi::kMatrixNotFinished;
    const SparseStorage& s = body->storage;
    for (int32_t i = first; i <= last; ++i) {
      for (int32_t p = s.row_starts[i]; p < s.row_starts[i + 1]; ++p) {
        const auto j = static_cast<int32_t>(s.column_indexes[p]);
        if (j > last) continue;
        q += (i == j ? 1.0 : 2.0) * v[i] * s.values[p] * v[j];
      }
    }
  } else {
    for (int32_t i = first; i <= last; ++i) {
      if (m->kind == abi::kMatrixDiagonal) {
        q += v[i] * body->block[i] * v[i];
        continue;
      }
      for (int32_t j = first; j < i; ++j) q += 2.0 * v[i] * body->block[packed_at(i, j)] * v[j];
      q += v[i] * body->block[packed_at(i, i)] * v[i];
    }
  }
  *result = q;
  return abi::kMatrixOk;
}

}  // namespace qor::matrix

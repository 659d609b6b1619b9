// Up-looking LDL' factorization (Davis, "Algorithm 849: A concise sparse Cholesky factorization
// package", 2005) extended by pivot dropping. Row k of L comes from a sparse triangular solve
// along the elimination tree; a dropped pivot zeroes row k and, through 1/d_k = 0, column k.
// Rows of the dense tail stop their solve at the tail: what is left of them is the Schur
// complement, factored densely (dense_tail.h) and copied back into the column storage.
#include "ldl_factor.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>

#include "dense_tail.h"

namespace qor::matrix {
namespace {

// Columns of L the row solve prefetches ahead of the one it updates with.
constexpr int32_t kPrefetchAhead = 4;

}  // namespace

bool drop_pivot(PivotRule rule, double d, double scale, double tolerance, int32_t& code) {
  code = 0;
  if (rule == PivotRule::kDrop) return true;
  if (!std::isfinite(d)) {
    code = 103;
    return true;
  }
  if (rule == PivotRule::kKeep && d > 0.0) return false;
  if (d > tolerance * scale) return false;
  if (d < -indefinite_margin(tolerance) * scale) code = 103;
  return true;
}

int32_t factor_ldl(const SymbolicAnalysis& a, const double* values, double tolerance,
                   const std::vector<uint8_t>& rules, LdlFactor& f) {
  const int32_t n = a.order;
  const int64_t nl = a.factor_entries();
  f.valid = false;
  f.rows.resize(nl);   // every entry is written below
  f.lower.resize(nl);
  f.pivots.assign(n, 0.0);
  f.dropped.assign(n, 0);
  f.rank = 0;
  f.log_determinant = 0.0;

  const int32_t d0 = a.dense_start, m = n - d0;
  f.dense.resize(static_cast<size_t>(int64_t{m} * m));  // every element is written below
  // C's entries in the order the columns read them: one gather whose loads are independent.
  const auto stored = static_cast<int64_t>(a.value_pos.size());
  f.permuted_values.resize(stored);
  for (int64_t p = 0; p < stored; ++p) f.permuted_values[p] = values[a.value_pos[p]];
  const double* cv = f.permuted_values.data();
  FactorWork& w = f.work;
  w.y.assign(n, 0.0);
  w.pattern.resize(n);
  w.flag.assign(n, 0);
  w.filled.assign(n, 0);
  double* y = w.y.data();
  int32_t* pattern = w.pattern.data();
  int32_t* flag = w.flag.data();
  int32_t* filled = w.filled.data();
  for (int32_t k = 0; k < n; ++k) {
    // Scatter column k of the upper triangle into y and find the nonzero pattern of row k
    // among the sparse columns.
    int32_t top = n;
    flag[k] = k;
    for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) {
      int32_t i = a.row_indexes[p];
      y[i] += cv[p];
      int32_t len = 0;
      for (; i < d0 && flag[i] != k; i = a.parent[i]) {
        pattern[len++] = i;
        flag[i] = k;
      }
      while (len > 0) pattern[--top] = pattern[--len];
    }
    const double scale = std::fabs(values[a.diagonal_pos[k]]);
    double d = y[k];
    y[k] = 0.0;
    for (; top < n; ++top) {
      int32_t i = pattern[top];
      // The columns ahead are read from far apart in memory: ask for them early.
      if (top + kPrefetchAhead < n) {
        const int64_t ahead = a.factor_starts[pattern[top + kPrefetchAhead]];
        __builtin_prefetch(f.rows.data() + ahead);
        __builtin_prefetch(f.lower.data() + ahead);
      }
      double yi = y[i];
      y[i] = 0.0;
      const int64_t b = a.factor_starts[i], e = b + filled[i];
      for (int64_t p = b; p < e; ++p) y[f.rows[p]] -= f.lower[p] * yi;
      double lki = f.dropped[i] ? 0.0 : yi / f.pivots[i];
      d -= lki * yi;
      f.rows[e] = k;
      f.lower[e] = lki;
      ++filled[i];
    }
    if (k >= d0) {
      // Row k of the Schur complement (d and y[d0 .. k-1]), kept as column k of its upper
      // triangle so that it is written contiguously; mirrored below once all rows are in.
      double* column = f.dense.data() + int64_t{m} * (k - d0);
      for (int32_t j = d0; j < k; ++j) {
        column[j - d0] = y[j];
        y[j] = 0.0;
      }
      column[k - d0] = d;
      continue;
    }
    int32_t code = 0;
    if (drop_pivot(pivot_rule_of(rules, a.perm[k]), d, scale, tolerance, code)) {
      if (code != 0) return code;
      f.dropped[k] = 1;
      continue;
    }
    f.pivots[k] = d;
    f.log_determinant += std::log(d);
    ++f.rank;
  }
  if (m > 0) {
    mirror_triangle(f.dense.data(), m, true);
    w.scale.resize(m);
    w.tail_rules.resize(m);
    for (int32_t k = 0; k < m; ++k) {
      w.scale[k] = std::fabs(values[a.diagonal_pos[d0 + k]]);
      w.tail_rules[k] = static_cast<uint8_t>(pivot_rule_of(rules, a.perm[d0 + k]));
    }
    DenseTailResult tail;
    const int32_t rc = factor_dense_tail(f.dense.data(), m, w.scale.data(), tolerance,
                                         w.tail_rules.data(), f.pivots.data() + d0,
                                         f.dropped.data() + d0, tail, w.panel);
    if (rc != 0) return rc;
    f.log_determinant += tail.log_determinant;
    f.rank += tail.rank;
    for (int32_t j = 0; j < m; ++j) {
      int64_t p = a.factor_starts[d0 + j];
      for (int32_t i = j + 1; i < m; ++i, ++p) {
        f.rows[p] = d0 + i;
        f.lower[p] = f.dense[i + int64_t{m} * j];
      }
    }
  }
  // Zero the rows of dropped pivots (their multipliers never entered later pivots).
  for (int32_t i = 0; i < n; ++i) {
    // Each sparse column got exactly the entries the analysis counted (none left unwritten).
    assert(i >= d0 || filled[i] == a.factor_starts[i + 1] - a.factor_starts[i]);
    for (int64_t p = a.factor_starts[i]; p < a.factor_starts[i + 1]; ++p) {
      if (f.dropped[f.rows[p]]) f.lower[p] = 0.0;
    }
  }
  f.valid = true;
  return 0;
}

bool factored_from(const SymbolicAnalysis& a, const LdlFactor& f, const double* values,
                   int64_t count) {
  if (!f.valid || count != static_cast<int64_t>(a.value_pos.size()) ||
      f.permuted_values.size() != a.value_pos.size()) {
    return false;
  }
  // Compared as bits: -0 differs from 0, and a NaN equals itself.
  bool same = true;
  for (int64_t p = 0; p < count; ++p) {
    same &= std::bit_cast<uint64_t>(f.permuted_values[p]) ==
            std::bit_cast<uint64_t>(values[a.value_pos[p]]);
  }
  return same;
}

void solve_ldl(const SymbolicAnalysis& a, const LdlFactor& f, const double* b, double* x,
               double* w) {
  const int32_t n = a.order;
  for (int32_t k = 0; k < n; ++k) w[k] = b[a.perm[k]];
  for (int32_t j = 0; j < n; ++j) {
    const double wj = w[j];
    if (wj == 0.0) continue;
    for (int64_t p = a.factor_starts[j]; p < a.factor_starts[j + 1]; ++p) {
      w[f.rows[p]] -= f.lower[p] * wj;
    }
  }
  for (int32_t j = 0; j < n; ++j) w[j] = f.dropped[j] ? 0.0 : w[j] / f.pivots[j];
  for (int32_t j = n - 1; j >= 0; --j) {
    double s = w[j];
    for (int64_t p = a.factor_starts[j]; p < a.factor_starts[j + 1]; ++p) {
      s -= f.lower[p] * w[f.rows[p]];
    }
    w[j] = f.dropped[j] ? 0.0 : s;
  }
  for (int32_t k = 0; k < n; ++k) x[a.perm[k]] = w[k];
}

}  // namespace qor::matrix

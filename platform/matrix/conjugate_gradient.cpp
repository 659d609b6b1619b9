// Iterative solve of the assembled equations: Jacobi-preconditioned conjugate gradients with
// the exact residual every 50 iterations, stopping when r'M^-1 r <= tol^2 times its start or
// falls to the rounding of b'M^-1 b, as the data-pass solve of the module does. The context's callback sees every iteration.
// Aliased fixed columns stay at 0, as in the direct solve.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ldl_factor.h"
#include "matrix_body.h"
#include "symbolic_analysis.h"

namespace qor::matrix {
namespace {

// Relative size of the rounding in a residual r = b - C x: r'M^-1 r at or below its square
// times b'M^-1 b is rounding alone.
constexpr double kRoundingLevel = 1e-14;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Marks in `aliased` (by column) the fixed columns the direct solve drops: those fixed by
// mx_fix_pivots, or else those that the leading fixed block, factored in natural order with
// the object's tolerance, shows to be combinations of earlier columns. The direct solve
// eliminates the fixed columns last in natural order, so it drops the same pivots: a column
// of X is dependent on earlier ones in X'R^-1X exactly when it is in the Schur complement.
// 103 when the fixed block is indefinite.
int32_t mark_aliased_columns(MatrixObject* m, std::vector<uint8_t>& aliased) {
  MatrixBody* body = body_of(m);
  const SparseStorage& s = body->storage;
  const int32_t n = s.order;
  aliased.assign(n, 0);
  if (!body->pivot_rules.empty()) {
    const int32_t count = std::min<int32_t>(n, static_cast<int32_t>(body->pivot_rules.size()));
    for (int32_t i = 0; i < count; ++i) {
      aliased[i] = pivot_rule_of(body->pivot_rules, i) == PivotRule::kDrop;
    }
    return abi::kMatrixOk;
  }
  const int32_t f = m->fixed_columns < 0 ? n : std::min(m->fixed_columns, n);
  if (f == 0) return abi::kMatrixOk;
  SparseStorage block;
  block.order = f;
  block.row_starts.assign(static_cast<size_t>(f) + 1, 0);
  for (int32_t i = 0; i < f; ++i) {
    for (int32_t p = s.row_starts[i]; p < s.row_starts[i + 1]; ++p) {
      if (s.column_indexes[p] >= static_cast<uint32_t>(f)) break;  // columns ascend
      block.column_indexes.push_back(s.column_indexes[p]);
      block.values.push_back(s.values[p]);
    }
    block.row_starts[i + 1] = static_cast<int32_t>(block.values.size());
  }
  SymbolicAnalysis analysis;
  if (!analyze_pattern(block, -1, analysis)) return abi::kMatrixNoMemory;
  LdlFactor factor;
  if (int32_t rc = factor_ldl(analysis, block.values.data(), body->tolerance, {}, factor)) {
    return rc;
  }
  for (int32_t k = 0; k < f; ++k) aliased[analysis.perm[k]] = factor.dropped[k];
  return abi::kMatrixOk;
}

int32_t solve_one(MatrixObject* m, const std::vector<uint8_t>& aliased, const double* rhs,
                  double* x, double tol, int32_t limit, int32_t* iterations, double* criterion) {
  const SparseStorage& s = body_of(m)->storage;
  const int32_t n = s.order;
  abi::MatrixIterationCallback callback =
      m->context && m->context->iteration_callback_cell ? *m->context->iteration_callback_cell
                                                        : nullptr;
  std::vector<double> r(n), d(n), q(n), precond(n), xv(n);
  for (int32_t i = 0; i < n; ++i) {
    const double diag = s.values[s.row_starts[i]];
    // A zero preconditioner keeps the column's solution at its start, 0. Any positive diagonal
    // preconditions its column, whatever its units; which columns drop is decided by the
    // factorization of the fixed block, relative to each column.
    precond[i] = !(diag > 0.0) || aliased[i] ? 0.0 : 1.0 / diag;
    xv[i] = precond[i] * rhs[i];
  }
  multiply_symmetric(s, xv.data(), q.data());
  for (int32_t i = 0; i < n; ++i) {
    r[i] = rhs[i] - q[i];
    d[i] = precond[i] * r[i];
  }
  double delta = dot(r, d);
  const double delta0 = delta;
  // The residual cannot fall below the rounding of the products that form it: a start that
  // is already the solution (C diagonal) leaves only that rounding, and iterating on it
  // divides by a curvature of 0.
  double rhs_size = 0.0;
  for (int32_t i = 0; i < n; ++i) rhs_size += precond[i] * rhs[i] * rhs[i];
  const double noise = kRoundingLevel * kRoundingLevel * rhs_size;
  int32_t it = 0;
  while (tol * tol * delta0 < delta && noise < delta) {
    multiply_symmetric(s, d.data(), q.data());
    const double alpha = delta / dot(d, q);
    for (int32_t i = 0; i < n; ++i) xv[i] += alpha * d[i];
    if (it % 50 == 0) {
      multiply_symmetric(s, xv.data(), q.data());
      for (int32_t i = 0; i < n; ++i) r[i] = rhs[i] - q[i];
    } else {
      for (int32_t i = 0; i < n; ++i) r[i] -= alpha * q[i];
    }
    for (int32_t i = 0; i < n; ++i) q[i] = precond[i] * r[i];
    const double next = dot(r, q);
    for (int32_t i = 0; i < n; ++i) d[i] = q[i] + (next / delta) * d[i];
    ++it;
    if (callback) callback(m->proc_state, it, next);
    delta = next;
    if (!std::isfinite(delta)) break;
    if (it >= limit) break;
  }
  std::copy(xv.begin(), xv.end(), x);
  *iterations = it;
  *criterion = delta;
  if (!std::isfinite(delta)) return abi::kMatrixSingular;
  return tol * tol * delta0 < delta && noise < delta ? abi::kMatrixNotConverged : abi::kMatrixOk;
}

}  // namespace

int32_t mx_solve_iterative(MatrixObject* m, const double* rhs, double* x, int32_t count,
                           double tolerance, int32_t max_iterations, int32_t* iterations,
                           double* criterion) {
  if (!m || !m->internal || !rhs || !x || !iterations || !criterion) return abi::kMatrixMissing;
  if (m->kind != abi::kMatrixSparse) return abi::kMatrixWrongKind;
  if (!body_of(m)->finished) return abi::kMatrixNotFinished;
  *iterations = 0;
  *criterion = 0.0;
  if (max_iterations < 1) return abi::kMatrixOk;
  return guarded([&]() -> int32_t {
    const int64_t n = m->order;
    std::vector<uint8_t> aliased;
    if (int32_t rc = mark_aliased_columns(m, aliased)) return rc;
    int32_t worst = abi::kMatrixOk;
    for (int32_t r = 0; r < count; ++r) {
      const int32_t rc = solve_one(m, aliased, rhs + r * n, x + r * n, tolerance, max_iterations,
                                   iterations, criterion);
      if (rc == abi::kMatrixSingular) return rc;
      if (rc != abi::kMatrixOk) worst = rc;
    }
    return worst;
  });
}

}  // namespace qor::matrix

// Iterative solve of the assembled equations: Jacobi-preconditioned conjugate gradients with
// the exact residual every 50 iterations, stopping when r'M^-1 r <= tol^2 times its start, as
// the data-pass solve of the module does. The context's callback sees every iteration.
#include <cmath>
#include <vector>

#include "matrix_body.h"

namespace qor::matrix {
namespace {

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

int32_t solve_one(MatrixObject* m, const double* rhs, double* x, double tol, int32_t limit,
                  int32_t* iterations, double* criterion) {
  const SparseStorage& s = body_of(m)->storage;
  const int32_t n = s.order;
  const double floor = m->context && m->context->settings.singular > 0.0
                           ? m->context->settings.singular
                           : MatrixBody::kDefaultTolerance;
  abi::MatrixIterationCallback callback =
      m->context && m->context->iteration_callback_cell ? *m->context->iteration_callback_cell
                                                        : nullptr;
  std::vector<double> r(n), d(n), q(n), precond(n), xv(n);
  for (int32_t i = 0; i < n; ++i) {
    const double diag = s.values[s.row_starts[i]];
    precond[i] = diag < floor ? 0.0 : 1.0 / diag;
    xv[i] = precond[i] * rhs[i];
  }
  multiply_symmetric(s, xv.data(), q.data());
  for (int32_t i = 0; i < n; ++i) {
    r[i] = rhs[i] - q[i];
    d[i] = precond[i] * r[i];
  }
  double delta = dot(r, d);
  const double delta0 = delta;
  int32_t it = 0;
  while (tol * tol * delta0 < delta) {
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
  return tol * tol * delta0 < delta ? abi::kMatrixNotConverged : abi::kMatrixOk;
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
    int32_t worst = abi::kMatrixOk;
    for (int32_t r = 0; r < count; ++r) {
      const int32_t rc = solve_one(m, rhs + r * n, x + r * n, tolerance, max_iterations,
                                   iterations, criterion);
      if (rc == abi::kMatrixSingular) return rc;
      if (rc != abi::kMatrixOk) worst = rc;
    }
    return worst;
  });
}

}  // namespace qor::matrix

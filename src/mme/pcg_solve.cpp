// Jacobi-preconditioned conjugate gradients over the data for C [b; u] = rhs: the diagonal and
// the right-hand side from one pass, then one pass per iteration for C d, with the exact
// residual every 50 iterations. Stops when r'M r <= TOL^2 times its start, at the iteration
// limit, or with a failure when the curvature d'C d is not positive or a value is not finite.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/data_operator.h"
#include "mme/data_solve.h"
#include "mme/group_objects.h"
#include "mme/response_shift.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {
constexpr std::int32_t kExactResidualInterval = 50;
// Relative size of the rounding in a residual r = b - C x: r'M^-1 r at or below its square
// times b'M^-1 b is rounding alone.
constexpr double kRoundingLevel = 1e-14;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// A sparse object of the group's matrix context, released when the scope ends.
class ScratchSparse {
 public:
  ScratchSparse(const GroupWork& work, std::int32_t order) : slot_(work.matrix_context) {
    qor::abi::MatrixContext* ctx = slot_;
    if (order <= 0) return;
    if (ctx == nullptr || ctx->factory == nullptr || ctx->factory->mx_create_sparse == nullptr) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    }
    if (const std::int32_t c = ctx->factory->mx_create_sparse(ctx, &m_, order); c != 0 || m_ == nullptr) {
      end_step_on_matrix_code(c != 0 ? c : qor::abi::kMatrixMissing);
    }
  }
  // A step that ends while the matrix is alive has its context (and the matrix with it)
  // released by the host's clean-up before the unwinding gets here: the slot is then empty.
  ~ScratchSparse() {
    if (m_ != nullptr && slot_ != nullptr) slot_->factory->mx_release(slot_, &m_);
  }
  ScratchSparse(const ScratchSparse&) = delete;
  ScratchSparse& operator=(const ScratchSparse&) = delete;
  AbiMatrix* get() const { return m_; }

 private:
  qor::abi::MatrixContext* const& slot_;  // the group's context slot, emptied by its release
  AbiMatrix* m_ = nullptr;
};

// Zeroes the preconditioner of every fixed column that X'WX, factored in column order, shows
// to be a linear combination of earlier columns: its solution stays 0, as in the direct
// solve, which eliminates the fixed columns last in their natural order and drops the same
// pivots. Without it the iterations would settle on one of the many solutions of the
// singular equations instead.
void drop_aliased_fixed_columns(const GroupWork& work, AbiMatrix* xx, std::int32_t p,
                                std::vector<double>* preconditioner) {
  if (xx == nullptr) return;
  finish_matrix(xx);
  follow_shift_aliasing(work, xx);
  std::vector<double> inverse_diagonal(static_cast<std::size_t>(p), 0.0);
  const std::int32_t code = xx->methods->mx_inverse_diagonal == nullptr
                                ? qor::abi::kMatrixMissing
                                : xx->methods->mx_inverse_diagonal(xx, inverse_diagonal.data());
  // Values that are not finite (or X'WX not positive semi-definite) leave every column in:
  // the iterations then stop on the same values with their own failure.
  if (code == qor::abi::kMatrixSingular) return;
  if (code != 0) {
    end_step_on_matrix_code(code);
  }
  for (std::int32_t k = 0; k < p; ++k)
    if (inverse_diagonal[k] == 0.0) (*preconditioner)[k] = 0.0;
}

// The failure of iteration `iteration`: a curvature d'C d that is not positive, or a
// criterion (or solution) that is not finite.
void report_breakdown(int message, std::int32_t iteration, double value) {
  host_issue_message(kCatalog, message, static_cast<std::int64_t>(iteration), value);
}

}  // namespace

int multiply_equations_by_data(double* out, const FitContext& fit, const double* v) {
  DataOperator op(fit);
  if (!op.prepare()) return kPcgIndefiniteG;
  op.multiply(v, out);
  return 0;
}

int compute_repeated_diagonal(const FitContext& fit, double* diagonal) {
  DataOperator op(fit);
  if (!op.prepare()) return kPcgIndefiniteG;
  op.accumulate_diagonal(diagonal, fit.work.rhs, nullptr);
  return 0;
}

namespace {

int iterate(const FitContext& fit, double tolerance, std::int32_t limit, std::int32_t* iterations) {
  const auto n = static_cast<std::size_t>(fit.work.pq);
  DataOperator op(fit);
  if (!op.prepare()) return kPcgIndefiniteG;

  // The data part of the diagonal and of the right-hand side, X'WX for the aliasing, then G.
  // The iterations solve for the right-hand side of the response less its shift (when the
  // group keeps one), whose solution keeps the digits a response far from 0 would round away;
  // the fixed-effect solutions take it back at the end.
  std::vector<double> m(n, 0.0);
  std::memset(fit.work.rhs, 0, sizeof(double) * n);
  if (fit.work.rhs_rounding != nullptr) std::memset(fit.work.rhs_rounding, 0, sizeof(double) * n);
  fit.work.shift_pending = fit.work.shifted_sums = 0;
  double* shifted_rhs = fit.work.shift_columns > 0 ? fit.work.shifted_rhs : nullptr;
  if (shifted_rhs != nullptr) std::memset(shifted_rhs, 0, sizeof(double) * n);
  {
    ScratchSparse xx(fit.work, fit.work.p);
    op.accumulate_diagonal(m.data(), fit.work.rhs, xx.get(), shifted_rhs);
    op.add_g_diagonal(m.data());
    // Any positive diagonal preconditions its column, whatever its units (a covariate in units
    // of 1e-8 has a diagonal near 1e-16); which fixed columns drop is X'WX's decision below.
    for (double& v : m) v = v > 0.0 ? 1.0 / v : 0.0;
    drop_aliased_fixed_columns(fit.work, xx.get(), fit.work.p, &m);
  }
  const bool shifted = shifted_rhs != nullptr && fit.work.p > 0 && fit.work.shift_coefficients != nullptr;
  const double* solved_rhs = shifted_rhs != nullptr ? shifted_rhs : fit.work.rhs;
  const std::vector<double> rhs(solved_rhs, solved_rhs + n);

  std::vector<double> x(n), r(n), d(n), q(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = m[i] * rhs[i];
  op.multiply(x.data(), q.data());
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = rhs[i] - q[i];
    d[i] = m[i] * r[i];
  }
  double delta = dot(r, d);
  const double delta0 = delta;
  fit.work.solver_criterion = delta0;
  if (!std::isfinite(delta0)) {
    report_breakdown(msg::kPcgNotFinite, 0, delta0);
    return kPcgBreakdown;
  }

  auto* ctx = fit.work.matrix_context;
  const qor::abi::MatrixIterationCallback report = ctx != nullptr ? ctx->iteration_callback : nullptr;
  FitContext context = fit;  // what the callback receives
  // The residual cannot fall below the rounding of the products that form it: a start that
  // is already the solution (C diagonal) leaves only that rounding, and iterating on it
  // divides by a curvature of 0.
  double rhs_size = 0.0;
  for (std::size_t k = 0; k < n; ++k) rhs_size += m[k] * rhs[k] * rhs[k];
  const double target = std::max(tolerance * tolerance * delta0, kRoundingLevel * kRoundingLevel * rhs_size);
  std::int32_t i = 0;
  while (target < delta) {
    if (fit.options.lognote) host_issue_message(kCatalog, msg::kPcgIterationNote, static_cast<std::int64_t>(i));
    op.multiply(d.data(), q.data());
    const double curvature = dot(d, q);
    if (!(curvature > 0.0) || !std::isfinite(curvature)) {
      *iterations = i;
      report_breakdown(std::isfinite(curvature) ? msg::kPcgCurvature : msg::kPcgNotFinite, i + 1, curvature);
      return kPcgBreakdown;
    }
    const double alpha = delta / curvature;
    for (std::size_t k = 0; k < n; ++k) x[k] += alpha * d[k];
    if (i % kExactResidualInterval == 0) {
      op.multiply(x.data(), q.data());
      for (std::size_t k = 0; k < n; ++k) r[k] = rhs[k] - q[k];
    } else {
      for (std::size_t k = 0; k < n; ++k) r[k] -= alpha * q[k];
    }
    for (std::size_t k = 0; k < n; ++k) q[k] = m[k] * r[k];
    const double next = dot(r, q);
    if (!std::isfinite(next)) {
      *iterations = i + 1;
      fit.work.solver_criterion = next;
      report_breakdown(msg::kPcgNotFinite, i + 1, next);
      return kPcgBreakdown;
    }
    const double beta = next / delta;
    for (std::size_t k = 0; k < n; ++k) d[k] = q[k] + beta * d[k];
    ++i;
    if (report != nullptr) report(&context, i, next);
    delta = next;
    fit.work.solver_criterion = delta;
    if (i >= limit) break;
  }
  for (double v : x) {
    if (!std::isfinite(v)) {
      *iterations = i;
      report_breakdown(msg::kPcgNotFinite, i, delta);
      return kPcgBreakdown;
    }
  }
  std::memcpy(fit.results.solution, x.data(), sizeof(double) * n);
  for (std::int32_t j = 0; j < fit.work.shift_columns && shifted; ++j) fit.results.solution[j] += fit.work.shift_coefficients[j];
  *iterations = i;
  return target < delta ? kPcgNotConverged : kPcgConverged;
}

}  // namespace

int solve_pcg(const FitContext& fit, double tolerance, std::int32_t limit, std::int32_t* iterations) {
  *iterations = 0;
  if (limit < 1 || fit.work.pq <= 0) return kPcgConverged;
  try {
    return iterate(fit, tolerance, limit, iterations);
  } catch (const std::bad_alloc&) {
    end_step(kOutOfMemory);
  }
}

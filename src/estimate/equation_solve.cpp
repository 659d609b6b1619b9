// The solve of the mixed-model equations over the matrix extension: direct (factor and solve)
// or the extension's iterative solve, and the state the objective reads after it.
#include "estimate/equation_solve.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "estimate/reml_objective.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/mixed_model_equations.h"
#include "mme/relative_factor.h"
#include "qor/abi/missing_value.h"
#include "numeric/compensated_sum.h"
#include "numeric/cpu_dispatch.h"

using qor::abi::kMatrixMissing;
using AbiMatrix = qor::abi::MatrixObject;

namespace {

AbiMatrix* equations_of(const GroupWork& work) { return work.mme_matrix; }

double dot(const double* a, const double* b, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// b'Cb - 2 b'rhs over the stored upper triangle of a sparse C, row by row (a fixed order).
QOR_ALWAYS_INLINE CompensatedSum excess_sum_body(const AbiMatrix* c, const double* values, const double* rhs,
                                                 const double* rhs_rounding, const double* b, std::int32_t order) {
  CompensatedSum sum;
  for (std::int32_t i = 0; i < order; ++i) {
    const double bi = b[i];
    if (bi == 0.0) continue;
    sum.add_product(-2.0 * bi, rhs[i]);
    if (rhs_rounding != nullptr) sum.add_product(-2.0 * bi, rhs_rounding[i]);
    for (std::int32_t p = c->row_starts[i]; p < c->row_starts[i + 1]; ++p) {
      const std::uint32_t j = c->column_indexes[p];
      // (k b_i) C_ij b_j with k = 1 on the diagonal and 2 off it: the first product split
      // exactly, its rounding times b_j added as a term of its own.
      const double scaled = (j == static_cast<std::uint32_t>(i) ? 1.0 : 2.0) * bi;
      const double first = scaled * values[p];
      const double first_rounding = std::fma(scaled, values[p], -first);
      sum.add_product(first, b[j]);
      sum.add(first_rounding * b[j]);
    }
  }
  return sum;
}

// Two builds of the same operations: without the processor's fused multiply-add each std::fma
// is a call into the maths library, around which the running sum goes to memory and back, three
// times a term.
CompensatedSum excess_sum_generic(const AbiMatrix* c, const double* values, const double* rhs,
                                  const double* rhs_rounding, const double* b, std::int32_t order) {
  return excess_sum_body(c, values, rhs, rhs_rounding, b, order);
}
QOR_FUSED_TARGET CompensatedSum excess_sum_fused(const AbiMatrix* c, const double* values, const double* rhs,
                                                 const double* rhs_rounding, const double* b, std::int32_t order) {
  return excess_sum_body(c, values, rhs, rhs_rounding, b, order);
}

// `relative` is the solution in the relative form's coordinates (empty when C does not hold
// it): the stored values are then C', not the C of b and rhs. The sum runs over C's own values
// (the kept data part on the relative blocks) and adds the blocks' u'(L L')^-1 u = w'w.
void sum_excess(const AbiMatrix* c, const double* rhs, const double* rhs_rounding, const double* b, std::int32_t order,
                const std::vector<double>& relative, SolveSummary& s) {
  if (c->kind != qor::abi::kMatrixSparse || c->values == nullptr || c->row_starts == nullptr ||
      c->column_indexes == nullptr || c->order != order) {
    return;
  }
  const double* values = c->values;
  std::vector<double> original;
  if (holds_relative_form(c)) {
    if (relative.size() != static_cast<std::size_t>(order) || !original_equation_values(c, original)) return;
    values = original.data();
  }
  CompensatedSum sum = fused_multiply_add_path()
                           ? excess_sum_fused(c, values, rhs, rhs_rounding, b, order)
                           : excess_sum_generic(c, values, rhs, rhs_rounding, b, order);
  if (!original.empty()) sum.add(relative_squares(c, relative));
  const double value = sum.value();
  if (!std::isfinite(value)) return;
  CompensatedSum rest = sum;
  rest.add(-value);
  s.excess = value;
  s.excess_rounding = rest.value();
  s.excess_summed = true;
}

// The solve's sums into the state (y'Py from the y'R^-1y of the rhs it solved for), and the
// shift columns' solutions take back the shift that rhs's response had.
void store_solve(const GroupWork& work, GroupResults& results, const SolveSummary& s) {
  results.rank_c = s.rank;
  results.fit_sums.logdet_c = s.logdet_c;
  results.fit_sums.b_rhs = s.b_rhs;
  results.fit_sums.y_p_y = residual_quadratic(solve_y_rinv_y(work, results), s);
  take_back_response_shift(work, results);
}

}  // namespace

SolveSummary solve_mixed_model_equations(AbiMatrix* c, const double* rhs, double* solution,
                                         std::int32_t order, const SolveSettings& settings,
                                         const double* rhs_rounding) {
  SolveSummary s;
  std::vector<double> relative;
  if (c == nullptr || c->methods == nullptr) {
    s.code = kMatrixMissing;
    return s;
  }
  if (settings.method == SolveMethod::iterative) {
    if (c->methods->mx_solve_iterative == nullptr) {
      s.code = kMatrixMissing;
      return s;
    }
    s.code = c->methods->mx_solve_iterative(c, rhs, solution, 1, settings.tolerance,
                                            settings.max_iterations, &s.iterations, &s.criterion);
    if (s.code != 0 && s.code != qor::abi::kMatrixNotConverged) return s;
    s.rank = c->order;
    s.logdet_c = missing_value();
  } else {
    if (c->methods->mx_solve == nullptr) {
      s.code = kMatrixMissing;
      return s;
    }
    s.code = solve_equations_system(c, rhs, solution, 1, &relative);
    if (s.code != 0) return s;
    s.rank = c->rank;
    s.logdet_c = c->log_determinant;
  }
  s.b_rhs = dot(solution, rhs, order) + (rhs_rounding != nullptr ? dot(solution, rhs_rounding, order) : 0.0);
  sum_excess(c, rhs, rhs_rounding, solution, order, relative, s);
  return s;
}

double residual_quadratic(double y_rinv_y, const SolveSummary& s) {
  if (!s.excess_summed) return y_rinv_y - s.b_rhs;
  CompensatedSum sum;
  sum.add(y_rinv_y);
  sum.add(s.excess);
  sum.add(s.excess_rounding);
  return sum.value();
}

SolveSettings solve_settings(const StepOptions& options, const GroupWork& work) {
  SolveSettings settings;
  if (options.blup && options.blup_method == BlupMethod::kIoc) {
    settings.method = SolveMethod::iterative;
    settings.tolerance = options.blup_tol;
    settings.max_iterations = options.blup_maxiter < 0 ? work.pq + 2 : options.blup_maxiter;
  }
  return settings;
}

int solve_equations(const FitContext& fit) {
  if (fit.results.obs_used == 0) return 0;
  AbiMatrix* c = equations_of(fit.work);
  if (c == nullptr) {
    fit.results.fit_sums.b_rhs = 0.0;
    fit.results.fit_sums.y_p_y = fit.results.fit_sums.y_rinv_y;
    return 0;
  }
  const SolveSummary s =
      solve_mixed_model_equations(c, solve_rhs(fit.work), fit.results.solution, fit.work.pq, solve_settings(fit.options, fit.work),
                                  fit.work.rhs_rounding);
  if (s.code != 0 && s.code != qor::abi::kMatrixNotConverged) {
    end_step_on_matrix_code(s.code);
  }
  store_solve(fit.work, fit.results, s);
  restore_response_shift(fit.work, fit.results);
  return 0;
}

int write_inverse_diagonal(const FitContext& fit) {
  AbiMatrix* c = equations_of(fit.work);
  if (c == nullptr || c->methods == nullptr || c->methods->mx_inverse_diagonal == nullptr) {
    return kMatrixMissing;
  }
  return equations_inverse_diagonal(c, fit.results.c_inverse_diagonal);
}

double profiled_residual_variance(const GroupResults& results) {
  const std::int64_t df = results.obs_used - results.rank_x;
  return df > 0 ? results.fit_sums.y_p_y / static_cast<double>(df) : 0.0;
}

int solve_and_profile(const FitContext& fit) {
  if (fit.results.obs_used == 0 || fit.work.mme_matrix == nullptr) return 0;
  AbiMatrix* c = equations_of(fit.work);
  SolveSettings direct;
  const SolveSummary s =
      solve_mixed_model_equations(c, solve_rhs(fit.work), fit.results.solution, fit.work.pq, direct, fit.work.rhs_rounding);
  if (s.code != 0) {
    end_step_on_matrix_code(s.code);
  }
  if (const int d = write_inverse_diagonal(fit); d != 0) {
    end_step_on_matrix_code(d);
  }
  store_solve(fit.work, fit.results, s);
  restore_response_shift(fit.work, fit.results);
  if (!fit.work.noprofile) {
    fit.results.residual_variance = profiled_residual_variance(fit.results);
    if (fit.work.residual_param_index >= 0 && fit.work.covparm_work != nullptr) {
      fit.work.covparm_work[fit.work.residual_param_index] = fit.results.residual_variance;
    }
  }
  compute_objective(fit);
  return 0;
}

// The solve of the mixed-model equations over the matrix extension: direct (factor and solve)
// or the extension's iterative solve, and the state the objective reads after it.
#include "estimate/equation_solve.h"

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "estimate/reml_objective.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/relative_factor.h"
#include "qor/abi/missing_value.h"

using qor::abi::kMatrixMissing;
using AbiMatrix = qor::abi::MatrixObject;

namespace {

AbiMatrix* equations_of(const GroupWork& work) { return work.mme_matrix; }

double dot(const double* a, const double* b, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void store_solve(GroupResults& results, const SolveSummary& s) {
  results.rank_c = s.rank;
  results.fit_sums.logdet_c = s.logdet_c;
  results.fit_sums.b_rhs = s.b_rhs;
  results.fit_sums.y_p_y = results.fit_sums.y_rinv_y - s.b_rhs;
}

}  // namespace

SolveSummary solve_mixed_model_equations(AbiMatrix* c, const double* rhs, double* solution,
                                         std::int32_t order, const SolveSettings& settings) {
  SolveSummary s;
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
    s.code = solve_equations_system(c, rhs, solution, 1);
    if (s.code != 0) return s;
    s.rank = c->rank;
    s.logdet_c = c->log_determinant;
  }
  s.b_rhs = dot(solution, rhs, order);
  return s;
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
      solve_mixed_model_equations(c, fit.work.rhs, fit.results.solution, fit.work.pq, solve_settings(fit.options, fit.work));
  if (s.code != 0 && s.code != qor::abi::kMatrixNotConverged) {
    end_step_on_matrix_code(s.code);
  }
  store_solve(fit.results, s);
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
  const SolveSummary s = solve_mixed_model_equations(c, fit.work.rhs, fit.results.solution, fit.work.pq, direct);
  if (s.code != 0) {
    end_step_on_matrix_code(s.code);
  }
  if (const int d = write_inverse_diagonal(fit); d != 0) {
    end_step_on_matrix_code(d);
  }
  store_solve(fit.results, s);
  if (!fit.work.noprofile) {
    fit.results.residual_variance = profiled_residual_variance(fit.results);
    if (fit.work.residual_param_index >= 0 && fit.work.covparm_work != nullptr) {
      fit.work.covparm_work[fit.work.residual_param_index] = fit.results.residual_variance;
    }
  }
  compute_objective(fit);
  return 0;
}

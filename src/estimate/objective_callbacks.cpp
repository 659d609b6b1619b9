// The objective, gradient and Hessian callbacks the optimization library calls for each trial
// point: screen the point, copy it into the covariance-parameter vector, update and solve the
// equations, profile the residual variance, compute -2 log L_R and, on request, its gradient
// and average-information matrix, and hand the results to the library. One call per point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "estimate/bridge.h"
#include "estimate/residual_profiling.h"
#include "estimate/likelihood_routines.h"
#include "estimate/parameter_units.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "numeric/packed_index.h"
#include "parse/statements/statement_records.h"
#include "mme/cov_parameter_layout.h"
#include "mme/cov_structure_table.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {
constexpr double kOutOfBoundsObjective = std::numeric_limits<double>::infinity();


// Finite values inside their bounds (a point on a bound passes).
bool point_in_bounds(const ParameterBlock* block) {
  for (int i = 0; i < block->free_count; ++i) {
    const double x = block->free_values[i];
    if (!std::isfinite(x)) return false;
    if (block->lower_bounds != nullptr && block->lower_bounds[i] > x) return false;
    if (block->upper_bounds != nullptr && x > block->upper_bounds[i]) return false;
  }
  return true;
}

void copy_free_to_full(GroupWork& work, const ParameterBlock* block) {
  int next = 0;
  for (int k = 0; k < work.optimized_param_count; ++k) {
    if (!is_held(work, k)) work.covparm_work[k] = block->free_values[next++];
  }
}

// A UN or CHOL term held as a relative factor takes any finite factor: its diagonal has no floor.
bool held_as_relative_factor(const GroupWork& work, int term) {
  const CovParameterLayout* layout = work.cov_layout;
  return layout != nullptr && term < static_cast<int>(layout->terms.size()) &&
         layout->terms[static_cast<std::size_t>(term)].relative_factor;
}

// The structure screen of the RANDOM terms on the current parameter vector; held parameters
// are never checked. Returns 0, kEvaluationOutOfBounds or kEvaluationInvalidPoint.
int screen_random_terms(const FitContext& fit) {
  // The factor diagonals' floor holds in the units of their rows' columns, as their bounds do.
  std::vector<double> units(static_cast<std::size_t>(std::max(fit.work.param_count, 0)), 1.0);
  covariance_parameter_units(fit.options, fit.work, fit.results, units);
  const CovarianceTermLayout* terms = nullptr;
  const int count = likelihood_routines().random_term_layouts(fit.work, &terms);
  const double* v = fit.work.covparm_work;
  for (int r = 0; r < count; ++r) {
    const CovarianceTermLayout& t = terms[r];
    for (int g = 0; g < t.group_count; ++g) {
      const int first = t.first_param + g * t.params_per_group;
      if (t.cov_type == kCovVc) {
        for (int e = 0; e < t.effect_count; ++e) {
          if (!is_held(fit.work, first + e) && v[first + e] <= 0.0) return kEvaluationOutOfBounds;
        }
      } else if (t.cov_type == kCovCs) {
        if (!is_held(fit.work, first) && !is_held(fit.work, first + 1) && v[first + 1] <= -v[first] / t.block_order) {
          return kEvaluationInvalidPoint;
        }
      } else if ((t.cov_type == kCovUn || t.cov_type == kCovChol) && !held_as_relative_factor(fit.work, r)) {
        for (int l = 0; l < t.block_order; ++l) {
          const int k = first + static_cast<int>(packed_lower_index(l, l));
          if (!is_held(fit.work, k) && v[k] < kFactorDiagonalFloor / units[static_cast<std::size_t>(k)]) {
            return kEvaluationInvalidPoint;
          }
        }
      }
    }
  }
  return kEvaluationComplete;
}

int reject_invalid_point(const GroupWork& work, GroupResults& results) {
  results.fit_sums.minus2_loglik = kInvalidPointObjective;
  work.parameter_block->objective_value = kInvalidPointObjective;
  return kEvaluationInvalidPoint;
}

// A residual variance below SINGRES: zero it in the parameter vector and reject the point.
// The library's trial point is its own: it is never written here. The rejections are counted
// and said once, after the run (note_collapsed_evaluations).
int reject_collapsed_residual(const GroupWork& work, GroupResults& results, int residual_index) {
  ParameterBlock* block = work.parameter_block;
  work.covparm_work[residual_index] = 0.0;
  results.residual_variance = 0.0;
  results.fit_sums.minus2_loglik = kInvalidPointObjective;
  block->objective_value = kInvalidPointObjective;
  if (block->collapsed_evaluations++ == 0) block->first_collapse_iteration = block->shown_iteration;
  return kEvaluationResidualCollapsed;
}

// Under NOPROFILE the residual position holds a variance unless a REPEATED UN or CHOL
// structure carries the residual covariance: its last parameter is then a factor element,
// which its own bounds and the block inversion judge.
bool residual_is_variance(const StepOptions& options) {
  const RepeatedStatement* rep = options.repeated_statement;
  return rep == nullptr || (rep->type != kCovUn && rep->type != kCovChol);
}

bool all_finite(const double* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Gradient (and average information) of the evaluated point into the library's arrays.
int hand_derivatives(const FitContext& fit, BridgeSession* session, EvaluationKind kind) {
  const LikelihoodRoutines& r = likelihood_routines();
  ParameterBlock* block = fit.work.parameter_block;
  const DerivativeBuffers* d = fit.work.derivative_buffers;
  const int n = block->free_count;
  int code = kEvaluationComplete;

  const int gradient_result = r.compute_gradient(fit);
  if (double* out = session->state->point->gradient) std::memcpy(out, d->gradient, sizeof(double) * n);
  if (gradient_result != 0 || !all_finite(d->gradient, n)) code = kEvaluationGradientFailed;

  if (kind == kEvaluatedHessian && code == kEvaluationComplete) {
    const int ai_result = r.compute_average_information(fit);
    const int packed = n * (n + 1) / 2;
    if (double* out = session->state->hessian->packed) std::memcpy(out, d->ai_matrix, sizeof(double) * packed);
    if (ai_result != 0 || !all_finite(d->ai_matrix, packed)) code = kEvaluationHessianFailed;
  }
  if (code != kEvaluationComplete) block->objective_value = kDerivativeFailureObjective;
  return code;
}

int evaluate_point(const FitContext& fit, BridgeSession* session, EvaluationKind kind) {
  const LikelihoodRoutines& r = likelihood_routines();
  ParameterBlock* block = fit.work.parameter_block;

  if (!point_in_bounds(block)) {
    block->objective_value = kOutOfBoundsObjective;
    return kEvaluationOutOfBounds;
  }
  copy_free_to_full(fit.work, block);

  const int screen = screen_random_terms(fit);
  if (screen == kEvaluationOutOfBounds) {
    block->objective_value = kOutOfBoundsObjective;
    return screen;
  }
  if (screen == kEvaluationInvalidPoint) return reject_invalid_point(fit.work, fit.results);

  const int residual = fit.work.residual_param_index;
  // Without profiling the residual variance is the parameter at the residual position.
  if (fit.work.noprofile && residual >= 0 && residual < fit.work.param_count) {
    fit.results.residual_variance = fit.work.covparm_work[residual];
  }
  if (fit.work.noprofile && residual_is_variance(fit.options) && residual >= 0 && residual < fit.work.param_count &&
      !(fit.work.covparm_work[residual] >= residual_tolerance(fit.options, fit.results))) {
    return reject_collapsed_residual(fit.work, fit.results, residual);
  }

  if (const int g = r.form_invert_g_blocks(fit, 1); g != 0) {
    // An indefinite block (reachable when NOBOUND lifts the bounds) is an invalid point.
    if (g == kEvaluationInvalidPoint) return reject_invalid_point(fit.work, fit.results);
    block->objective_value = kOutOfBoundsObjective;
    return g;
  }
  if (fit.options.repeated_statement != nullptr) {
    r.build_mixed_model_equations(fit, 4);
  } else {
    r.update_equations_g_inverse(fit);
  }
  r.solve_equations(fit);

  if (fit.work.mme_matrix != nullptr) {
    if (const int m = r.write_inverse_diagonal(fit); m != 0) {
      end_step_on_matrix_code(m);
    }
  }

  if (!fit.work.noprofile) {
    const std::int64_t df = fit.results.obs_used - fit.results.rank_x;
    const double sigma2 = df > 0 ? fit.results.fit_sums.y_p_y / static_cast<double>(df) : 0.0;
    const int position = fit.work.optimized_param_count;
    fit.results.residual_variance = sigma2;
    fit.work.covparm_work[position] = sigma2;
    if (!(sigma2 >= residual_tolerance(fit.options, fit.results))) return reject_collapsed_residual(fit.work, fit.results, position);
  }

  r.compute_objective(fit);
  block->objective_value = fit.results.fit_sums.minus2_loglik;
  if (!std::isfinite(block->objective_value)) return reject_invalid_point(fit.work, fit.results);

  if (kind == kEvaluatedObjective) return kEvaluationComplete;
  return hand_derivatives(fit, session, kind);
}

// True when the point is that of the latest evaluation and that evaluation completed. The
// library asks for a point again when it wants more than it asked for there (the Hessian at
// an accepted trial point) or when a phase of its run starts from it; between two calls it
// calls back only to report an iteration, which changes nothing the evaluation made. So the
// equations, their factor and selected inverse, the objective and the derivatives made there
// all still hold. A REPEATED fit, whose objective builds on the equations of each call, and
// LOGNOTE, which traces every step of every evaluation, evaluate in full.
bool repeats_latest_evaluation(const StepOptions& options, const GroupWork& work) {
  const ParameterBlock* block = work.parameter_block;
  return block->evaluated_kind != kEvaluatedNothing && block->evaluated_code == kEvaluationComplete &&
         block->evaluated_point != nullptr && options.repeated_statement == nullptr && !options.lognote &&
         std::memcmp(block->evaluated_point, block->free_values, sizeof(double) * block->free_count) == 0;
}

// The latest evaluation's results handed again, with the derivatives it did not make.
int evaluate_again(const FitContext& fit, BridgeSession* session, EvaluationKind kind, std::int32_t made) {
  ParameterBlock* block = fit.work.parameter_block;
  block->objective_value = fit.results.fit_sums.minus2_loglik;
  if (kind == kEvaluatedObjective) return kEvaluationComplete;
  if (kind > made) return hand_derivatives(fit, session, kind);
  const DerivativeBuffers* d = fit.work.derivative_buffers;
  const int n = block->free_count;
  if (double* out = session->state->point->gradient) std::memcpy(out, d->gradient, sizeof(double) * n);
  if (kind == kEvaluatedHessian) {
    if (double* out = session->state->hessian->packed) std::memcpy(out, d->ai_matrix, sizeof(double) * (n * (n + 1) / 2));
  }
  return kEvaluationComplete;
}

// The evaluation shared by the three callbacks, with the library's bookkeeping for every code.
int evaluate(BridgeSession* session, EvaluationKind kind) {
  OptimizerState* library = session->state;
  const FitContext& fit = *static_cast<const FitContext*>(library->point->user);
  ParameterBlock* block = fit.work.parameter_block;
  if (kind != kEvaluatedObjective) block->library_gradient = library->point->gradient;
  if (kind == kEvaluatedHessian) block->library_hessian = library->hessian->packed;
  const bool again = repeats_latest_evaluation(fit.options, fit.work);
  const std::int32_t made = block->evaluated_kind;
  block->objective_value = 0.0;

  const int code = again ? evaluate_again(fit, session, kind, made) : evaluate_point(fit, session, kind);

  if (library->counters->objective_slot != nullptr) *library->counters->objective_slot = block->objective_value;
  library->point->objective = block->objective_value;
  library->counters->evaluations += 1;
  block->evaluations_since_report += 1;

  if (block->evaluated_point != nullptr) {
    std::memcpy(block->evaluated_point, block->free_values, sizeof(double) * block->free_count);
  }
  // A point evaluated again keeps the richer derivatives of its first evaluation.
  block->evaluated_kind = again && made > kind ? made : kind;
  block->evaluated_code = code;
  return code;
}

}  // namespace

int evaluate_objective(BridgeSession* session) { return evaluate(session, kEvaluatedObjective); }
int evaluate_objective_gradient(BridgeSession* session) { return evaluate(session, kEvaluatedGradient); }
int evaluate_objective_hessian(BridgeSession* session) { return evaluate(session, kEvaluatedHessian); }

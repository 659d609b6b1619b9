// -2 restricted log likelihood. Three covariance scales meet here: profiled (G-side parameters
// are ratios to sigma^2), NOPROFILE with the residual variance as a parameter (it scales
// G-inverse), and NOPROFILE with REPEATED parameters in absolute units.
#include "estimate/reml_objective.h"

#include <cmath>

#include "estimate/bridge.h"
#include "estimate/residual_profiling.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/parameter_block.h"
#include "state/step_options.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"

namespace {

constexpr double kLogTwoPi = 1.8378770664093453;

bool residual_too_small(double sigma2, double singres) { return sigma2 <= singres; }

// A REPEATED structure with parameters of its own: the REPEATED share of the parameters, less
// the residual variance that follows them unless NOPROFILE (REPEATED VC without GROUP= has none).
// In a fixed-effects model (REPEATED VC of one group, no RANDOM effect) the structure's one
// parameter is the residual variance itself, under NOPROFILE too: R = sigma^2 I is never
// assembled, and log|R| is N ln sigma^2 as without a REPEATED statement.
bool has_repeated_parameters(const StepOptions& options, const GroupWork& work) {
  if (options.repeated_statement == nullptr || work.model_kind == ModelKind::kFixedOnly) return false;
  const std::int32_t own = work.repeated_param_count - (work.noprofile ? 0 : 1);
  return own >= 1;
}

}  // namespace

bool is_likelihood_value(double objective) {
  return std::isfinite(objective) && objective != kCollapsedResidualObjective &&
         objective != kInvalidPointObjective && objective != kDerivativeFailureObjective;
}

ObjectiveValue evaluate_reml_objective(const ObjectiveTerms& t) {
  ObjectiveValue out{missing_value(), false, t.logdet_r};
  if (is_missing(t.logdet_c)) return out;

  const bool sigma_unusable = is_missing(t.sigma2);
  double logdet_r = t.logdet_r;
  if (!t.repeated_params) {
    if (sigma_unusable) return out;
    if (residual_too_small(t.sigma2, t.singres)) {
      out.objective = kCollapsedResidualObjective;
      return out;
    }
    logdet_r = t.noprofile ? static_cast<double>(t.n) * std::log(t.sigma2) : 0.0;
  }

  double quadratic = t.y_p_y;
  if (t.residual_scale) {
    if (sigma_unusable) return out;
    if (residual_too_small(t.sigma2, t.singres)) {
      out.objective = kCollapsedResidualObjective;
      return out;
    }
    quadratic = t.y_p_y / t.sigma2 - static_cast<double>(t.rank_c) * std::log(t.sigma2);
  }

  logdet_r -= t.sum_log_weights;
  out.logdet_r = logdet_r;
  out.logdet_r_written = true;

  const std::int64_t residual_df = t.n - static_cast<std::int64_t>(t.rank_x);
  double objective = quadratic;
  objective += static_cast<double>(residual_df) * kLogTwoPi;
  objective += t.logdet_c;
  objective += t.logdet_g;
  objective += logdet_r;
  if (!t.noprofile) {
    const std::int32_t count = t.rank_r + t.rank_g;
    objective += static_cast<double>(count) * std::log(t.sigma2);
  }
  out.objective = objective;
  return out;
}

void compute_objective(const FitContext& fit) {
  FitSums& sums = fit.results.fit_sums;
  const ObjectiveTerms terms{
      sums.logdet_c, sums.logdet_g, sums.logdet_r, sums.sum_log_weights, sums.y_p_y,
      fit.results.residual_variance, residual_tolerance(fit.options, fit.results), fit.results.obs_used, fit.results.rank_x, fit.results.rank_c,
      fit.work.rank_g, fit.work.rank_r, fit.work.noprofile != 0, fit.work.residual_scale != 0,
      has_repeated_parameters(fit.options, fit.work)};

  if (is_missing(terms.logdet_c)) {
    sums.minus2_loglik = missing_value();
    return;
  }
  if (fit.options.lognote) {
    const ParameterBlock* block = fit.work.parameter_block;
    if (block != nullptr && block->running == 1) {
      host_issue_message(kCatalog, msg::kObjectiveAtIteration, static_cast<std::int64_t>(block->shown_iteration) + 1);
    } else {
      host_issue_message(kCatalog, msg::kObjectiveNote);
    }
  }
  const ObjectiveValue value = evaluate_reml_objective(terms);
  sums.minus2_loglik = value.objective;
  if (value.logdet_r_written) sums.logdet_r = value.logdet_r;
}

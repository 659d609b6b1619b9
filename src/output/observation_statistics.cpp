// The slot rules of the OUTPUT data set (see observation_statistics.h). A value whose inputs
// include a missing one stays missing; "missing" means any value with all exponent bits set,
// so NaNs and infinities alike.
#include "output/observation_statistics.h"

#include <cmath>

#include "inference/inference_record.h"
#include "qor/abi/missing_value.h"

namespace {

bool present(double x) { return !has_missing_exponent(x); }

// Two-sided limits of `estimate` with `variance` into lower and upper; missing when the
// variance is missing or not positive.
void compute_limits(const LimitSettings& s, double estimate, double variance, double* lower, double* upper) {
  InferenceRecord record{};
  double estimate_cell = estimate;
  double variance_cell = variance;
  record.rows = 1;
  record.coefficients = 1;
  record.solution = nullptr;
  record.estimate_cell = &estimate_cell;
  record.variance_cell = &variance_cell;
  record.confidence_limits = 1;
  record.alpha = s.alpha;
  record.t_statistic = s.t_statistic ? 1 : 0;
  record.df = s.df;
  record.ddf_method = 0;
  record.tolerance = s.tolerance;
  estimate_inference(&record, 0);
  *lower = record.lower;
  *upper = record.upper;
}

}  // namespace

void fill_statistic_slots(const ObservationQuantities& q, const SlotSettings& settings, double* slots) {
  for (std::int32_t k = 0; k < kOutputSlotCount; ++k) slots[k] = missing_value();
  auto slot = [&](OutputStat kind, std::int32_t variant) -> double& {
    return slots[output_slot(static_cast<std::int32_t>(kind), variant)];
  };
  constexpr std::int32_t kConditional = 1;
  constexpr std::int32_t kMarginal = 0;

  const bool usable = q.usable;
  const double fixed = q.fixed_part;
  const double conditional_pred = usable && present(fixed) && present(q.random_part) ? fixed + q.random_part : missing_value();
  const bool has_y = present(q.response);
  const double conditional_resid = has_y && present(conditional_pred) ? q.response - conditional_pred : missing_value();
  const double marginal_resid = has_y && present(fixed) ? q.response - fixed : missing_value();
  const double r = q.residual_variance;
  const double v = q.marginal_variance;

  if (present(conditional_pred)) slot(OutputStat::pred, kConditional) = conditional_pred;
  if (present(fixed)) slot(OutputStat::pred, kMarginal) = fixed;

  if (usable && present(q.conditional_pv)) slot(OutputStat::stderr_, kConditional) = std::sqrt(q.conditional_pv);
  if (present(q.marginal_pv)) slot(OutputStat::stderr_, kMarginal) = std::sqrt(q.marginal_pv);

  if (usable && present(conditional_resid)) slot(OutputStat::resid, kConditional) = conditional_resid;
  if (present(marginal_resid)) slot(OutputStat::resid, kMarginal) = marginal_resid;

  if (settings.limits_wanted) {
    if (usable && present(conditional_pred) && present(q.conditional_pv)) {
      compute_limits(settings.limits, conditional_pred, q.conditional_pv, &slot(OutputStat::lcl, kConditional),
                     &slot(OutputStat::ucl, kConditional));
    }
    if (present(fixed) && present(q.marginal_pv)) {
      compute_limits(settings.limits, fixed, q.marginal_pv, &slot(OutputStat::lcl, kMarginal),
                     &slot(OutputStat::ucl, kMarginal));
    }
  }

  // Each residual variance is a difference of two variances: it counts when it stands above the
  // rounding of the larger one (SINGULAR relative to it), so that a response in any units keeps
  // its studentized and Pearson residuals.
  if (usable && present(conditional_resid) && present(r) && present(q.conditional_rv) &&
      q.conditional_rv > settings.singular * r) {
    slot(OutputStat::student, kConditional) = conditional_resid / std::sqrt(q.conditional_rv);
  }
  if (present(marginal_resid) && present(v) && present(q.marginal_rv) && q.marginal_rv > settings.singular * v) {
    slot(OutputStat::student, kMarginal) = marginal_resid / std::sqrt(q.marginal_rv);
  }

  if (usable && present(conditional_resid) && present(r) && r > 0.0) {
    slot(OutputStat::pearson, kConditional) = conditional_resid / std::sqrt(r);
  }
  if (present(marginal_resid) && present(v) && v > 0.0) {
    slot(OutputStat::pearson, kMarginal) = marginal_resid / std::sqrt(v);
  }

  if (usable && present(r)) slot(OutputStat::variance, kConditional) = r;
  if (present(v)) slot(OutputStat::variance, kMarginal) = v;

  if (settings.random_design) return;
  // Without random effects the two variants are one statistic.
  for (std::int32_t kind = static_cast<std::int32_t>(OutputStat::stderr_); kind <= kOutputStatCount; ++kind) {
    double& conditional = slots[output_slot(kind, kConditional)];
    double& marginal = slots[output_slot(kind, kMarginal)];
    if (!present(conditional) && present(marginal)) conditional = marginal;
    if (!present(marginal) && present(conditional)) marginal = conditional;
  }
}

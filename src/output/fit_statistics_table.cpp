// The FitStatistics table of one BY group: the -2 restricted log likelihood, the information
// criteria computed from it (IC=Q or IC=PQ) and, for a model without RANDOM and REPEATED,
// R-square, root MSE and the coefficient of variation. Runs after a successful fit.
#include <cmath>
#include <cstdint>

#include "design/design_description.h"
#include "estimate/reml_objective.h"
#include "host/host_ops.h"
#include "host/message_names.h"
#include "qor/abi/missing_value.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

constexpr std::int32_t kIcNone = 1;
constexpr std::int32_t kIcPq = 2;
constexpr double kSumsTolerance = 1e-13;

struct Criteria {
  double aic, aicc, bic, caic, hqic;
};

// The information criteria from L = -2 log likelihood (Burnham & Anderson's small-sample AIC,
// Schwarz, Bozdogan and Hannan-Quinn). Counts are 64-bit so large data sets do not wrap.
Criteria compute_criteria(const StepOptions& options, const GroupWork& work, const GroupResults& results,
                          double minus2_loglik) {
  const std::int64_t n = results.obs_used;
  const std::int64_t p = results.rank_x;
  std::int64_t d = static_cast<std::int64_t>(work.param_count) - work.held_count - results.bound_count;
  double subjects = 0;
  std::int64_t effective_n = 0;
  if (options.ic == kIcPq) {
    d += p;
    subjects = static_cast<double>(n - p);
    effective_n = n - p;
  } else {
    subjects = work.subjects;
    if (work.subjects <= 1) {
      const DesignDescription* random = work.designs.random;
      subjects = random != nullptr && random->effect_count > 0 ? random->effects[0].combination_count
                                                               : static_cast<double>(n - p);
    }
    effective_n = std::max(n - p, d + 2);
  }
  const double dd = static_cast<double>(d);
  const double L = minus2_loglik;
  Criteria c{};
  c.aic = L + 2 * dd;
  c.aicc = effective_n >= d + 2 ? L + 2 * dd * static_cast<double>(effective_n) / static_cast<double>(effective_n - d - 1)
                                : L + 2 * dd * (dd + 2);
  c.bic = subjects > 0 ? L + dd * std::log(subjects) : missing_value();
  c.caic = subjects > 0 ? L + dd * (std::log(subjects) + 1) : missing_value();
  c.hqic = subjects > 1 ? L + 2 * dd * std::log(std::log(subjects)) : L;
  return c;
}

bool fixed_effects_only(const GroupWork& work) { return work.model_kind == ModelKind::kFixedOnly; }

}  // namespace

int write_fit_statistics_table(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  if (options.nofit || options.ic == kIcNone) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const bool fixed_only = fixed_effects_only(work);

  std::int32_t width = widest_message({msg::kMinus2ResLogLikelihoodLabel, msg::kAicLabel, msg::kAiccLabel,
                                       msg::kBicLabel, msg::kCaicLabel, msg::kHqicLabel});
  if (fixed_only) {
    width = std::max(width, widest_message({msg::kRSquareLabel, msg::kRootMseLabel, msg::kCoeffVarLabel}));
  }
  CellBuffer text = acquire_cell_buffer(work, width, CellBufferSource::kGroupPool);

  double value = 0;
  begin_table(session, "FitStatistics", nullptr, -msg::kFitStatisticsTitle, 0);
  define_char_column(session, "Descr", text.text, width, msg::kDescriptionLabel);
  define_double_column(session, "Value", &value, msg::kValueLabel);
  bind_report_template(session, "FitStatistics");
  auto row = [&](std::int32_t label, double number) {
    write_message_cell(text.text, width, label);
    value = number;
    add_report_row(session);
  };

  // A likelihood that was not computed is not available, and neither is anything built on it;
  // nor is one whose residual variance collapsed (an exact fit), which holds a placeholder.
  const double L = results.fit_sums.minus2_loglik;
  const bool have_loglik = is_likelihood_value(L);
  row(msg::kMinus2ResLogLikelihoodLabel, have_loglik ? L : missing_value());
  const Criteria c = have_loglik ? compute_criteria(options, work, results, L) : Criteria{};
  auto shown = [&](double x) { return have_loglik ? x : missing_value(); };
  row(msg::kAicLabel, shown(c.aic));
  row(msg::kAiccLabel, shown(c.aicc));
  row(msg::kBicLabel, shown(c.bic));
  row(msg::kCaicLabel, shown(c.caic));
  row(msg::kHqicLabel, shown(c.hqic));

  if (fixed_only) {
    const bool uncorrected = options.no_class_in_fixed_effects && options.noint;
    host_issue_message(kCatalog, uncorrected ? msg::kUncorrectedRSquareNote : msg::kCorrectedRSquareNote);
    const ResponseSums& sums = results.response_sums;
    double total = options.weight_given ? (uncorrected ? sums.weighted_uncorrected_ss : sums.weighted_corrected_ss)
                                       : (uncorrected ? sums.uncorrected_ss : sums.corrected_ss);
    double r_square = total > kSumsTolerance ? 1 - results.fit_sums.anova.error_ss / total : 0;
    row(msg::kRSquareLabel, r_square > kSumsTolerance ? r_square : 0);
    const double residual = results.residual_variance;
    const double root_mse = has_missing_exponent(residual) ? missing_value() : std::sqrt(residual);
    row(msg::kRootMseLabel, root_mse);
    const double mean = options.weight_given ? sums.weighted_mean : sums.mean;
    const bool no_cv = has_missing_exponent(root_mse) || has_missing_exponent(mean) || std::fabs(mean) <= kSumsTolerance;
    row(msg::kCoeffVarLabel, no_cv ? missing_value() : 100 * root_mse / mean);
  }

  finish_report_table(session);
  release_cell_buffer(work, text);
  return 0;
}

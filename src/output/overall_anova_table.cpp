// The OverallANOVA table of a model without RANDOM and REPEATED statements: Model, Error and
// Total rows with degrees of freedom, sums of squares, mean squares, F value and its p-value
// from the fixed-effects fit sums. Runs after a successful fit, first of the result tables.
#include <cmath>
#include <cstdint>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/inference_probability.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Upper-tail probability of F(df1, df2) at f: "." when it cannot be computed, 0 below the
// smallest exponent.
double upper_f_probability(double f, double df1, double df2) {
  double log_cdf = 0, log_sf = 0;
  if (log_prob_f(f, df1, df2, 0, &log_cdf, &log_sf) != 0) return missing_value();
  if (log_sf < kLogProbabilityFloor) return 0;
  return exp_checked(log_sf);
}

// Degrees of freedom as the int the DF column shows; out-of-range or missing values give 0.
std::int32_t whole_df(double df) {
  if (!(df >= 0) || df > 2147483647.0) return 0;
  return static_cast<std::int32_t>(df);
}

}  // namespace

int write_overall_anova_table(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  if (options.nofit || work.model_kind != ModelKind::kFixedOnly) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const bool noint = options.noint != 0;
  const std::int32_t total_label = noint ? msg::kUncorrectedTotalLabel : msg::kCorrectedTotalLabel;
  const std::int32_t width = widest_message({msg::kModelSourceLabel, msg::kErrorSourceLabel, total_label});
  CellBuffer text = acquire_cell_buffer(work, width, CellBufferSource::kGroupPool);

  std::int32_t df = 0;
  double ss = 0, ms = 0, f_value = 0, prob_f = 0;
  begin_table(session, "OverallANOVA", nullptr, -msg::kAnovaTitle, 0);
  define_char_column(session, "Source", text.text, width, msg::kSourceLabel);
  define_int_column(session, "DF", kTableColumnBestInt, &df, msg::kDfLabel);
  define_double_column(session, "SS", &ss, msg::kSumOfSquaresLabel);
  define_double_column(session, "MS", &ms, msg::kMeanSquareLabel);
  define_double_column(session, "FValue", &f_value, msg::kAnovaFValueLabel);
  define_double_column(session, "ProbF", &prob_f, msg::kAnovaProbFLabel);
  bind_report_template(session, "OverallANOVA");

  const FixedFitSums& sums = results.fit_sums.anova;
  const double mse = sums.error_df > 0 ? sums.error_ss / sums.error_df : missing_value();

  write_message_cell(text.text, width, msg::kModelSourceLabel);
  df = whole_df(sums.model_df);
  ss = sums.model_ss;
  ms = df > 0 ? ss / df : missing_value();
  if (is_missing(ms) || is_missing(mse)) {
    f_value = missing_value();
    prob_f = missing_value();
  } else if (mse > 0) {
    f_value = ms / mse;
    prob_f = upper_f_probability(f_value, df, sums.error_df);
  } else if (ms > 0) {
    f_value = special_missing_value('I');
    prob_f = 0;
  } else {
    f_value = missing_value();
    prob_f = missing_value();
  }
  add_report_row(session);

  write_message_cell(text.text, width, msg::kErrorSourceLabel);
  df = whole_df(sums.error_df);
  ss = sums.error_ss;
  ms = mse;
  f_value = special_missing_value('_');
  prob_f = special_missing_value('_');
  add_report_row(session);

  write_message_cell(text.text, width, total_label);
  const std::int64_t total_df = noint ? results.obs_used : results.obs_used - 1;
  df = whole_df(static_cast<double>(total_df));
  ss = sums.total_ss;
  ms = special_missing_value('_');
  add_report_row(session);

  finish_report_table(session);
  release_cell_buffer(work, text);
  return 0;
}

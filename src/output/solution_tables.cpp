// The solution tables after a successful fit: ParameterEstimates (one row per fixed-effects
// column) and SolutionR (one row per random-effects column of the RANDOM statements with
// SOLUTION). Every row's statistics come from estimate_inference on the table's record.
#include <cstdint>
#include <vector>

#include "design/design_description.h"
#include "inference/inference_record.h"
#include "inference/inference_work.h"
#include "qor/abi/missing_value.h"
#include "output/label_workspace.h"
#include "output/effect_labels.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "output/solution_rows.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Estimate and variance cells of solution element j: b_j and the diagonal element of the
// inverse (scaled by the residual variance when the equations are), or 0 and 0 for a
// parameter that is not estimable.
void set_solution_cells(const GroupWork& work, const GroupResults& results, std::int32_t j, double* estimate,
                        double* variance) {
  // Without a stored diagonal d is 0, so the element is treated like one that is not estimable.
  const double d = results.c_inverse_diagonal != nullptr ? results.c_inverse_diagonal[j] : 0.0;
  // A missing diagonal is let through on purpose: it must show as a missing variance, not as an
  // exact 0.
  if (!(d > 0.0) && !is_missing(d)) {
    *estimate = 0.0;
    *variance = 0.0;
    return;
  }
  *estimate = results.solution != nullptr ? results.solution[j] : missing_value();
  *variance = d;
  // When the equations are scaled, d = 0.25 and a residual variance of 4 give a variance of 1. A
  // missing residual variance makes the product missing too.
  if (work.residual_scale) *variance = is_missing(results.residual_variance) ? missing_value() : d * results.residual_variance;
}

// The statistic columns shared by both tables, bound to the record's result fields.
void define_statistic_columns(OutputSession* session, InferenceRecord* record, std::int32_t stderr_label,
                              const char* stderr_name, bool limits) {
  // The columns hold the addresses of the record's fields, so the caller's record must stay in
  // place until the table is finished, and each row must be computed into that same record before
  // it is added.
  define_double_column(session, "Estimate", &record->estimate, msg::kEstimateLabel);
  define_double_column(session, stderr_name, &record->standard_error, stderr_label);
  define_double_column(session, "DF", &record->df, msg::kDfLabel);
  define_double_column(session, "tValue", &record->t_value, msg::kTValueLabel);
  define_double_column(session, "Probt", &record->p_value, msg::kProbTLabel);
  // The limit columns are decided once for the whole table; rows that have no limits must then
  // carry missing values in them.
  if (!limits) return;
  define_double_column(session, "Alpha", &record->alpha, msg::kAlphaLabel);
  define_double_column(session, "Lower", &record->lower, msg::kLowerLabel);
  define_double_column(session, "Upper", &record->upper, msg::kUpperLabel);
}

// The constructed-effect columns of the pieces that the fixed (part 1) or random (part 2)
// effects use, then the CLASS-value columns.
void define_value_columns(OutputSession* session, const StepOptions& options, GroupWork& work,
                          const std::int32_t* widths, int part) {
  // The part selects which effects' pieces count, so a piece used only by random effects gets no
  // column in the fixed table.
  const std::int32_t* piece_widths = work.piece_widths[part];
  if (options.has_constructed_effects && piece_widths != nullptr)
    define_constructed_effect_columns(session, options, work, piece_widths, nullptr);
  const DesignDescription* fixed = label_fixed_design(work);
  if (fixed == nullptr || widths == nullptr || fixed->class_count == 0) return;
  // Every CLASS variable is flagged as printed; the choice among them is left to the widths, where
  // 0 means no column.
  std::vector<std::int8_t> printed(static_cast<std::size_t>(fixed->class_count), 1);
  define_class_value_columns(session, work, widths, printed.data(), work.text_buffers[kClassValueText],
                             work.class_raw_values);
}

}  // namespace

// Returns 0 without a table when there is no fit, the solution was not asked for or no output
// session is open. Otherwise the columns are bound to the record and the label buffers first, and
// the walk over the fixed columns then refills both for each row.
int write_parameter_estimates_table(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  if (options.nofit || options.print_options == nullptr || !options.print_options->model_solution) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;
  // A zero effect name width marks the label widths as not computed yet. They have to be known
  // before any column is defined, since the column lengths come from them.
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);

  InferenceRecord record;
  init_inference_record(options, work, results, &record);
  double estimate = 0, variance = 0;
  record.rows = 1;
  // With no solution vector in the record, the estimate and variance are handed over through these
  // two locals, which the row callback fills before each estimate_inference call.
  record.solution = nullptr;
  record.estimate_cell = &estimate;
  record.variance_cell = &variance;

  begin_table(session, "ParameterEstimates", nullptr, msg::kFixedSolutionTitle, 0);
  // This is the buffer that walk_fixed_rows fills with the label of each column.
  define_char_column(session, "Effect", work.text_buffers[kLabelText], work.label_widths[kFixedNameWidth],
                     msg::kEffectLabel);
  define_value_columns(session, options, work, work.class_arrays[kFixedValueWidths], 1);
  define_statistic_columns(session, &record, msg::kStdErrLabel, "StdErr", options.model_cl != 0);
  set_table_int_variable(session, "printeffect", 1);
  bind_report_template(session, "ParameterEstimates");

  walk_fixed_rows(options, work, [&](std::int32_t j, std::int32_t effect) {
    // The degrees of freedom belong to the effect, so all columns of one effect share them. Where
    // they are missing, the t statistic is switched off for the row.
    record.df = effect_df(work.inference_work, effect);
    record.t_statistic = is_missing(record.df) ? 0 : 1;
    record.alpha = options.alpha;
    record.confidence_limits = options.model_cl;
    record.ddf_method = 0;
    // The cells must be set before estimate_inference, which works from them, and the row is added
    // last, when all bound fields are current.
    set_solution_cells(work, results, j, &estimate, &variance);
    estimate_inference(&record, j);
    add_report_row(session);
  });
  finish_report_table(session);
  return 0;
}

// Differs from the fixed table in that rows come only from statements with SOLUTION, and each
// statement brings its own confidence settings. The columns must suit all those statements at
// once, so they are settled before the walk.
int write_random_solution_table(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  if (options.nofit || options.print_options == nullptr || !options.print_options->random_solution) return 0;
  // Scaled equations without a residual variance give no usable variances, so the whole table is
  // left out; the fixed table is still written, with missing variances.
  if (work.residual_scale && is_missing(results.residual_variance)) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);

  std::int32_t subjects = 0, groups = 0;
  // Only statements with SOLUTION are counted, so a SUBJECT= on a statement that prints no rows
  // adds no column. The same counts go to the walk, which blanks the labels of statements lacking
  // the effect.
  count_subject_group_statements(options, true, &subjects, &groups);

  InferenceRecord record;
  init_inference_record(options, work, results, &record);
  double estimate = 0, variance = 0;
  record.rows = 1;
  record.coefficients = work.p + work.q;
  record.solution = nullptr;
  record.estimate_cell = &estimate;
  record.variance_cell = &variance;
  record.t_statistic = options.ddfm != Ddfm::kNone ? 1 : 0;

  // Only CLASS variables of the effects of statements with SOLUTION get a column.
  const DesignDescription* fixed = label_fixed_design(work);
  const std::int32_t classes = fixed != nullptr ? fixed->class_count : 0;
  // Widths start at 0, and only variables found in the loop below receive their random width. With
  // random widths 5, 7 and 3 and effects using variables 0 and 2, the result is 5, 0 and 3.
  std::vector<std::int32_t> widths(static_cast<std::size_t>(classes), 0);
  const std::int32_t* random_widths = work.class_arrays[kRandomValueWidths];
  for (std::int32_t s = 0; s < options.random_statement_count && work.designs.random != nullptr; ++s) {
    const RandomStatement& statement = options.random_statements[s];
    if (!statement.solution) continue;
    for (std::int32_t e = 0; e < statement.effect_count; ++e) {
      const ModelEffect& effect = work.designs.random->effects[statement.first_effect + e];
      for (std::int32_t c = 0; c < effect.class_count; ++c) {
        const std::int32_t v = effect.classes[c];
        // Variables beyond the fixed design's CLASS list have no slot here and are passed over.
        if (v < classes && random_widths != nullptr) widths[v] = random_widths[v];
      }
    }
  }

  begin_table(session, "SolutionR", nullptr, -msg::kRandomSolutionTitle, 0);
  define_char_column(session, "Effect", work.text_buffers[kLabelText],
                     work.label_widths[kRandomNameWidth], msg::kEffectLabel);
  define_value_columns(session, options, work, widths.data(), 2);
  define_group_subject_columns(session, work, groups > 0, subjects > 0);
  define_statistic_columns(session, &record, msg::kStdErrPredLabel, "StdErrPred", options.random_cl != 0);
  set_table_int_variable(session, "printeffect", 1);
  bind_report_template(session, "SolutionR");

  // One value serves every row of this table, unlike the fixed table, where it is looked up by
  // effect. Without inference work it is missing.
  const double ddf_bound = work.inference_work != nullptr ? work.inference_work->ddf_bound : missing_value();
  // The filter must agree with the solution_only count above, or rows could carry labels that no
  // column was defined for.
  walk_random_rows(
      options, work, subjects, groups, [](const RandomStatement& s) { return s.solution != 0; },
      [&](const RandomStatement& statement, std::int32_t m) {
        record.confidence_limits = statement.cl;
        record.alpha = statement.cl ? statement.alpha : missing_value();
        set_solution_cells(work, results, m, &estimate, &variance);
        record.df = ddf_bound;
        estimate_inference(&record, 0);
        // These assignments have to follow estimate_inference, since they replace what it stored
        // in the record.
        if (variance == 0.0) {
          // A random effect whose variance is 0 is predicted exactly: 0 with standard error 0,
          // and limits of 0 at the level asked for.
          record.standard_error = 0.0;
          // An estimate of 0 over a standard error of 0 has no t value, hence no probability
          // either.
          record.t_value = record.p_value = missing_value();
          if (statement.cl) {
            record.lower = record.upper = 0.0;
            record.alpha = statement.alpha;
          }
        }
        // Another statement may have caused the limit columns, so a row whose statement asked for
        // no limits shows missing values there. This comes last so that nothing refills the cells
        // before the row is added.
        if (!statement.cl && options.random_cl) record.alpha = record.lower = record.upper = missing_value();
        add_report_row(session);
      });
  finish_report_table(session);
  return 0;
}

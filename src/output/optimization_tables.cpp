// The optimization report: OptInfo before the first iteration, the streamed IterHistory and
// ParmSearch tables whose columns are bound to the fit's live fields (one row per call after
// the defining one), and ConvergenceStatus after the fit with its log line.
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "host/module_globals.h"
#include "parse/statements/statement_records.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/message_names.h"
#include "qor/abi/missing_value.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "state/progress_notes.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "state/proc_state.h"

namespace {

// The text of optimization technique t is the message this many numbers after the EM-REML text.
constexpr std::int32_t kTechniqueMessageBase = msg::kEmRemlTechniqueText;

// Counts the bounds the user really gave: a missing value in the list holds a position but sets no
// bound, so {0, ., 5} counts 2. A null list counts 0 whatever `count` says.
std::int32_t count_given(std::int32_t count, const double* values) {
  std::int32_t given = 0;
  for (std::int32_t i = 0; i < count && values != nullptr; ++i) given += has_missing_exponent(values[i]) ? 0 : 1;
  return given;
}

// The library's maximum gradient of the current iteration, which stays in place while the
// optimizer runs; null before the library has its state.
double* library_max_gradient(const GroupWork& work) {
  // The gradient lives in the library's counters, so both links are tested. A null result makes
  // the iteration history leave out its MaxGradient column.
  OptimizerState* library = work.bridge.state;
  return library != nullptr && library->counters != nullptr ? &library->counters->max_abs_gradient : nullptr;
}

// A column name: prefix and number, cut to at most `limit` characters.
void numbered_name(char* name, const char* prefix, std::int32_t number, std::int32_t limit) {
  std::snprintf(name, 24, "%s%d", prefix, number);
  // Writing the terminator at `limit` shortens a long name and leaves a short one as it is: with
  // limit 8, "Parm7" stays whole and "Parm12345" becomes "Parm1234". The limit must stay below the
  // 24 characters that callers provide.
  name[limit] = '\0';
}

// One row of OptInfo: label message, and a value that is a message or a count.
struct OptInfoRow {
  std::int32_t label;
  std::int32_t value_message;  // 0: the value is `count`
  std::int32_t count;
};

}  // namespace

// Works in three steps: collect the rows that apply, measure them to fix the two column widths,
// then define the table and send the rows one by one through the two bound buffers.
int write_opt_info_table(const FitContext& fit) {
  OutputSession* session = fit.work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const ParameterBlock* block = fit.work.parameter_block;
  const OptimizerProblem* problem = fit.work.bridge.problem;
  const std::int32_t technique = problem != nullptr ? problem->technique : kTechniqueNone;
  const std::int32_t free_count = block != nullptr ? block->free_count : 0;
  const std::int32_t held = fit.work.held_count;
  const std::int32_t lower_given = count_given(fit.options.lowerb_count, fit.options.lowerb_values);
  const std::int32_t upper_given = count_given(fit.options.upperb_count, fit.options.upperb_values);
  std::int32_t finite_lower = 0, finite_upper = 0;
  for (std::int32_t i = 0; i < free_count; ++i) {
    // A bound of -DBL_MAX or DBL_MAX stands for no bound and is not counted; without a bounds
    // array no parameter counts as bounded on that side.
    finite_lower += block->lower_bounds != nullptr && block->lower_bounds[i] > -DBL_MAX ? 1 : 0;
    finite_upper += block->upper_bounds != nullptr && block->upper_bounds[i] < DBL_MAX ? 1 : 0;
  }

  // Nine is the exact maximum: four rows that are always present and five conditional ones.
  // Another row needs a larger array.
  OptInfoRow rows[9];
  std::int32_t n = 0;
  // EM-REML shows the base message itself; any other method adds its technique number to that
  // base.
  rows[n++] = {msg::kOptimizationTechniqueLabel,
               fit.options.method == FitMethod::kEmReml ? kTechniqueMessageBase : kTechniqueMessageBase + technique, 0};
  const std::int32_t parameters_label =
      technique == kTechniqueNone ? msg::kParametersLabel : msg::kParametersInOptimizationLabel;
  // Held parameters are part of this total: 3 free and 1 held show 4, and the next row then names
  // the 1 held.
  rows[n++] = {parameters_label, 0, held + free_count};
  if (held != 0) rows[n++] = {msg::kParametersHeldFixedLabel, 0, held};
  if (fit.options.lowerb_count > 0) rows[n++] = {msg::kLowerBoundariesGivenLabel, 0, lower_given};
  if (fit.options.upperb_count > 0) rows[n++] = {msg::kUpperBoundariesGivenLabel, 0, upper_given};
  // A held parameter counts as bounded on both sides, and bounds from the user's list are taken
  // out because they have their own row: 1 held, 3 finite and 2 given show 2.
  rows[n++] = {msg::kLowerBoundariesLabel, 0, held + finite_lower - lower_given};
  rows[n++] = {msg::kUpperBoundariesLabel, 0, held + finite_upper - upper_given};
  if (!fit.work.noprofile) rows[n++] = {msg::kProfiledParameterLabel, msg::kResidualVarianceText, 0};
  // Only where PARMS gives values (or PARMSDATA=): a PARMS statement of options alone leaves the
  // fit to find its own starting values, as without one.
  const ParmsStatement* parms = fit.options.parms;
  if (parms != nullptr && (parms->value_count > 0 || parms->data_set != nullptr)) {
    rows[n++] = {msg::kStartingValuesFromLabel, msg::kParmsStatementText, 0};
  }

  // The widths must be known before the columns are defined, since buffer and column share them.
  // Each is the longest text in its column; snprintf with a null buffer only returns the length of
  // the digits.
  std::int32_t descr_width = 0, value_width = 0;
  for (std::int32_t r = 0; r < n; ++r) {
    descr_width = std::max(descr_width, message_length(rows[r].label));
    if (rows[r].value_message != 0) value_width = std::max(value_width, message_length(rows[r].value_message));
    else value_width = std::max(value_width, static_cast<std::int32_t>(std::snprintf(nullptr, 0, "%d", rows[r].count)));
  }
  // A positive text capacity caps both widths; zero or less leaves them as measured.
  if (fit.work.text_capacity > 0) {
    descr_width = std::min(descr_width, fit.work.text_capacity);
    value_width = std::min(value_width, fit.work.text_capacity);
  }
  // Each column has its own buffer: the label buffer is not shared between the two.
  auto own_buffer = [&](std::int32_t width) {
    CellBuffer b;
    b.source = CellBufferSource::kMainAllocator;
    // A width of 0 allocates nothing, and `owned` is set only together with an allocation.
    if (width > 0) {
      b.text = static_cast<char*>(pool_alloc(module_interface()->main_allocator, width, kAllocTaggedNeverNull));
      b.owned = true;
    }
    return b;
  };
  CellBuffer descr = own_buffer(descr_width);
  CellBuffer value = own_buffer(value_width);

  begin_table(session, "OptInfo", nullptr, -msg::kOptimizationInfoTitle, 0);
  define_char_column(session, "Descr", descr.text, descr_width, msg::kDescriptionLabel);
  define_char_column(session, "Value", value.text, value_width, msg::kValueLabel);
  bind_report_template(session, "OptInfo");
  // The columns are bound to the two buffers, so each pass overwrites both cells before it adds
  // the row.
  for (std::int32_t r = 0; r < n; ++r) {
    write_message_cell(descr.text, descr_width, rows[r].label);
    if (rows[r].value_message != 0) {
      write_message_cell(value.text, value_width, rows[r].value_message);
    } else {
      // The longest 32-bit value, -2147483648, takes 11 characters and a terminator, so 16 are
      // enough.
      char digits[16];
      const std::int32_t length = std::snprintf(digits, sizeof digits, "%d", rows[r].count);
      write_text_cell(value.text, value_width, digits, length);
    }
    add_report_row(session);
  }
  finish_report_table(session);
  // The buffers are released only after the table is finished, because its columns point into
  // them.
  release_cell_buffer(fit.work, descr);
  release_cell_buffer(fit.work, value);
  return 0;
}

// The first call that gets past the checks only defines the table; each later one, while the table
// is open, adds a row from the current contents of the bound fields. Progress is reported before
// the print options are tested, so suppressing the table does not suppress it.
int write_iteration_history(const FitContext& fit) {
  report_iteration_progress(fit.options, fit.work);
  if (fit.options.nlprint || fit.options.noitprint) return 0;
  OutputSession* session = fit.work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const bool blup_path = fit.options.blup_method != BlupMethod::kNone;
  if (fit.work.iter_history_open) {
    add_report_row(session);
    // Remembers which solver iteration the latest row showed; the defining call adds no row and so
    // leaves this alone.
    if (blup_path) fit.work.last_printed_solver_iteration = fit.work.solve_counters[0];
    return 0;
  }
  ParameterBlock* block = fit.work.parameter_block;
  begin_table(session, "IterHistory", nullptr, msg::kIterationHistoryTitle, -1);
  // The columns hold addresses, not values: the bound fields must stay in place while the table is
  // open. The BLUP path follows the solver's counter and criterion, the other path the optimizer's
  // parameter block.
  if (blup_path) {
    define_int_column(session, "Iteration", kTableColumnBestInt, &fit.work.solve_counters[0], msg::kIterationLabel);
    define_double_column(session, "Change", &fit.work.solver_criterion, msg::kChangeLabel);
  } else {
    define_int_column(session, "Iteration", kTableColumnInt, &block->shown_iteration, msg::kIterationLabel);
    define_int_column(session, "Evaluations", kTableColumnInt, &block->evaluations_since_report,
                      msg::kEvaluationsLabel);
    define_double_column(session, "Objective", &block->objective_value, msg::kObjectiveFunctionLabel);
    define_double_column(session, "Change", &block->objective_change, msg::kChangeLabel);
    double* max_gradient = library_max_gradient(fit.work);
    // Decided once, when the table is defined: a gradient that becomes available later does not
    // add the column.
    if (!fit.work.dud && max_gradient != nullptr) {
      define_double_column(session, "MaxGradient", max_gradient, msg::kMaxGradientLabel);
    }
    if (fit.options.itdetails) {
      char name[24];
      for (std::int32_t i = 1; i <= block->free_count; ++i) {
        numbered_name(name, "Parm", i, 8);
        define_template_column(session, name, &block->free_values[i - 1], nullptr, msg::kParmColumnLabel, i, "Parm");
      }
      // The library's gradient only decides whether these columns exist; the values shown come
      // from `gradient_copy`.
      if (block->library_gradient != nullptr) {
        for (std::int32_t i = 1; i <= block->free_count; ++i) {
          numbered_name(name, "Gradient", i, 12);
          define_template_column(session, name, &block->gradient_copy[i - 1], nullptr, msg::kGradientColumnLabel, i,
                                 "Gradient");
        }
      }
    }
  }
  bind_report_template(session, "IterHistory");
  // Set last, once the definition is complete, so that the next call takes the row branch.
  fit.work.iter_history_open = 1;
  return 0;
}

// Like the iteration history, the first call defines the table and later calls add rows. The
// columns are bound to `covparm_work` and the objective value, so both must hold the point to show
// before a row is added.
int write_parm_search_row(const FitContext& fit) {
  const ParmsStatement* parms = fit.options.parms;
  if (parms == nullptr) return 0;
  OutputSession* session = fit.work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  double* current = fit.work.covparm_work;
  if (fit.work.parm_search_open) {
    // The UN parameters are held as Cholesky factors; the row shows their covariance.
    double* saved = fit.results.covparm_values;
    // Without a results array there is nowhere to keep the factors, so the row then shows the
    // parameters as they are held.
    const bool expand = fit.options.has_un_type && saved != nullptr;
    if (expand) {
      // The results array serves as scratch space here: its former contents are lost, and it holds
      // the unexpanded parameters afterwards. The expansion has to happen in `covparm_work` itself
      // because the columns read from there.
      std::memcpy(saved, current, sizeof(double) * static_cast<std::size_t>(fit.work.param_count));
      expand_un_blocks(fit.options, fit.work, current);
    }
    add_report_row(session);
    // Puts the factors back after the row is out; otherwise later work would take covariances for
    // Cholesky factors.
    if (expand) std::memcpy(current, saved, sizeof(double) * static_cast<std::size_t>(fit.work.param_count));
    return 0;
  }
  begin_table(session, "ParmSearch", nullptr, -msg::kParmSearchTitle, -1);
  char name[24];
  for (std::int32_t i = 1; i <= fit.work.param_count; ++i) {
    numbered_name(name, "CovP", i, 8);
    define_template_column(session, name, &current[i - 1], nullptr, msg::kCovPColumnLabel, i, "CovP");
  }
  define_double_column(session, "Objective", &fit.work.parameter_block->objective_value, msg::kObjectiveFunctionLabel);
  bind_report_template(session, "ParmSearch");
  fit.work.parm_search_open = 1;
  return 0;
}

// Shows a point that is not in the live fields by storing it there first. Neither the parameters
// nor the objective is restored, so afterwards both hold this point.
void write_parm_search_point(const FitContext& fit, const double* values, std::int32_t count, double objective) {
  if (fit.options.parms == nullptr || fit.work.parameter_block == nullptr || fit.work.covparm_work == nullptr) return;
  // This call only defines the table; the row for the point comes from the second call below.
  if (!fit.work.parm_search_open) write_parm_search_row(fit);
  if (!fit.work.parm_search_open) return;  // no table system in this step
  // The smaller count limits the copy to the parameters the table shows: 5 values for 3 parameters
  // store 3. With fewer values, the remaining parameters keep what they held.
  const auto stored = static_cast<std::size_t>(std::min(count, fit.work.param_count));
  std::memcpy(fit.work.covparm_work, values, sizeof(double) * stored);
  fit.work.parameter_block->objective_value = objective;
  write_parm_search_row(fit);
}

// Does nothing when no table is open. Clearing the flag makes the next search define a new table
// instead of adding rows to the closed one.
void end_parm_search_table(const FitContext& fit) {
  if (fit.options.parms == nullptr || !fit.work.parm_search_open) return;
  end_table(fit.work.output_session);
  fit.work.parm_search_open = 0;
}

// Only NLPRINT suppresses this table; NOITPRINT, which stops the iteration history, has no effect
// here.
int write_convergence_status_table(const FitContext& fit) {
  if (fit.options.nlprint) return 0;
  OutputSession* session = fit.work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  char* text = fit.work.text_buffers[kConvergenceText];
  // Without a text buffer the length is forced to 0, and a negative stored length is raised to 0.
  const std::int32_t length = text != nullptr ? std::max(fit.results.convergence_text_length, 0) : 0;
  // The column needs the address of an integer, so the flag is copied to a local that lives until
  // the row is added and the table finished.
  std::int32_t pd_g = fit.results.g_positive_definite ? 1 : 0;
  begin_table(session, "ConvergenceStatus", nullptr, msg::kConvergenceStatusTitle, 0);
  define_char_column(session, "Reason", text, length, msg::kReasonLabel);
  define_int_column(session, "Status", kTableColumnInt, &fit.results.convergence_status, msg::kStatusLabel);
  define_int_column(session, "pdG", kTableColumnInt, &pd_g, msg::kPdGLabel);
  bind_report_template(session, "ConvergenceStatus");
  add_report_row(session);
  finish_report_table(session);
  // Repeats the reason in the log. The early returns above skip this line too, so it appears only
  // when the table was written.
  host_log_line("%3z%*s", length, text != nullptr ? text : "");
  return 0;
}

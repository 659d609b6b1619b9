// The estimation road of the fit of one BY group and the dispatch between the roads: the
// equations prepared and solved once, a model with fixed effects only finished at once, else
// bounds, starting values, REML through the optimizer bridge or EM-REML, and the finish.
#include "estimate/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/module_globals.h"
#include "estimate/bridge.h"
#include "design/design_description.h"
#include "estimate/fit_steps.h"
#include "estimate/likelihood_routines.h"
#include "state/parameter_block.h"
#include "estimate/parameter_units.h"
#include "estimate/residual_profiling.h"
#include "estimate/step_parameter_bounds.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/hypothesis_preparation.h"
#include "inference/lsmeans_preparation.h"
#include "state/progress_notes.h"
#include "state/fit_reports.h"
#include "mme/cov_parameter_layout.h"
#include "mme/mixed_model_equations.h"
#include "mme/equation_records.h"
#include "mme/relative_factor.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"
#include "state/proc_state.h"
#include "state/label_slots.h"

namespace {
constexpr double kObjectiveRounding = 1e-12;   // relative rounding of -2 log L_R

double weighted_or_plain(const StepOptions& options, double weighted, double plain) {
  return options.weight_given ? weighted : plain;
}

double dot(const double* a, const double* b, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The least-squares fit of a model without RANDOM and REPEATED effects: SSE, the error and
// model sums and DF, and the residual variance. Returns the objective's result; *done is set
// when the fit ends here (nothing held).
int finish_fixed_effects_fit(const FitContext& fit, bool* done) {
  FitSums& sums = fit.results.fit_sums;
  const ResponseSums& y = fit.results.response_sums;
  sums.b_rhs = dot(fit.results.solution, fit.work.rhs, fit.work.pq);
  // y'Wy - b'rhs, from the sums of the response less its mean where the build made them.
  const double sse = response_less_fit(fit.work, fit.results, fit.work.pq);
  // Squares of responses near the largest size a value may have add up past the largest
  // double: no variance, likelihood or standard error is left to report.
  if (!is_missing(sse) && !std::isfinite(sse)) end_step_on_message(msg::kResidualOverflow);
  sums.y_p_y = sse;
  FixedFitSums& anova = sums.anova;
  anova.error_df = static_cast<double>(fit.results.obs_used - fit.results.rank_x);
  double total = fit.options.noint ? weighted_or_plain(fit.options, y.weighted_uncorrected_ss, y.uncorrected_ss)
                              : weighted_or_plain(fit.options, y.weighted_corrected_ss, y.corrected_ss);
  if (is_missing(total) || total < 0.0) total = 0.0;
  // A sum of squares within the zero tolerance of the total's size is its rounding: the cut
  // is relative, so a response in any units keeps its error and model sums.
  const double rounding = fit.options.zero_tolerance * total;
  anova.error_ss = sse <= rounding ? 0.0 : sse;
  anova.total_ss = total;
  anova.model_df = static_cast<double>(fit.options.noint ? fit.results.rank_c : fit.results.rank_c - 1);
  double model_ss = total - anova.error_ss;
  if (model_ss <= rounding) model_ss = 0.0;
  anova.model_ss = model_ss;

  if (fit.work.held_count < fit.work.param_count) {
    const double sigma2 = anova.error_df > 0.0 ? anova.error_ss / anova.error_df : missing_value();
    fit.results.residual_variance = sigma2;
    if (fit.work.residual_param_index >= 0 && fit.work.covparm_work != nullptr) {
      fit.work.covparm_work[fit.work.residual_param_index] = sigma2;
    }
    likelihood_routines().compute_objective(fit);
  }
  if (fit.work.held_count == 0) {
    *done = true;
    if (is_missing(fit.results.residual_variance) || fit.results.residual_variance <= residual_tolerance(fit.options, fit.results)) {
      host_issue_message(kCatalog, msg::kNoResidualVariance);
    }
  }
  return 0;
}

// The covariance parameters the tables print: those of the fit, in the natural scale.
void publish_estimates(const GroupWork& work, GroupResults& results) {
  if (results.covparm_values == nullptr || work.covparm_work == nullptr || work.param_count <= 0) return;
  std::memcpy(results.covparm_values, work.covparm_work, sizeof(double) * static_cast<std::size_t>(work.param_count));
}

void release_kept_zz(GroupWork& work) {
  auto* ctx = work.matrix_context;
  if (ctx == nullptr || ctx->factory == nullptr || ctx->factory->mx_release == nullptr) return;
  if (work.zz_matrix != nullptr) ctx->factory->mx_release(ctx, &work.zz_matrix);
  work.zz_matrix = nullptr;
}

FinishNeighbours finish_neighbours() {
  FinishNeighbours n;
  n.write_convergence_status = fit_reports().write_convergence_status_table;
  n.report_status_text = fit_reports().report_status_message;
  return n;
}

// The covariance parameters of a failed run (REML, or EM-REML at its pass limit) are worth
// showing only when it got past its first iteration with a usable residual variance: then they
// are those of the last point reached, brought to their natural scale. A run that stopped
// before (or whose residual variance collapsed) estimated nothing.
bool failed_run_has_estimates(const StepOptions& options, const GroupWork& work, const GroupResults& results) {
  const ParameterBlock* block = work.parameter_block;
  const double sigma2 = results.residual_variance;
  return block != nullptr && block->shown_iteration > 0 && !is_missing(sigma2) &&
         sigma2 > residual_tolerance(options, results);
}

// A failed run: its convergence status, and the last point's parameters when they mean
// something; no table of estimates otherwise.
void report_failed_run(const FitContext& fit, const CovParameterLayout& layout, bool has_estimates) {
  note_g_definiteness(fit);
  if (has_estimates) {
    unprofile_parameters(layout, fit.work.covparm_work, fit.results.residual_variance,
                         fit.work.noprofile != 0);
  }
  if (fit.options.noprint) return;
  if (!fit.options.nlprint) fit_reports().write_convergence_status_table(fit);
  if (has_estimates) {
    publish_estimates(fit.work, fit.results);
    fit_reports().write_cov_parms_table(fit);
  }
}

// The effect most likely meant as a covariate among the RANDOM statements whose covariance
// parameters grow with the number of levels (an unstructured block, say): a numeric CLASS
// variable alone, with three levels or more, in a statement with SUBJECT=. With `random
// int Days / subject=s type=un` and Days in CLASS, ten days make 66 G-side parameters where
// a slope makes 3. Null when there is none; else its statement's term of the group in *term.
const ModelEffect* class_effect_meant_as_covariate(const StepOptions& options, const GroupWork& work, const GroupTerm** term) {
  const ModelEffect* found = nullptr;
  if (work.random_terms == nullptr) return nullptr;
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    const RandomStatement& r = options.random_statements[i];
    const GroupTerm& laid_out = work.random_terms[i];
    if (r.subject_index < 0 || r.first_effect_record == nullptr || laid_out.params_per_group < laid_out.block_order) continue;
    for (std::int32_t k = 0; k < r.effect_count; ++k) {
      const ModelEffect& e = r.first_effect_record[k];
      if (e.class_count != 1 || e.continuous_count != 0 || e.piece_count != 0 || e.design == nullptr || e.name == nullptr) continue;
      const ClassVariable& v = e.design->classes[e.classes[0]];
      if (v.descriptor == nullptr || v.descriptor->type != 1 || e.column_count < 3) continue;
      if (found == nullptr || e.column_count > found->column_count) {
        found = &e;
        *term = &laid_out;
      }
    }
  }
  return found;
}

// A fit that did not converge says why in a WARNING and raises the step status, whether the
// run failed or ended at its iteration limit with estimates. When a numeric CLASS variable
// in a RANDOM statement is the likely cause, the WARNING names its levels.
void warn_not_converged(const StepOptions& options, const GroupWork& work, const GroupResults& results,
                        StepStatus& status, bool has_estimates) {
  const char* text = work.text_buffers[kConvergenceText];
  const std::int32_t length = text != nullptr ? std::max(results.convergence_text_length, 0) : 0;
  const GroupTerm* term = nullptr;
  if (const ModelEffect* e = class_effect_meant_as_covariate(options, work, &term); e != nullptr) {
    const int name_length = static_cast<int>(std::strlen(e->name));
    host_issue_message(kCatalog, has_estimates ? msg::kNotConvergedShownLevels : msg::kNotConvergedNoEstimatesLevels, length,
                       text != nullptr ? text : "", name_length, e->name, static_cast<long long>(e->column_count),
                       static_cast<long long>(term->param_total), name_length, e->name);
  } else {
    host_issue_message(kCatalog, has_estimates ? msg::kNotConvergedShown : msg::kNotConvergedNoEstimates, length,
                       text != nullptr ? text : "");
  }
  raise_step_status(status, kStatusFitFailed);
}

// Evaluates the optimizer's final point (block->free_values) again, with its gradient where
// the run has one (not under DUD); false when the evaluation fails.
bool evaluate_final_point(GroupWork& work) {
  BridgeSession* session = &work.bridge;
  if (session->callbacks == nullptr) return false;
  BridgeCallback callback =
      session->callbacks->objective_gradient != nullptr ? session->callbacks->objective_gradient : session->callbacks->objective;
  return callback != nullptr && callback(session) == kEvaluationComplete;
}

// The search leaves the diagonals of factors held as relative factors free of sign: the
// criterion depends on L L' only, and where a diagonal's optimum is 0 (a singular block) it
// lies inside the search's range, not on its edge. At the end each column whose diagonal is
// negative changes sign (L L' stays), and each diagonal is tried at 0: the point there is
// taken when its criterion is within the criterion's rounding of the search's, so that a
// block singular at the optimum is reported singular.
void settle_relative_factors(const FitContext& fit) {
  GroupWork& work = fit.work;
  const GroupResults& results = fit.results;
  const CovParameterLayout* layout = work.cov_layout;
  ParameterBlock* block = work.parameter_block;
  if (layout == nullptr || block == nullptr || !relative_factor_active(work)) return;
  const BridgeCallbackContext context(fit);  // the evaluations below call the callbacks themselves
  std::vector<std::int32_t> free_index(static_cast<std::size_t>(layout->total), -1);
  for (std::int32_t k = 0, next = 0; k < work.optimized_param_count && k < layout->total; ++k) {
    if (!is_held(work, k)) free_index[static_cast<std::size_t>(k)] = next++;
  }
  std::vector<std::int32_t> diagonals;  // free positions of the diagonals
  bool flipped = false;
  for (const CovTermLayout& term : layout->terms) {
    if (!term.relative_factor) continue;
    const std::int32_t t = term.block_order;
    const std::int32_t band = term.band > 0 && term.band < t ? term.band : t;
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      // position[i][k]: parameter of L(i, k) within the band, else -1.
      std::vector<std::int32_t> position(static_cast<std::size_t>(t) * t, -1);
      std::int32_t index = 0;
      for (std::int32_t i = 0; i < t; ++i)
        for (std::int32_t k = std::max(0, i - band + 1); k <= i; ++k, ++index)
          position[static_cast<std::size_t>(i) * t + k] = term_parameter(term, g, index);
      for (std::int32_t k = 0; k < t; ++k) {
        const std::int32_t d = free_index[static_cast<std::size_t>(position[static_cast<std::size_t>(k) * t + k])];
        if (d < 0) continue;
        bool column_free = true;
        for (std::int32_t i = k; i < t; ++i) {
          const std::int32_t at = position[static_cast<std::size_t>(i) * t + k];
          if (at >= 0 && free_index[static_cast<std::size_t>(at)] < 0) column_free = false;
        }
        if (column_free && block->free_values[d] < 0.0) {
          for (std::int32_t i = k; i < t; ++i) {
            const std::int32_t at = position[static_cast<std::size_t>(i) * t + k];
            if (at >= 0) block->free_values[free_index[static_cast<std::size_t>(at)]] *= -1.0;
          }
          flipped = true;
        }
        diagonals.push_back(d);
      }
    }
  }
  if (flipped && !evaluate_final_point(work)) return;
  for (const std::int32_t d : diagonals) {
    const double value = block->free_values[d];
    if (value == 0.0) continue;
    const double objective = results.fit_sums.minus2_loglik;
    block->free_values[d] = 0.0;
    const bool taken = evaluate_final_point(work) && results.fit_sums.minus2_loglik <=
                                                          objective + kObjectiveRounding * std::max(1.0, std::fabs(objective));
    if (taken) continue;
    block->free_values[d] = value;
    if (!evaluate_final_point(work)) return;
  }
}

// REML through the optimizer bridge or EM-REML; the result of the run.
int run_estimation(const FitContext& fit, int loaded) {
  if (fit.options.method == FitMethod::kEmReml) return run_em_iterations(fit, fit.options.em_maxiter, 0);
  if (fit.options.method == FitMethod::kReml) {
    if (loaded != 0) return kBridgeNoFreeParameter;
    const int r = run_bridge_optimizer(fit);
    if (r == 0) settle_relative_factors(fit);
    const std::int32_t residual = fit.work.residual_param_index;
    if (residual >= 0 && fit.work.covparm_work != nullptr) {
      if (!fit.work.noprofile) {
        fit.work.covparm_work[residual] = fit.results.residual_variance;
      } else if (fit.options.repeated_statement == nullptr) {
        // Under NOPROFILE the optimizer's value is the residual variance; with a REPEATED
        // structure the position holds one of its own parameters, which stays as fitted.
        fit.results.residual_variance = fit.work.covparm_work[residual];
      }
    }
    return r;
  }
  host_issue_message(kCatalog, msg::kUnknownEstimationMethod, "UNKNOWN");
  end_step(kStatusAfterError);
}

int run_estimation_road(const FitContext& fit, StepStatus& status) {
  if (fit.work.model_kind != ModelKind::kFixedOnly) {
    // Every evaluation of the likelihood starts from the sum of squares of the response less
    // the shift the builds take from it (its mean, where shift columns can take it back): past
    // the largest double no evaluation can succeed, whatever the parameters.
    const ResponseSums& y = fit.results.response_sums;
    const double squares = fit.work.shift_columns > 0
                               ? weighted_or_plain(fit.options, y.weighted_corrected_ss, y.corrected_ss)
                               : weighted_or_plain(fit.options, y.weighted_uncorrected_ss, y.uncorrected_ss);
    // (Overflowed sums can meet as infinity less infinity: not a number, which is no missing
    // value here, since the sums are stored for every group of two observations or more.)
    if (fit.results.obs_used > 1 && !std::isfinite(squares)) end_step_on_message(msg::kResponseSquaresOverflow);
  }
  if (const int r = prepare_equations_and_hypotheses(fit, status); r != 0) return r;
  if (fit.work.model_kind == ModelKind::kFixedOnly) {
    bool done = false;
    const int r = finish_fixed_effects_fit(fit, &done);
    if (done) return r;
  }
  if (fit.work.cov_layout == nullptr) return kFitDone;
  set_parameter_bounds(fit);
  const double starts_begin = fit.options.performance != nullptr ? host_time_seconds() : 0.0;
  const int starts = compute_starting_values(fit);
  if (fit.options.performance != nullptr) fit.work.phase_times.starting_values += host_time_seconds() - starts_begin;
  if (starts != 0) return starts;
  const CovParameterLayout& layout = *fit.work.cov_layout;
  if (fit.work.held_count >= fit.work.param_count) {
    finish_fit(fit, layout, finish_neighbours());
    return kFitDone;
  }
  if (fit.options.lognote) host_issue_message(kCatalog, msg::kEstimationNote);
  report_phase_progress(ProgressPhase::kEstimation);
  // The search holds UN and CHOL terms as relative factors; its first evaluation writes C'.
  if (fit.options.method == FitMethod::kReml) activate_relative_factor(fit.work);
  const int loaded = load_bridge(fit, fit.options.method, false);
  if (loaded == kBridgeNotLoaded && !fit.work.bridge_loaded) {
    // Without the library no group of the step can be fitted: the step ends before any output
    // data set is written from the starting values.
    host_issue_message(kCatalog, msg::kOptimizerLibraryMissing, kOptimizerLibraryName, kOptimizerLibraryName);
    end_step_after_error();
  }
  if (loaded != 0 && loaded != kBridgeNoFreeParameter) {
    // The optimizer refused the NLOPTIONS statement or the technique: nothing was fitted.
    raise_step_status(status, kStatusFitFailed);
    return loaded;
  }
  if (!fit.options.noprint) fit_reports().write_opt_info_table(fit);
  const double started = fit.options.performance != nullptr ? host_time_seconds() : 0.0;

  int result = run_estimation(fit, loaded);

  if (fit.options.performance != nullptr) fit.work.phase_times.fit += host_time_seconds() - started;
  if (is_missing(fit.results.residual_variance)) result = kFitResidualMissing;
  if (result == 0) {
    finish_fit(fit, layout, finish_neighbours());
    if (fit.results.convergence_status != 0) warn_not_converged(fit.options, fit.work, fit.results, status, true);
  } else {
    const bool has_estimates = failed_run_has_estimates(fit.options, fit.work, fit.results);
    report_failed_run(fit, layout, has_estimates);
    warn_not_converged(fit.options, fit.work, fit.results, status, has_estimates);
  }
  release_kept_zz(fit.work);
  return result;
}

}  // namespace

int prepare_equations_and_hypotheses(const FitContext& fit, StepStatus& status) {
  const CrossproductStage stage = factor_fixed_crossproducts(fit);
  if (stage.singular) return 1;
  if (stage.factored) prepare_lsmeans_rows(fit.options, fit.work, status, fit.work.xx_matrix);
  return finish_equations_and_hypotheses(fit, status, stage);
}

void set_parameter_bounds(const FitContext& fit) {
  ParameterBlock* block = fit.work.parameter_block;
  const CovParameterLayout* layout = fit.work.cov_layout;
  if (block == nullptr || layout == nullptr || layout->total == 0) return;
  // The set-up sizes the arrays per group; they are made here only when it has not.
  if (block->lower_bounds == nullptr || block->upper_bounds == nullptr) {
    HostAllocator* pool = fit.work.group_pool != nullptr ? fit.work.group_pool : module_interface()->main_allocator;
    const int bytes = layout->total * static_cast<int>(sizeof(double));
    block->lower_bounds = static_cast<double*>(alloc_zeroed_block(pool, bytes));
    block->upper_bounds = static_cast<double*>(alloc_zeroed_block(pool, bytes));
  }
  const auto n = static_cast<std::size_t>(layout->total);
  std::vector<double> units(n, 1.0);
  covariance_parameter_units(fit.options, fit.work, fit.results, units);
  const bool linkable = block->link_partners != nullptr && block->link_weights != nullptr;
  apply_parameter_bounds(fit.options, fit.results, relative_factor_kept(fit.work), *layout, units, {block->lower_bounds, n},
                         {block->upper_bounds, n}, linkable ? std::span<std::int32_t>{block->link_partners, n} : std::span<std::int32_t>{},
                         linkable ? std::span<double>{block->link_weights, n} : std::span<double>{});
}

FitOutcome fit_model(ProcState* state) {
  // Every BY group's set-up makes a matrix context; without one no equations exist to solve.
  if (state->work.matrix_context == nullptr) return FitOutcome::kSkipGroup;
  const FitContext fit = state->fit_context();
  const int result = state->options.blup ? run_blup_road(fit, state->status) : run_estimation_road(fit, state->status);
  publish_estimates(state->work, state->results);
  if (result == kFitDone) return FitOutcome::kDone;
  return result == kFitSkipGroup ? FitOutcome::kSkipGroup : FitOutcome::kNotReportable;
}

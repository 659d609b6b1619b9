// EM-REML iterations on the assembled mixed-model equations: every RANDOM term counts as
// independent variance components (one per effect and group), the residual variance is an
// ordinary parameter, and each pass replaces only the G-inverse part of C's diagonal. Mode 0
// is the fit of METHOD=EMREML (history and convergence status); mode 1 the preliminary fit
// of the starting values.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "estimate/bridge.h"
#include "estimate/bridge_neighbours.h"
#include "estimate/equation_solve.h"
#include "estimate/fit_driver.h"
#include "estimate/fit_steps.h"
#include "state/parameter_block.h"
#include "state/progress_notes.h"
#include "state/label_slots.h"
#include "estimate/reml_objective.h"
#include "estimate/parameter_units.h"
#include "estimate/residual_profiling.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/mixed_model_equations.h"
#include "qor/abi/missing_value.h"
#include "numeric/vector_kernels.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"

namespace {
constexpr double kRaisedVarianceOffset = 1e-6;
constexpr double kPreliminaryObjectiveChange = 0.001;
constexpr double kObjectiveRounding = 1e-12;  // relative rise of the objective within rounding
constexpr double kBoundTrialShare = 1e-3;     // a variance heading for 0 is tried at this share

using AbiMatrix = qor::abi::MatrixObject;

// Why the passes stopped (the convergence text of mode 0). kNoPasses: MAXITER=0 asked for no
// update, as NLOPTIONS MAXITER=0 asks the optimizer for no iteration.
enum StopCode : int { kPassLimit = 0, kXconv = 1, kFconv = 2, kAbsxconv = 3, kAbsfconv = 4, kNoPasses = 5, kCollapsed = 6 };

// One random column block of the iterations: an effect of one subject and group of a term.
struct ColumnBlock {
  std::int64_t first_column;  // among the random columns
  std::int32_t columns;
  std::int32_t parameter;     // position in the parameter vector
  std::int32_t slot;          // group x effect_count + effect within its term
  std::int32_t term;
};

// The blocks in the order term, subject, group, effect; every term laid out as variance
// components from a running parameter count. Returns the count Z of G-side parameters.
std::int32_t variance_component_blocks(const CovParameterLayout* layout, std::vector<ColumnBlock>& blocks,
                                       std::vector<std::int32_t>& slots_per_term) {
  std::int32_t z = 0;
  if (layout == nullptr) return 0;
  for (std::size_t r = 0; r < layout->terms.size(); ++r) {
    const CovTermLayout& term = layout->terms[r];
    const std::int32_t slots = term.effect_count * term.group_count;
    slots_per_term.push_back(slots);
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        std::int64_t column = random_column(term, 0, s, g, 0);
        for (std::int32_t e = 0; e < term.effect_count; ++e) {
          const std::int32_t n_e = term.effect_columns[static_cast<std::size_t>(e)];
          const std::int32_t slot = g * term.effect_count + e;
          blocks.push_back({column, n_e, z + slot, slot, static_cast<std::int32_t>(r)});
          column += n_e;
        }
      }
    }
    z += slots;
  }
  return z;
}

// The state the passes share.
struct EmRun {
  const FitContext fit;
  AbiMatrix* c;
  std::vector<ColumnBlock> blocks;
  std::vector<std::int32_t> slots_per_term;
  std::int32_t z = 0;          // G-side parameters; the residual variance is parameter z
  std::vector<double> theta;   // the n parameters
  std::vector<double> in_c;    // the variance each parameter's columns carry in C (> 0)
  std::vector<double> lambda;  // sigma^2 / in_c of the current C
  std::vector<std::uint8_t> at_boundary;  // a variance that fell below SINGRES stays 0
  std::vector<double> previous;            // the parameters before the last pass
  double sigma2 = 0.0;
  double tolerance = 0.0;                  // the smallest variance admitted, in the response's units
  double raised_offset = 0.0;              // what a variance at its bound is raised by in C
  std::vector<double> units = {};          // per parameter, the unit of its columns (parameter_units.h):
                                           // a G-side variance's tolerance and floor are in it
  bool profiled_start = false;             // the preliminary fit of a profiled REML fit
};

double& diagonal_of(AbiMatrix* m, std::int64_t column) { return m->values[m->row_starts[column]]; }

// The smallest variance parameter k admits, and the value a variance at its bound carries in C.
double tolerance_of(const EmRun& run, std::size_t k) {
  return k < run.units.size() ? run.tolerance / run.units[k] : run.tolerance;
}
double floor_of(const EmRun& run, std::size_t k) {
  const double floor = run.tolerance + run.raised_offset;
  return k < run.units.size() ? floor / run.units[k] : floor;
}

// sigma^2 / v, C's G-inverse entry of a variance v. Before a profiled fit it is computed as
// the fit's evaluations compute it from the ratio v / sigma^2 that the starting values hand
// on: C after the last pass is then the fit's first C to the last bit, and its factorization
// and selected inverse serve the fit's first evaluation.
double g_inverse_entry(const EmRun& run, double v) {
  return run.profiled_start ? 1.0 / (v * (1.0 / run.sigma2)) : run.sigma2 / v;
}

void mark_refactor(AbiMatrix* c) { c->state = qor::abi::kMatrixStateRefactor; }

// Puts sigma^2 times the inverse of the current G into C's diagonal over Z'Z's. False after
// the step was ended (a variance that gives a rank-deficient block, or no Z'Z).
bool install_g_inverse(EmRun& run) {
  const FitContext& fit = run.fit;
  if (run.blocks.empty()) return true;
  auto* zz = reinterpret_cast<AbiMatrix*>(fit.work.zz_matrix);
  if (run.c == nullptr || zz == nullptr || zz->values == nullptr || zz->row_starts == nullptr ||
      run.c->values == nullptr || run.c->row_starts == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  double log_det = 0.0;
  for (const ColumnBlock& b : run.blocks) {
    const double v = run.theta[static_cast<std::size_t>(b.parameter)];
    if (!(v > tolerance_of(run, static_cast<std::size_t>(b.parameter)))) {
      end_step_on_message(msg::kIndefiniteGBlock);
    }
    run.in_c[static_cast<std::size_t>(b.parameter)] = v;
    log_det += b.columns * std::log(v);
    for (std::int32_t k = 0; k < b.columns; ++k) {
      const std::int64_t column = b.first_column + k;
      diagonal_of(run.c, fit.work.p + column) = g_inverse_entry(run, v) + diagonal_of(zz, column);
    }
  }
  fit.results.fit_sums.logdet_g = log_det;
  fit.work.rank_g = fit.work.q;
  mark_refactor(run.c);
  return true;
}

// Solve, diagonal of C-inverse and objective. False after the step was ended.
bool evaluate_pass(EmRun& run, double* objective) {
  const FitContext& fit = run.fit;
  solve_equations(fit);
  if (fit.work.mme_matrix != nullptr) {
    if (const int m = write_inverse_diagonal(fit); m != 0) {
      end_step_on_matrix_code(m);
    }
  }
  compute_objective(fit);
  *objective = fit.results.fit_sums.minus2_loglik;
  return true;
}

// Step of the variance components; returns the traces T and quadratic forms U they add to
// the residual update.
void update_variance_components(EmRun& run, double* trace_sum, double* quadratic_sum) {
  const FitContext& fit = run.fit;
  const double* cinv = fit.results.c_inverse_diagonal;
  const double* u = fit.results.solution + fit.work.p;
  double t_sum = 0.0, u_sum = 0.0;
  std::size_t b = 0;
  for (std::size_t r = 0; r < run.slots_per_term.size(); ++r) {
    const std::int32_t slots = run.slots_per_term[r];
    std::vector<double> h(static_cast<std::size_t>(slots), 0.0), o(static_cast<std::size_t>(slots), 0.0);
    std::vector<std::int64_t> columns(static_cast<std::size_t>(slots), 0);
    std::int32_t first_parameter = -1;
    for (; b < run.blocks.size() && run.blocks[b].term == static_cast<std::int32_t>(r); ++b) {
      const ColumnBlock& block = run.blocks[b];
      if (first_parameter < 0) first_parameter = block.parameter - block.slot;
      const double lambda = run.lambda[static_cast<std::size_t>(block.parameter)];
      double tr = 0.0;
      for (std::int32_t k = 0; k < block.columns; ++k) tr += cinv[fit.work.p + block.first_column + k];
      const double uu = ddot_checked(u + block.first_column, u + block.first_column, block.columns);
      o[static_cast<std::size_t>(block.slot)] += lambda * tr;
      h[static_cast<std::size_t>(block.slot)] += uu;
      columns[static_cast<std::size_t>(block.slot)] += block.columns;
      t_sum += lambda * tr;
      u_sum += lambda * uu;
    }
    for (std::int32_t slot = 0; slot < slots && first_parameter >= 0; ++slot) {
      const std::size_t k = static_cast<std::size_t>(first_parameter + slot);
      if (is_held(fit.work, static_cast<std::int32_t>(k)) || run.at_boundary[k]) continue;
      const double den = static_cast<double>(columns[static_cast<std::size_t>(slot)]) - o[static_cast<std::size_t>(slot)];
      const double updated = den > fit.options.singular ? h[static_cast<std::size_t>(slot)] / den : 0.0;
      if (updated < tolerance_of(run, k)) {
        run.theta[k] = 0.0;
        run.at_boundary[k] = 1;
        fit.results.variances_positive = 0;
      } else {
        run.theta[k] = updated;
      }
    }
  }
  *trace_sum = t_sum;
  *quadratic_sum = u_sum;
}

// New G-inverse in C: each column's diagonal is Z'Z's plus sigma^2 / variance. A variance at
// the boundary keeps its columns at the smallest admitted variance, so that its effects stay 0.
void replace_g_inverse(EmRun& run) {
  const FitContext& fit = run.fit;
  auto* zz = reinterpret_cast<AbiMatrix*>(fit.work.zz_matrix);
  double log_det = 0.0;
  for (const ColumnBlock& b : run.blocks) {
    const std::size_t k = static_cast<std::size_t>(b.parameter);
    const double v = run.theta[k] > tolerance_of(run, k) ? run.theta[k] : floor_of(run, k);
    const double entry = g_inverse_entry(run, v);
    for (std::int32_t c = 0; c < b.columns; ++c) {
      const std::int64_t column = b.first_column + c;
      diagonal_of(run.c, fit.work.p + column) = entry + diagonal_of(zz, column);
    }
    log_det += b.columns * std::log(v);
  }
  for (std::size_t k = 0; k < run.in_c.size(); ++k) {
    if (static_cast<std::int32_t>(k) < run.z) run.in_c[k] = run.theta[k] > tolerance_of(run, k) ? run.theta[k] : floor_of(run, k);
  }
  fit.results.fit_sums.logdet_g = log_det;
  fit.work.rank_g = fit.work.q;
  if (run.c != nullptr) mark_refactor(run.c);
}

void copy_parameters(const EmRun& run) {
  std::copy(run.theta.begin(), run.theta.end(), run.fit.work.covparm_work);
}

void add_history_row(const FitContext& fit, std::int32_t mode) {
  if (mode == 0 && !iteration_history_quiet(fit.options)) bridge_neighbours().write_iteration_history(fit);
}

// The free values are the parameters the history's Parm columns show: the unheld ones of the
// pass, in parameter order.
void show_free_values(const EmRun& run) {
  const FitContext& fit = run.fit;
  ParameterBlock* block = fit.work.parameter_block;
  if (block->free_values == nullptr) return;
  std::int32_t next = 0;
  for (std::size_t k = 0; k < run.theta.size() && next < block->free_count; ++k) {
    if (!is_held(fit.work, static_cast<std::int32_t>(k))) block->free_values[next++] = run.theta[k];
  }
}

void report_pass(const EmRun& run, std::int32_t mode, double objective, std::int32_t shown) {
  const FitContext& fit = run.fit;
  if (mode != 0 || fit.work.parameter_block == nullptr) return;
  ParameterBlock* block = fit.work.parameter_block;
  show_free_values(run);
  block->objective_value = objective;
  block->shown_iteration = shown;
  block->evaluations_since_report = 1;
  add_history_row(fit, mode);
}

// The convergence text without the severity word the formatted message starts with.
int strip_severity(char* text, int length) {
  for (const char* prefix : {"NOTE: ", "WARNING: "}) {
    const int n = static_cast<int>(std::strlen(prefix));
    if (text != nullptr && length > n && std::memcmp(text, prefix, static_cast<std::size_t>(n)) == 0) {
      std::memmove(text, text + n, static_cast<std::size_t>(length - n));
      text[length - n] = '\0';
      return length - n;
    }
  }
  return length;
}

// `last_pass`: the pass whose update was rejected, for kCollapsed.
void compose_status(const StepOptions& options, const GroupWork& work, GroupResults& results, int code,
                    std::int32_t last_pass) {
  char* text = work.text_buffers[kConvergenceText];
  const std::int64_t capacity = work.text_capacity;
  int length = 0;
  if (text != nullptr && capacity > 0) {
    switch (code) {
      case kXconv:
        length = host_format_message(text, capacity, kCatalog, msg::kEmremlConverged, 5, "XCONV", options.em_xconv);
        break;
      case kFconv:
        length = host_format_message(text, capacity, kCatalog, msg::kEmremlConverged, 5, "FCONV", options.em_fconv);
        break;
      case kAbsxconv:
        length = host_format_message(text, capacity, kCatalog, msg::kEmremlConverged, 8, "ABSXCONV", options.em_absxconv);
        break;
      case kAbsfconv:
        length = host_format_message(text, capacity, kCatalog, msg::kEmremlConverged, 8, "ABSFCONV", options.em_absfconv);
        break;
      case kNoPasses:
        length = host_format_message(text, capacity, kCatalog, msg::kNoOptimization);
        break;
      case kCollapsed:
        length = host_format_message(text, capacity, kCatalog, msg::kResidualCollapsed, last_pass + 1);
        break;
      default:
        length = host_format_message(text, capacity, kCatalog, msg::kEmremlNotConverged);
        break;
    }
  }
  results.convergence_text_length = strip_severity(text, length);
  results.convergence_status = code == kPassLimit || code == kCollapsed ? 1 : 0;
}

// The passes from pass `first` on; returns 0 or kFitResidualMissing, and the stop code through
// *code. Pass i evaluates the parameters of i updates and, in mode 0, reports them as
// iteration i; the pass at the limit makes no update, so that a limit of n allows n updates,
// as MAXITER=n allows the optimizer n iterations, and the last row belongs to the parameters
// left behind.
int run_passes(EmRun& run, std::int32_t limit, std::int32_t mode, std::int32_t first, int* code,
               std::int32_t* last_pass) {
  const FitContext& fit = run.fit;
  const std::int32_t n = static_cast<std::int32_t>(run.theta.size());
  const std::int32_t residual = run.z;
  std::vector<double>& theta_old = run.previous;
  theta_old.assign(run.theta.size(), 0.0);
  double f_old = DBL_MAX;
  *code = kPassLimit;
  std::int32_t i = first;
  // The passes of the starting values show no Iteration History: a long run of them says how
  // far it has come.
  std::optional<ProgressCounter> passes_made;
  if (mode == 1) {
    passes_made.emplace(msg::kStartingValuesProgress, limit >= first ? limit - first + 1 : 0, 1);
    report_count_progress(msg::kStartingValuesPassesProgress, limit >= first ? limit - first + 1 : 0);
  }
  for (; limit < 0 || i <= limit; ++i) {
    *last_pass = i;
    fit.results.variances_positive = 1;
    for (std::size_t k = 0; k < run.at_boundary.size(); ++k) {
      if (run.at_boundary[k]) fit.results.variances_positive = 0;
    }
    double f = 0.0;
    if (!evaluate_pass(run, &f)) return 0;
    if (passes_made) passes_made->advance(i - first + 1);
    const double d = std::fabs(f - f_old);
    if (mode == 0) {
      report_pass(run, mode, f, i);
      if (i > first) {
        if (d / std::fabs(f_old) <= fit.options.em_fconv) {
          *code = kFconv;
          break;
        }
        if (d <= fit.options.em_absfconv) {
          *code = kAbsfconv;
          break;
        }
      }
      if (i == limit) break;
    } else if ((i > first && d < kPreliminaryObjectiveChange) || i == limit) {
      break;
    }
    f_old = f;

    run.sigma2 = fit.results.residual_variance;
    run.tolerance = residual_tolerance(fit.options, fit.results);
    run.raised_offset = kRaisedVarianceOffset * response_variance_scale(fit.options, fit.results);
    for (std::int32_t k = 0; k < run.z; ++k) {
      const double v = run.in_c[static_cast<std::size_t>(k)];
      run.lambda[static_cast<std::size_t>(k)] = v > 0.0 ? run.sigma2 / v : 0.0;
    }
    theta_old = run.theta;

    double trace_sum = 0.0, quadratic_sum = 0.0;
    if (!run.blocks.empty()) update_variance_components(run, &trace_sum, &quadratic_sum);

    if (residual < n && !is_held(fit.work, residual)) {
      const double den = static_cast<double>(fit.results.obs_used - fit.results.rank_c) + trace_sum;
      const double ss = response_less_fit(fit.work, fit.results, fit.work.pq) - quadratic_sum;
      const double sigma2 = den > fit.options.singres ? ss / den : 0.0;
      run.theta[static_cast<std::size_t>(residual)] = sigma2;
      fit.results.residual_variance = sigma2;
      if (!(sigma2 > run.tolerance)) {
        fit.results.residual_variance = missing_value();
        run.theta[static_cast<std::size_t>(residual)] = missing_value();
        if (mode == 0) {
          fit.results.fit_sums.minus2_loglik = missing_value();
          report_pass(run, mode, missing_value(), i + 1);
          host_issue_message(kCatalog, msg::kResidualCollapsed, i + 1);
          *code = kCollapsed;
        }
        copy_parameters(run);
        return kFitResidualMissing;
      }
    }
    run.sigma2 = fit.results.residual_variance;
    if (!run.blocks.empty()) replace_g_inverse(run);
    copy_parameters(run);

    if (run.blocks.empty()) {
      *code = kXconv;
      break;
    }
    if (mode == 1) continue;
    double p = 0.0, q = 0.0, s = 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
      if (is_held(fit.work, k)) continue;
      const double change = run.theta[static_cast<std::size_t>(k)] - theta_old[static_cast<std::size_t>(k)];
      p = std::max(p, std::fabs(change));
      q = std::max({q, std::fabs(run.theta[static_cast<std::size_t>(k)]), std::fabs(theta_old[static_cast<std::size_t>(k)])});
      s += change * change;
    }
    const double relative = q > 0.0 ? p / q : 0.0;
    if (fit.work.parameter_block != nullptr) fit.work.parameter_block->objective_change = relative;
    if (relative <= fit.options.em_xconv) {
      *code = kXconv;
      break;
    }
    if (std::sqrt(s) <= fit.options.em_absxconv) {
      *code = kAbsxconv;
      break;
    }
  }
  return 0;
}

// C with the G-inverse of the current parameters (after a pass has changed them).
void install_current(EmRun& run) {
  for (std::int32_t k = 0; k < run.z; ++k) {
    const double v = run.in_c[static_cast<std::size_t>(k)];
    run.lambda[static_cast<std::size_t>(k)] = v > 0.0 ? run.sigma2 / v : 0.0;
  }
  replace_g_inverse(run);
  copy_parameters(run);
}

// EM moves a variance whose optimum lies on its bound 0 toward it geometrically, and stops on
// its criterion while the variance is still positive. Each free variance that the last pass
// lowered is tried at a thousandth of its value: when the objective there is no higher, the
// variance goes to its bound. Returns true when a variance moved, with C and the state
// evaluated at the new parameters.
bool move_variances_to_bound(EmRun& run, double f) {
  const FitContext& fit = run.fit;
  bool moved = false;
  for (std::int32_t k = 0; k < run.z; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    if (is_held(fit.work, k) || run.at_boundary[i] || !(run.theta[i] < run.previous[i])) continue;
    const double kept = run.theta[i];
    const double trial = kBoundTrialShare * kept;
    double value = 0.0;
    if (trial > tolerance_of(run, i)) {
      run.theta[i] = trial;
      install_current(run);
      if (!evaluate_pass(run, &value)) return false;
      if (!(value <= f + kObjectiveRounding * std::fabs(f))) {
        run.theta[i] = kept;
        install_current(run);
        if (!evaluate_pass(run, &value)) return false;
        continue;
      }
    }
    run.theta[i] = 0.0;
    run.at_boundary[i] = 1;
    fit.results.variances_positive = 0;
    install_current(run);
    if (!evaluate_pass(run, &f)) return false;
    moved = true;
  }
  fit.results.variances_positive = 1;
  for (std::uint8_t b : run.at_boundary) {
    if (b) fit.results.variances_positive = 0;
  }
  return moved;
}

}  // namespace

int run_em_iterations(const FitContext& fit, std::int32_t iteration_limit, std::int32_t mode) {
  if (fit.work.pq == 0 && fit.results.obs_used > 0) {
    if (fit.work.covparm_work != nullptr) fit.work.covparm_work[0] = fit.results.fit_sums.y_rinv_y / static_cast<double>(fit.results.obs_used);
    return 0;
  }
  const std::uint8_t saved_dud = fit.work.dud;
  const std::uint8_t saved_noprofile = fit.work.noprofile;
  if (!fit.work.noprofile) {
    fit.work.noprofile = 1;
    fit.work.optimized_param_count += 1;
  }
  fit.work.dud = 1;

  EmRun run{fit, reinterpret_cast<AbiMatrix*>(fit.work.mme_matrix), {}, {}, 0, {}, {}, {}, {}, {}, 0.0};
  run.z = variance_component_blocks(fit.work.cov_layout, run.blocks, run.slots_per_term);
  const std::int32_t n = std::max(fit.work.optimized_param_count, run.z + 1);
  run.theta.assign(fit.work.covparm_work, fit.work.covparm_work + n);
  run.in_c.assign(static_cast<std::size_t>(n), 0.0);
  run.lambda.assign(static_cast<std::size_t>(n), 0.0);
  run.at_boundary.assign(static_cast<std::size_t>(n), 0);
  run.previous.assign(static_cast<std::size_t>(n), 0.0);
  run.sigma2 = fit.results.residual_variance;
  run.profiled_start = mode == 1 && !saved_noprofile;
  run.units = preliminary_variance_units(fit.work);
  run.units.resize(static_cast<std::size_t>(run.z), 1.0);

  int result = 0;
  int code = kPassLimit;
  std::int32_t last_pass = 0;
  if (install_g_inverse(run)) {
    if (mode == 0) {
      if (!iteration_history_quiet(fit.options)) bridge_neighbours().write_iteration_history(fit);
      if (fit.work.parameter_block != nullptr) fit.work.parameter_block->objective_change = missing_value();
    }
    result = run_passes(run, iteration_limit, mode, 0, &code, &last_pass);
    // A stop on a parameter criterion leaves the last parameters unevaluated. Variances that
    // end at their bound send the others through further passes.
    for (std::int32_t round = 0; mode == 0 && result == 0 && code != kPassLimit; ++round) {
      double f = fit.results.fit_sums.minus2_loglik;
      if (code == kXconv || code == kAbsxconv) {
        if (!evaluate_pass(run, &f)) break;
        report_pass(run, mode, f, ++last_pass);
      }
      // At the pass limit no further pass could report a moved variance's point.
      if (round >= run.z || (iteration_limit >= 0 && last_pass >= iteration_limit) ||
          !move_variances_to_bound(run, f)) {
        break;
      }
      result = run_passes(run, iteration_limit, mode, last_pass + 1, &code, &last_pass);
    }
    if (mode == 0 && code == kPassLimit && iteration_limit == 0) code = kNoPasses;
  }
  if (mode == 0) {
    if (fit.work.iter_history_open) {
      bridge_neighbours().end_table(fit.work.output_session);
      fit.work.iter_history_open = 0;
    }
    compose_status(fit.options, fit.work, fit.results, code, last_pass);
    // The pass limit ends the fit as the optimizer's iteration limit does: not converged.
    if (result == 0 && code == kPassLimit) result = kFitOptimizerFailed;
  }
  fit.work.dud = saved_dud;
  if (!saved_noprofile) {
    fit.work.noprofile = 0;
    fit.work.optimized_param_count -= 1;
  }
  return result;
}

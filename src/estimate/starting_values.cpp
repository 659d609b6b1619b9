// Starting values of the covariance parameters of a BY group: the best PARMS grid point, or
// a preliminary fit in which every RANDOM term counts as independent variance components
// (a few EM steps), from which each structure takes its values. Then the REPEATED factor
// diagonals take their floors from the start, the parameters that LOWERB= and UPPERB= pin are
// held, the bounds are compacted and the derivative buffers sized.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "numeric/packed_index.h"
#include "state/derivative_buffers.h"
#include "state/fit_reports.h"
#include "estimate/bridge_neighbours.h"
#include "estimate/fit_steps.h"
#include "state/parameter_block.h"
#include "estimate/parameter_bounds.h"
#include "estimate/parms_grid.h"
#include "estimate/starting_values.h"
#include "estimate/parameter_units.h"
#include "estimate/residual_profiling.h"
#include "estimate/subject_records.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/mixed_model_equations.h"
#include "mme/group_objects.h"
#include "mme/repeated_record_store.h"
#include "qor/abi/missing_value.h"
#include "numeric/vector_kernels.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"

namespace {
constexpr double kRaisedVarianceOffset = 1e-6;
constexpr double kFactorOffDiagonal = 1e-6;
constexpr double kPinnedWidth = 1.110223024625157e-16;
constexpr std::int32_t kPassesBeforeNewtonSteps = 2;

// Zero-filled storage of the BY group (its matrix context), or of the step without one.
template <typename T>
T* alloc_array(GroupWork& work, std::int64_t count) {
  const std::int64_t bytes = static_cast<std::int64_t>(sizeof(T)) * (count > 0 ? count : 1);
  if (work.matrix_context != nullptr) return static_cast<T*>(matrix_alloc(work, bytes));
  return static_cast<T*>(alloc_main_zeroed(bytes));
}

bool has_repeated_parameters(const CovParameterLayout& layout) {
  return layout.has_repeated && layout.repeated.params_per_group > 0;
}

// Room for `count` parameters in the parameter vector, the hold flags and the free values;
// the old contents stay in front (the statements' value pointers follow the vector at the end
// of the starting values). False when storage could not be had (the step is ended).
bool ensure_parameter_room(GroupWork& work, std::int32_t count) {
  if (count <= work.param_count && work.covparm_work != nullptr) return true;
  const std::int32_t old = work.covparm_work != nullptr ? work.param_count : 0;
  auto* values = alloc_array<double>(work, count);
  auto* held = alloc_array<std::uint8_t>(work, count);
  auto* free_values = work.parameter_block != nullptr ? alloc_array<double>(work, count) : nullptr;
  if (values == nullptr || held == nullptr || (work.parameter_block != nullptr && free_values == nullptr)) return false;
  if (old > 0) {
    std::memcpy(values, work.covparm_work, sizeof(double) * static_cast<std::size_t>(old));
    if (work.hold_flags != nullptr) std::memcpy(held, work.hold_flags, static_cast<std::size_t>(old));
  }
  work.covparm_work = values;
  work.hold_flags = held;
  if (work.parameter_block != nullptr) {
    if (work.parameter_block->free_values != nullptr && old > 0) {
      std::memcpy(free_values, work.parameter_block->free_values, sizeof(double) * static_cast<std::size_t>(old));
    }
    work.parameter_block->free_values = free_values;
  }
  work.param_count = count;
  return true;
}

// Multiplies the first `count` parameters by f.
void scale_parameters(GroupWork& work, std::int32_t count, double f) {
  for (std::int32_t k = 0; k < count; ++k) work.covparm_work[k] *= f;
}

// True when the fit goes on over the preliminary variance components themselves (every RANDOM
// term VC, no REPEATED structure) with the average information and the optimizer's default
// settings, which end in Newton steps on it. Near the optimum EM gains a constant share of the
// remaining distance per pass, those steps far more: after two passes they reach the optimum in
// fewer evaluations than further passes would. HESSFIDI and DUD (no average information),
// NOITER (the starting values are the estimates) and an NLOPTIONS statement (a technique or
// criteria of the user's) keep the passes of the rule.
bool newton_steps_follow(const StepOptions& options, const GroupWork& work) {
  return !work.no_analytic_hessian && !has_repeated_parameters(*work.cov_layout) && !work.dud && !options.noiter &&
         options.method == FitMethod::kReml && bridge_neighbours().nloptions_node(options) == nullptr;
}

// The preliminary variance components: EM steps on the model with every term as variance
// components (or the residual mean square of a model without RANDOM terms). Returns the
// result the fit driver sees.
int fit_preliminary_variances(const FitContext& fit, std::int32_t z) {
  const std::int32_t covered = fit.work.optimized_param_count;
  int result = 0;
  if (z > 0) {
    std::int32_t held = 0;
    for (std::int32_t k = 0; k <= z; ++k) held += is_held(fit.work, k) ? 1 : 0;
    std::int32_t passes = 2 * (z + 1 - held);
    if (newton_steps_follow(fit.options, fit.work)) passes = std::min(passes, kPassesBeforeNewtonSteps);
    result = run_em_iterations(fit, passes, 1);
    const double sigma2 = fit.results.residual_variance;
    const double tolerance = residual_tolerance(fit.options, fit.results);
    const bool usable = !is_missing(sigma2) && sigma2 > tolerance;
    if (result == 0) {
      if (!fit.work.noprofile && usable) scale_parameters(fit.work, covered, 1.0 / sigma2);
    } else if (!usable) {
      fit.results.residual_variance = tolerance + kRaisedVarianceOffset * response_variance_scale(fit.options, fit.results);
      fit.work.covparm_work[z] = fit.results.residual_variance;
      if (!fit.work.noprofile) scale_parameters(fit.work, covered, 1.0 / fit.results.residual_variance);
      result = 0;
    } else {
      fit.results.fit_sums.minus2_loglik = missing_value();
      host_issue_message(kCatalog, msg::kPreliminaryFailed);
      return result;
    }
  } else {
    const std::int64_t df = fit.results.obs_used - fit.results.rank_x;
    double sigma2 = 1.0;
    if (df > 0) {
      const bool solved = fit.results.solution != nullptr && fit.work.rhs != nullptr;
      sigma2 = (solved ? response_less_fit(fit.work, fit.results, fit.work.order_c) : fit.results.fit_sums.y_rinv_y) /
               static_cast<double>(df);
    }
    fit.results.residual_variance = sigma2;
    fit.work.covparm_work[z] = sigma2;
  }
  // A component at or below SINGRES in its columns' units starts just above it.
  const std::vector<double> units = preliminary_variance_units(fit.work);
  for (std::int32_t k = 0; k < covered; ++k) {
    const double unit = static_cast<std::size_t>(k) < units.size() ? units[static_cast<std::size_t>(k)] : 1.0;
    if (fit.work.covparm_work[k] <= fit.options.singres / unit) {
      fit.work.covparm_work[k] = (fit.options.singres + kRaisedVarianceOffset) / unit;
    }
  }
  return result;
}

// The REPEATED structure's own parameters from sigma^2.
void seed_repeated(const CovParameterLayout& layout, double sigma2, bool noprofile, double* values) {
  const RepeatedLayout& r = layout.repeated;
  for (std::int32_t g = 0; g < r.group_count; ++g) {
    double* out = values + r.first_param + g * r.params_per_group;
    switch (r.cov_type) {
      case kCovVc:
        for (std::int32_t i = 0; i < r.params_per_group; ++i) out[i] = sigma2;
        break;
      case kCovAr:
        if (noprofile) {
          out[0] = sigma2;
          if (r.params_per_group > 1) out[1] = 0.0;
        } else {
          out[0] = 0.0;
        }
        break;
      case kCovUn:
      case kCovChol:
        for (std::int32_t i = 0; i < r.block_order; ++i) {
          // Off the diagonal a small share of the diagonal, in the response's units.
          for (std::int32_t j = 0; j <= i; ++j) out[packed_lower_index(i, j)] = i == j ? std::sqrt(sigma2) : kFactorOffDiagonal * std::sqrt(sigma2);
        }
        break;
      default:
        break;
    }
  }
}

// Sums of the fixed-effects fit's residuals by pair of repeated levels, group by group: per
// group n x n products e_u e_v and their counts over the subjects that carry both levels.
struct ResidualPairs {
  std::vector<double> products;
  std::vector<double> counts;
};

// One pass over the subjects with the solution of the equations as they stand (R = I, no
// RANDOM term: the fixed-effects fit).
std::vector<ResidualPairs> residual_pairs(const FitContext& fit, const RepeatedLayout& rep) {
  const std::int32_t n = rep.block_order;
  const std::int32_t groups = rep.group_count;
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  const std::int32_t* counts = fit.work.repeated_record_counts;
  const std::vector<double> solution_shifted = solution_less_shift(fit.work, fit.results.solution, fit.work.pq);
  const double* solution = solution_shifted.data();
  const bool weighted = fit.options.weight_given != 0;
  std::vector<ResidualPairs> total(static_cast<std::size_t>(groups), ResidualPairs{std::vector<double>(cells, 0.0), std::vector<double>(cells, 0.0)});
  std::vector<std::vector<ResidualPairs>> slots;
  const SubjectChunks chunks = subject_chunks(rep.subject_count);
  SubjectChunkPass pass;
  pass.prepare = [&](std::int32_t count) { slots.resize(static_cast<std::size_t>(count)); };
  pass.run = [&](std::int32_t k, std::int32_t slot, const RepeatedRecords& records) {
    std::vector<ResidualPairs>& w = slots[static_cast<std::size_t>(slot)];
    w.assign(static_cast<std::size_t>(groups), ResidualPairs{std::vector<double>(cells, 0.0), std::vector<double>(cells, 0.0)});
    std::vector<double> e(static_cast<std::size_t>(n));
    std::vector<std::int32_t> levels(static_cast<std::size_t>(n));
    for (std::int32_t s = chunks.first(k); s < chunks.first(k + 1); ++s) {
      std::int64_t first = records.subject_begin(s);
      for (std::int32_t g = 0; g < groups; ++g) {
        const std::int32_t count = std::min(std::max(counts[static_cast<std::size_t>(s) * groups + g], 0), n);
        for (std::int32_t j = 0; j < count; ++j) {
          const std::int64_t r = first + j;
          e[static_cast<std::size_t>(j)] = record_residual(records, r, weighted, solution);
          levels[static_cast<std::size_t>(j)] = records.level(r);
        }
        ResidualPairs& sums = w[static_cast<std::size_t>(g)];
        for (std::int32_t i = 0; i < count; ++i) {
          for (std::int32_t j = 0; j < count; ++j) {
            const std::size_t cell = static_cast<std::size_t>(levels[static_cast<std::size_t>(i)]) * n + levels[static_cast<std::size_t>(j)];
            if (cell >= cells) continue;
            sums.products[cell] += e[static_cast<std::size_t>(i)] * e[static_cast<std::size_t>(j)];
            sums.counts[cell] += 1.0;
          }
        }
        first += std::max(counts[static_cast<std::size_t>(s) * groups + g], 0);
      }
    }
  };
  pass.take = [&](std::int32_t, std::int32_t slot) {
    const std::vector<ResidualPairs>& w = slots[static_cast<std::size_t>(slot)];
    for (std::size_t g = 0; g < total.size(); ++g) {
      for (std::size_t c = 0; c < cells; ++c) {
        total[g].products[c] += w[g].products[c];
        total[g].counts[c] += w[g].counts[c];
      }
    }
    return true;
  };
  run_subject_chunks(fit.work, chunks, pass);
  return total;
}

// The lower Cholesky factor of the n x n matrix a (row-major) into packed rows, or false when
// a is not positive definite.
bool lower_factor(const std::vector<double>& a, std::int32_t n, double* out) {
  std::vector<double> l(a.size(), 0.0);
  for (std::int32_t j = 0; j < n; ++j) {
    double d = a[static_cast<std::size_t>(j) * n + j];
    for (std::int32_t k = 0; k < j; ++k) d -= l[static_cast<std::size_t>(j) * n + k] * l[static_cast<std::size_t>(j) * n + k];
    if (!(d > 0.0)) return false;
    l[static_cast<std::size_t>(j) * n + j] = std::sqrt(d);
    for (std::int32_t i = j + 1; i < n; ++i) {
      double v = a[static_cast<std::size_t>(i) * n + j];
      for (std::int32_t k = 0; k < j; ++k) v -= l[static_cast<std::size_t>(i) * n + k] * l[static_cast<std::size_t>(j) * n + k];
      l[static_cast<std::size_t>(i) * n + j] = v / l[static_cast<std::size_t>(j) * n + j];
    }
  }
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j <= i; ++j) out[packed_lower_index(i, j)] = l[static_cast<std::size_t>(i) * n + j];
  return true;
}

constexpr double kLargestStartingCorrelation = 0.95;

// The structures' starting values from the preliminary variances (first z + 1 parameters).
void seed_structures(GroupWork& work, const GroupResults& results, const CovParameterLayout& layout,
                     std::int32_t z) {
  const std::vector<double> prelim(work.covparm_work, work.covparm_work + z + 1);
  const double sigma2 = results.residual_variance;
  if (!ensure_parameter_room(work, layout.total)) return;
  std::vector<double> values(static_cast<std::size_t>(layout.total), 0.0);
  std::int32_t v = 0;
  for (const CovTermLayout& term : layout.terms) {
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      seed_term_group(term, prelim.data() + v, values.data() + term_parameter(term, g, 0));
      v += term.effect_count;
    }
  }
  if (has_repeated_parameters(layout)) seed_repeated(layout, sigma2, work.noprofile != 0, values.data());
  if (layout.has_residual_parameter && layout.residual_index >= 0 &&
      !(has_repeated_parameters(layout) && layout.repeated.cov_type == kCovAr && work.noprofile)) {
    values[static_cast<std::size_t>(layout.residual_index)] = sigma2;
  }
  std::memcpy(work.covparm_work, values.data(), sizeof(double) * values.size());
  work.param_count = layout.total;
  work.optimized_param_count = layout.derivative_count;
}

// Holds what LOWERB= and UPPERB= pinned, compacts the bounds to the free parameters.
void hold_pinned_and_compact(GroupWork& work) {
  ParameterBlock* block = work.parameter_block;
  const std::int32_t covered = work.optimized_param_count;
  double* lower = block != nullptr ? block->lower_bounds : nullptr;
  double* upper = block != nullptr ? block->upper_bounds : nullptr;
  if (lower != nullptr && upper != nullptr) {
    for (std::int32_t i = 0; i < covered; ++i) {
      if (is_held(work, i)) continue;
      if (lower[i] > -DBL_MAX && upper[i] < DBL_MAX && upper[i] - lower[i] < kPinnedWidth) {
        work.hold_flags[i] = 1;
        work.held_count += 1;
        work.covparm_work[i] = lower[i];
      }
    }
  }
  std::int32_t free = 0;
  for (std::int32_t i = 0; i < covered; ++i) {
    if (is_held(work, i)) continue;
    if (lower != nullptr) lower[free] = lower[i];
    if (upper != nullptr) upper[free] = upper[i];
    ++free;
  }
  if (block != nullptr) block->free_count = free;
}

// Gradient and average-information buffers for the free parameters. False after the step
// was ended (sizes beyond what can be addressed).
bool size_derivative_buffers(GroupWork& work) {
  const std::int64_t n = work.parameter_block != nullptr ? work.parameter_block->free_count : 0;
  if (work.optimized_param_count < 1) return true;
  const double bytes = 4.0 * static_cast<double>(n) * static_cast<double>(n + 1);
  const double elements = static_cast<double>(n) * static_cast<double>(n + 1) / 2.0;
  if (bytes > 1.8446744073709552e19 || elements > 2147483647.0) {
    host_issue_message(kCatalog, bytes > 1.8446744073709552e19 ? msg::kTooManyBytes : msg::kTooManyElements);
    end_step(kStatusAfterError);
  }
  if (work.derivative_buffers == nullptr) work.derivative_buffers = alloc_array<DerivativeBuffers>(work, 1);
  if (work.derivative_buffers == nullptr) return false;
  work.derivative_buffers->gradient = alloc_array<double>(work, n);
  work.derivative_buffers->ai_matrix = alloc_array<double>(work, n * (n + 1) / 2);
  return work.derivative_buffers->gradient != nullptr && work.derivative_buffers->ai_matrix != nullptr;
}

// Each RANDOM term's and the REPEATED structure's value pointer at its first parameter in the
// current parameter vector, which the tables read after the fit.
void point_values_at_parameters(const StepOptions& options, GroupWork& work, const CovParameterLayout& layout) {
  if (work.covparm_work == nullptr) return;
  if (work.random_terms != nullptr) {
    const std::size_t count = std::min(layout.terms.size(), static_cast<std::size_t>(std::max(options.random_statement_count, 0)));
    for (std::size_t r = 0; r < count; ++r) work.random_terms[r].values = work.covparm_work + layout.terms[r].first_param;
  }
  if (options.repeated_statement != nullptr && layout.has_repeated) {
    work.repeated_term.values = work.covparm_work + layout.repeated.first_param;
  }
}

bool parms_given(const StepOptions& options) {
  return options.parms != nullptr && (options.parms->value_count > 0 || options.parms->data_set != nullptr);
}

}  // namespace

void seed_term_group(const CovTermLayout& term, const double* prelim, double* out) {
  const std::int32_t t = term.block_order;
  double mean = 0.0;
  for (std::int32_t e = 0; e < term.effect_count; ++e) mean += prelim[e];
  mean = term.effect_count > 0 ? mean / term.effect_count : 0.0;
  std::vector<double> column_variance;  // per block column, the variance of its effect
  for (std::int32_t e = 0; e < term.effect_count; ++e) {
    column_variance.insert(column_variance.end(), static_cast<std::size_t>(term.effect_columns[static_cast<std::size_t>(e)]), prelim[e]);
  }
  column_variance.resize(static_cast<std::size_t>(std::max(t, 0)), mean);
  switch (term.cov_type) {
    case kCovVc:
      for (std::int32_t e = 0; e < term.effect_count; ++e) out[e] = prelim[e];
      break;
    case kCovCs:
    case kCovAr:
    case kCovUc:
      out[0] = mean;
      out[1] = 0.0;
      break;
    case kCovCsh:
    case kCovUch:
      // Each column's variance is its effect's, in the units of that column.
      for (std::int32_t i = 0; i < t; ++i) out[i] = column_variance[static_cast<std::size_t>(i)];
      out[t] = 0.0;
      break;
    case kCovUn:
    case kCovChol: {
      // The factor of the diagonal matrix of the effects' variances, row by row within the band.
      const std::int32_t band = term.band > 0 && term.band < t ? term.band : t;
      std::int32_t k = 0;
      for (std::int32_t i = 0; i < t; ++i) {
        for (std::int32_t j = std::max(0, i - band + 1); j <= i; ++j, ++k) {
          // Off the diagonal a small share of the row's diagonal, in the units of its column.
          const double diagonal = std::sqrt(column_variance[static_cast<std::size_t>(i)]);
          out[k] = i == j ? diagonal : kFactorOffDiagonal * diagonal;
        }
      }
      break;
    }
    case kCovToep:
      out[0] = prelim[0];
      for (std::int32_t i = 1; i < term.params_per_group; ++i) out[i] = 0.0;
      break;
    default:
      break;
  }
}

void seed_repeated_from_residuals(const FitContext& fit, const CovParameterLayout& layout, double* values) {
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  const bool ar1 = rep.cov_type == kCovAr;
  const bool un = rep.cov_type == kCovUn && rep.band >= n;
  if (!layout.terms.empty() || (!ar1 && !un) || n < 2 || fit.results.solution == nullptr ||
      fit.work.repeated_record_counts == nullptr) {
    return;
  }
  const std::vector<ResidualPairs> pairs = residual_pairs(fit, rep);
  for (std::int32_t g = 0; g < rep.group_count; ++g) {
    const ResidualPairs& p = pairs[static_cast<std::size_t>(g)];
    double* out = values + rep.first_param + g * rep.params_per_group;
    const auto at = [n](std::int32_t i, std::int32_t j) { return static_cast<std::size_t>(i) * n + j; };
    if (ar1) {
      double lag0 = 0.0, count0 = 0.0, lag1 = 0.0, count1 = 0.0;
      for (std::int32_t i = 0; i < n; ++i) {
        lag0 += p.products[at(i, i)];
        count0 += p.counts[at(i, i)];
        if (i + 1 < n) {
          lag1 += p.products[at(i, i + 1)];
          count1 += p.counts[at(i, i + 1)];
        }
      }
      if (!(count0 > 0.0 && count1 > 0.0 && lag0 > 0.0)) continue;
      const double rho = (lag1 / count1) / (lag0 / count0);
      if (!std::isfinite(rho)) continue;
      out[rep.params_per_group - 1] = std::clamp(rho, -kLargestStartingCorrelation, kLargestStartingCorrelation);
    } else {
      std::vector<double> cov(static_cast<std::size_t>(n) * n, 0.0);
      bool usable = true;
      for (std::size_t c = 0; c < cov.size() && usable; ++c) {
        usable = p.counts[c] > 0.0;
        if (usable) cov[c] = p.products[c] / p.counts[c];
      }
      std::vector<double> factor(static_cast<std::size_t>(n) * (n + 1) / 2);
      if (usable && lower_factor(cov, n, factor.data())) std::copy(factor.begin(), factor.end(), out);
    }
  }
}

int compute_starting_values(const FitContext& fit) {
  if (fit.options.lognote) host_issue_message(kCatalog, msg::kStartingValuesNote);
  if (fit.work.cov_layout == nullptr) return 0;
  const CovParameterLayout& layout = *fit.work.cov_layout;
  // The average information covers VC terms and any REPEATED structure beside them.
  for (const CovTermLayout& term : layout.terms) {
    if (term.cov_type != kCovVc) fit.work.no_analytic_hessian = 1;
  }

  int result = 0;
  if (parms_given(fit.options)) {
    const GridNeighbours table{fit_reports().write_parm_search_point, fit_reports().end_parm_search_table};
    result = search_parms_grid(fit, layout, fit.options.by_count > 0, table);
  } else {
    std::int32_t z = 0;
    for (const CovTermLayout& term : layout.terms) z += term.effect_count * term.group_count;
    if (!ensure_parameter_room(fit.work, z + 1)) return 0;
    fit.work.optimized_param_count = fit.work.noprofile ? z + 1 : z;
    // Each component starts at the residual variance's 1 in the units of its own columns.
    const std::vector<double> units = preliminary_variance_units(fit.work);
    for (std::int32_t k = 0; k <= z; ++k) {
      fit.work.covparm_work[k] = k < z && static_cast<std::size_t>(k) < units.size() ? 1.0 / units[static_cast<std::size_t>(k)] : 1.0;
    }
    fit.results.residual_variance = 1.0;
    if (fit.options.method == FitMethod::kReml) {
      result = fit_preliminary_variances(fit, z);
      if (result != 0) return result;
      seed_structures(fit.work, fit.results, layout, z);
      if (has_repeated_parameters(layout)) seed_repeated_from_residuals(fit, layout, fit.work.covparm_work);
    }
  }
  point_values_at_parameters(fit.options, fit.work, layout);
  if (ParameterBlock* block = fit.work.parameter_block;
      block != nullptr && block->lower_bounds != nullptr && block->upper_bounds != nullptr && fit.work.covparm_work != nullptr &&
      fit.work.param_count >= layout.total) {
    const auto n = static_cast<std::size_t>(layout.total);
    floor_repeated_factor_diagonals(layout, fit.work.covparm_work, {block->lower_bounds, n}, {block->upper_bounds, n});
  }
  hold_pinned_and_compact(fit.work);
  if (!layout.terms.empty()) fit.results.variances_positive = 1;
  size_derivative_buffers(fit.work);
  return result;
}

// Profiled and natural scales of the covariance parameters, and the finish of a fit. Profiling
// only touches RANDOM parameters; REPEATED ones and the residual variance keep their values.
#include "estimate/residual_profiling.h"

#include <algorithm>
#include <cmath>

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "estimate/equation_solve.h"
#include "estimate/likelihood_routines.h"
#include "estimate/parameter_bounds.h"
#include "estimate/parameter_units.h"
#include "state/parameter_block.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/message_names.h"
#include "mme/cov_structure_table.h"
#include "mme/g_blocks.h"
#include "qor/abi/missing_value.h"

namespace {

// The least share of the response's variance about its mean that the variance scale takes.
constexpr double kFittedScaleShare = 1e-16;

// How a group's parameters scale: `scaled` leading ones by f (or sqrt f), the rest unchanged.
struct GroupScaling {
  std::int32_t scaled;
  bool square_root;
};

GroupScaling group_scaling(const CovTermLayout& term) {
  switch (term.kind) {
    case CovKind::un:
    case CovKind::chol:
      return {term.params_per_group, true};
    case CovKind::ar1:
    case CovKind::uc:
      return {1, false};
    case CovKind::csh:
    case CovKind::uch:
      return {term.block_order, false};
    default:  // VC, TOEP(1), CS
      return {term.params_per_group, false};
  }
}

// Within the tolerance of the bound's own size: a bound in the response's units (a REPEATED
// floor) or in a column's (a factor's floor) is met the same way in any units.
bool at(double v, double bound) { return std::fabs(v - bound) <= kOnBoundTolerance * std::fabs(bound); }

// 1 on the lower bound, 2 on the upper one, 0 on neither.
int near_bound(double v, const double* lower, const double* upper, std::int32_t free_index) {
  if (lower != nullptr && at(v, lower[free_index])) return 1;
  if (upper != nullptr && at(v, upper[free_index])) return 2;
  return 0;
}

// The row of an unstructured block's Cholesky factor whose diagonal parameter i is, or -1 when
// i is not such a diagonal (another kind of term, or an element below the diagonal).
std::int32_t factor_diagonal_row(const CovParameterLayout& layout, std::int32_t i) {
  auto row_of = [](std::int32_t t, std::int32_t band, std::int32_t k) -> std::int32_t {
    if (band <= 0 || band > t) band = t;
    for (std::int32_t row = 0; row < t; ++row) {
      const std::int32_t width = std::min(row + 1, band);
      if (k < width) return k == width - 1 ? row : -1;
      k -= width;
    }
    return -1;
  };
  for (const CovTermLayout& term : layout.terms) {
    if (i < term.first_param || i >= term.first_param + term.param_count) continue;
    if (term.kind != CovKind::un && term.kind != CovKind::chol) return -1;
    return row_of(term.block_order, term.band, (i - term.first_param) % term.params_per_group);
  }
  if (layout.has_repeated && (layout.repeated.kind == CovKind::un || layout.repeated.kind == CovKind::chol) &&
      i >= layout.repeated.first_param && i < layout.repeated.first_param + layout.repeated.param_count) {
    return row_of(layout.repeated.block_order, layout.repeated.band,
                  (i - layout.repeated.first_param) % layout.repeated.params_per_group);
  }
  return -1;
}

bool is_factor_diagonal(const CovParameterLayout& layout, std::int32_t i) { return factor_diagonal_row(layout, i) >= 0; }

// The block order of the RANDOM term that holds parameter i (0 for none).
std::int32_t block_order_of(const CovParameterLayout& layout, std::int32_t i) {
  for (const CovTermLayout& term : layout.terms)
    if (i >= term.first_param && i < term.first_param + term.param_count) return term.block_order;
  return 0;
}

// Whether parameter k of a group of a RANDOM term, on its lower or upper `bound` (`unit` its
// unit), lies on an edge of the structure where the group's block is singular: a variance (or
// the first of a factor's diagonals) on a floor no higher than the structure's own, a factor's
// diagonal on its floor, a correlation on its limit. A bound LOWERB= or UPPERB= set inside
// those is no such edge.
bool on_singular_edge(const CovParameterLayout& layout, const CovTermLayout& term, std::int32_t i, bool upper,
                      double bound, double unit) {
  constexpr double kSlack = 1e-9;  // relative: a bound that is the structure's own, as computed
  const std::int32_t k = (i - term.first_param) % term.params_per_group;
  const std::int32_t t = term.block_order;
  const auto on_floor = [&](double floor) { return !upper && bound <= floor / unit * (1.0 + kSlack); };
  const auto on_limit = [&](double lower_limit) {
    return upper ? bound >= kCorrelationLimit * (1.0 - kSlack) : bound <= lower_limit + kSlack;
  };
  switch (term.kind) {
    case CovKind::un:
    case CovKind::chol:
      return is_factor_diagonal(layout, i) && on_floor(kFactorDiagonalFloor);
    case CovKind::cs:
      // A block of one column is the sum of the two: neither alone leaves it singular.
      return k == 0 && t >= 2 && on_floor(kCsVarianceFloor);
    case CovKind::toep:
      return k == 0 && on_floor(kCsVarianceFloor);
    case CovKind::ar1:
      return k == 0 ? on_floor(kCsVarianceFloor) : on_limit(-kCorrelationLimit);
    case CovKind::csh:
    case CovKind::uch:
    case CovKind::uc:
      return k < term.params_per_group - 1 ? on_floor(kCsVarianceFloor) : on_limit(common_correlation_floor(t));
    default:
      return false;
  }
}

// Whether free parameter i sits on the bound of its link: its value plus the weight times its
// free partner's is 0 within the rounding of that product (or below it).
bool on_link_bound(const double* params, const std::uint8_t* held, const ParameterLinks& links, std::int32_t i) {
  if (links.partners == nullptr || links.weights == nullptr) return false;
  const std::int32_t partner = links.partners[i];
  if (partner < 0 || (held != nullptr && held[partner] != 0)) return false;
  const double product = links.weights[i] * params[partner];
  return params[i] + product <= kOnBoundTolerance * std::fabs(product);
}

}  // namespace

double response_variance_scale(const StepOptions& options, const GroupResults& results) {
  const ResponseSums& y = results.response_sums;
  const double ss = options.weight_given ? y.weighted_corrected_ss : y.corrected_ss;
  const double n = static_cast<double>(results.obs_used);
  const double variance = n > 1.0 ? ss / (n - 1.0) : 0.0;
  if (!(std::isfinite(variance) && variance > 0.0)) return 1.0;
  // The variance about the fixed effects' least-squares fit, where there is one: what the fixed
  // effects carry (y + X c fits as y does) leaves the scale, and so every floor and tolerance
  // in it, alone. Not below kFittedScaleShare of the variance about the mean, below which the
  // residuals are the rounding of the response's values.
  const double fitted_ss = options.weight_given ? y.weighted_fitted_ss : y.fitted_ss;
  if (!is_missing(fitted_ss) && !is_missing(y.fitted_df) && y.fitted_df > 0.0) {
    const double fitted = fitted_ss / y.fitted_df;
    if (std::isfinite(fitted)) return std::max(fitted, kFittedScaleShare * variance);
  }
  return variance;
}

double residual_tolerance(const StepOptions& options, const GroupResults& results) {
  return options.singres * response_variance_scale(options, results);
}

void scale_random_parameters(const CovParameterLayout& layout, double* params, double f) {
  for (const CovTermLayout& term : layout.terms) {
    const GroupScaling s = group_scaling(term);
    const double factor = s.square_root ? std::sqrt(f) : f;
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      for (std::int32_t k = 0; k < s.scaled && k < term.params_per_group; ++k) {
        params[term_parameter(term, g, k)] *= factor;
      }
    }
  }
}

void profile_parameters(const CovParameterLayout& layout, double* params, double sigma2, bool noprofile) {
  if (noprofile) return;
  scale_random_parameters(layout, params, 1.0 / sigma2);
}

void unprofile_parameters(const CovParameterLayout& layout, double* params, double sigma2, bool noprofile) {
  if (noprofile) return;
  scale_random_parameters(layout, params, sigma2);
}

FinishCheck check_finished_parameters(const CovParameterLayout& layout, double* params,
                                      const std::uint8_t* held, const double* lower,
                                      const double* upper, double singres, bool noprofile,
                                      const double* units, const ParameterLinks& links) {
  FinishCheck check;
  std::int32_t free_index = 0;
  auto is_free = [&](std::int32_t i) { return held == nullptr || held[i] == 0; };

  for (const CovTermLayout& term : layout.terms) {
    for (std::int32_t i = term.first_param; i < term.first_param + term.param_count; ++i) {
      const bool free = is_free(i);
      const double unit = units != nullptr ? units[i] : 1.0;
      if (term.kind == CovKind::vc && params[i] <= kZeroVarianceFactor * singres / unit) {
        params[i] = 0.0;
        check.variances_positive = false;
        if (free) ++check.bound_count;
      } else if (const int side = free ? near_bound(params[i], lower, upper, free_index) : 0; side != 0) {
        ++check.bound_count;
        const double bound = side == 2 ? upper[free_index] : lower[free_index];
        check.hits.push_back({i, side == 2, false, on_singular_edge(layout, term, i, side == 2, bound, unit)});
      } else if (free && on_link_bound(params, held, links, i)) {
        ++check.bound_count;
        check.hits.push_back({i, false, true, true});
      } else if (free && term.relative_factor && params[i] == 0.0 && is_factor_diagonal(layout, i)) {
        // A relative factor's diagonal has no floor; at 0 its block is singular.
        ++check.bound_count;
        check.hits.push_back({i, false, false, true});
      }
      if (free) ++free_index;
    }
  }

  for (std::int32_t i = layout.random_count; i < layout.total; ++i) {
    const bool free = is_free(i);
    const bool repeated_parameter = layout.has_repeated && i >= layout.repeated.first_param &&
                                    i < layout.repeated.first_param + layout.repeated.param_count;
    const bool lone_residual = !layout.has_repeated && noprofile && i == layout.residual_index;
    if (free && (repeated_parameter || lone_residual)) {
      if (const int side = near_bound(params[i], lower, upper, free_index); side != 0) {
        ++check.bound_count;
        check.hits.push_back({i, side == 2});
      }
    }
    if (free) ++free_index;
  }
  for (const BoundHit& hit : check.hits) check.singular_g = check.singular_g || hit.singular;
  return check;
}

void note_parameters_on_bounds(const CovParameterLayout& layout, const FinishCheck& check) {
  for (const BoundHit& hit : check.hits) {
    const std::size_t i = static_cast<std::size_t>(hit.parameter);
    const char* name = i < layout.names.size() ? layout.names[i].c_str() : "";
    const std::int32_t row = hit.upper ? -1 : factor_diagonal_row(layout, hit.parameter);
    if (hit.linked) {
      // The weight of the link sets the block's common correlation there (cs_link_weight).
      const std::int32_t variance = hit.parameter - 1;
      const char* variance_name =
          variance >= 0 && static_cast<std::size_t>(variance) < layout.names.size() ? layout.names[static_cast<std::size_t>(variance)].c_str() : "";
      const double weight = cs_link_weight(block_order_of(layout, hit.parameter));
      host_issue_message(kCatalog, msg::kCsOnLinkBoundNote, name, -weight, variance_name, -weight / (1.0 - weight));
    } else if (row == 0) {
      // The first diagonal is the square root of the block's first variance: no correlation
      // is involved, that variance is at its floor.
      host_issue_message(kCatalog, msg::kFirstFactorOnFloorNote, name);
    } else if (row > 0) {
      host_issue_message(kCatalog, msg::kFactorOnFloorNote, name);
    } else {
      host_issue_message(kCatalog, msg::kOnBoundNote, name, hit.upper ? "upper" : "lower");
    }
  }
}

void note_g_definiteness(const FitContext& fit, const FinishCheck* check) {
  const CovParameterLayout* layout = fit.work.cov_layout;
  fit.results.g_positive_definite =
      fit.results.variances_positive != 0 && (check == nullptr || !check->singular_g) &&
      (layout == nullptr || fit.work.covparm_work == nullptr ||
       g_blocks_positive_definite(*layout, fit.work.covparm_work, std::max(kSingularPivotShare, fit.options.singres)));
}

int finish_fit(const FitContext& fit, const CovParameterLayout& layout, const FinishNeighbours& neighbours) {
  const ParameterBlock* block = fit.work.parameter_block;
  std::vector<double> units(static_cast<std::size_t>(std::max(layout.total, 0)), 1.0);
  covariance_parameter_units(fit.options, fit.work, fit.results, units);
  const ParameterLinks links = block != nullptr ? ParameterLinks{block->link_partners, block->link_weights} : ParameterLinks{};
  const FinishCheck check = check_finished_parameters(
      layout, fit.work.covparm_work, fit.work.hold_flags, block ? block->lower_bounds : nullptr,
      block ? block->upper_bounds : nullptr, fit.options.singres, fit.work.noprofile != 0, units.data(), links);
  fit.results.bound_count = check.bound_count;
  fit.results.variances_positive = check.variances_positive ? 1 : 0;
  note_g_definiteness(fit, &check);

  const bool all_held = fit.work.held_count >= fit.work.param_count;
  if (!all_held && !fit.options.noprint && !fit.options.nlprint && neighbours.write_convergence_status) {
    neighbours.write_convergence_status(fit);
  }
  note_parameters_on_bounds(layout, check);

  int result = 0;
  if (check.variances_positive) {
    if (all_held) {
      if (const int code = write_inverse_diagonal(fit); code != 0) {
        end_step_on_matrix_code(code);
      }
    }
  } else {
    if (!fit.options.noprint && neighbours.report_status_text) {
      neighbours.report_status_text(fit, kCatalog, msg::kIndefiniteGBlock);
    }
    const int kind = fit.options.repeated_statement != nullptr ? 4 : 3;
    likelihood_routines().build_mixed_model_equations(fit, kind);
    // The zeroed component changes y'Py: the residual variance is profiled again from the new
    // solve before the objective and before the estimates are scaled back.
    result = solve_and_profile(fit);
  }

  unprofile_parameters(layout, fit.work.covparm_work, fit.results.residual_variance, fit.work.noprofile != 0);
  return result;
}

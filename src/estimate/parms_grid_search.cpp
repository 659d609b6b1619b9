// The PARMS grid search of a fit: each valid point is loaded into the covariance
// parameters, profiled, evaluated through the likelihood routines, and the best one is left
// behind as the starting values; the messages of the value lists and of PARMSDATA=.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mme/cov_structure_table.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "estimate/equation_solve.h"
#include "estimate/likelihood_routines.h"
#include "estimate/parms_grid.h"
#include "estimate/parmsdata_reader.h"
#include "estimate/residual_profiling.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/missing_value.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"

namespace {

// Under a BY statement the group is skipped; otherwise the step ends.
int fail_group(bool by_statement) {
  if (by_statement) return 1;
  end_step(kStatusAfterError);
}

// The name of covariance parameter i as Covariance Parameter Estimates shows it.
const char* parameter_name(const CovParameterLayout& layout, std::int32_t i) {
  return i >= 0 && static_cast<std::size_t>(i) < layout.names.size() ? layout.names[static_cast<std::size_t>(i)].c_str() : "";
}

// Covariance parameter i by its place in the PARMS list and its name: "3 (AR(1))".
std::string numbered_name(const CovParameterLayout& layout, std::int32_t i) {
  return std::to_string(i + 1) + " (" + parameter_name(layout, i) + ")";
}

// The names of the parameters in their order, the first eight and then "...".
std::string parameter_order(const CovParameterLayout& layout) {
  constexpr std::size_t kShown = 8;
  std::string order;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    if (i == kShown) return order + ", ...";
    if (i > 0) order += ", ";
    order += layout.names[i];
  }
  return order;
}

// "a to b", "a or more" or "a or less".
std::string range_text(double lower, double upper) {
  char buffer[96];
  std::int32_t length = 0;
  if (lower > -DBL_MAX && upper < DBL_MAX) {
    length = host_format_message(buffer, sizeof buffer, kCatalog, msg::kRangeFromTo, lower, upper);
  } else if (lower > -DBL_MAX) {
    length = host_format_message(buffer, sizeof buffer, kCatalog, msg::kRangeAtLeast, lower);
  } else {
    length = host_format_message(buffer, sizeof buffer, kCatalog, msg::kRangeAtMost, upper);
  }
  return std::string(buffer, static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, sizeof buffer - 1)));
}

// The error of a PARMS statement none of whose points could be evaluated: why the first could
// not, by the parameter it names, and the order the values go in.
void report_no_valid_point(const CovParameterLayout& layout, const GridPointFault& fault, const std::vector<double>& given) {
  const std::string order = parameter_order(layout);
  const int order_length = static_cast<int>(order.size());
  const std::int32_t i = fault.parameter;
  switch (fault.status) {
    case GridPointStatus::out_of_bounds:
    case GridPointStatus::residual_too_small: {
      const std::string range = range_text(fault.lower, fault.upper);
      const double value = static_cast<std::size_t>(i) < given.size() ? given[static_cast<std::size_t>(i)] : missing_value();
      host_issue_message(kCatalog, msg::kNoValidPointOutOfRange, numbered_name(layout, i).c_str(), value,
                         static_cast<int>(range.size()), range.c_str(), order_length, order.c_str());
      return;
    }
    case GridPointStatus::not_positive_definite: {
      const std::int32_t last = i + fault.block_count - 1;
      const std::string span = std::to_string(i + 1) + " to " + std::to_string(last + 1) + " (" +
                               parameter_name(layout, i) + " to " + parameter_name(layout, last) + ")";
      host_issue_message(kCatalog, msg::kNoValidPointNotDefinite, span.c_str(), order_length, order.c_str());
      return;
    }
    case GridPointStatus::missing_value:
      host_issue_message(kCatalog, msg::kNoValidPointMissing, i + 1, parameter_name(layout, i), order_length, order.c_str());
      return;
    case GridPointStatus::valid:
      if (i < 0 && !given.empty()) {
        host_issue_message(kCatalog, msg::kNoValidPointNotEvaluated, order_length, order.c_str());
        return;
      }
      break;
  }
  host_issue_message(kCatalog, msg::kNoValidPoint);
}

// Whether parameter i is an element of a Cholesky factor (UN and CHOL blocks), which the grid
// and the bounds hold as factor elements rather than as the covariances given.
bool is_factor_element(const CovParameterLayout& layout, std::int32_t i) {
  for (const CovTermLayout& term : layout.terms) {
    if (i >= term.first_param && i < term.first_param + term.param_count) {
      return term.kind == CovKind::un || term.kind == CovKind::chol;
    }
  }
  const RepeatedLayout& rep = layout.repeated;
  return layout.has_repeated && (rep.kind == CovKind::un || rep.kind == CovKind::chol) && i >= rep.first_param &&
         i < rep.first_param + rep.param_count;
}

// The starting values of the best point (profiled unless NOPROFILE) onto their bounds where they
// lie outside them, and a note for each free parameter whose given value lies outside its
// bounds (a VC variance of 0 or less, which the grid takes as 100 x SINGRES, too): the value
// given, the bound and the value the fit starts from, in the parameter's own units.
void start_inside_bounds(const FitContext& fit, const CovParameterLayout& layout, const std::vector<double>& given) {
  const ParameterBlock* block = fit.work.parameter_block;
  if (block == nullptr || block->lower_bounds == nullptr || block->upper_bounds == nullptr) return;
  const auto count = static_cast<std::size_t>(layout.total);
  double* start = fit.work.covparm_work;
  std::vector<bool> moved(count, false);
  for (std::int32_t i = 0; i < fit.work.optimized_param_count && static_cast<std::size_t>(i) < count; ++i) {
    if (is_held(fit.work, i) || is_factor_element(layout, i)) continue;
    const double clamped = std::clamp(start[i], block->lower_bounds[i], block->upper_bounds[i]);
    moved[static_cast<std::size_t>(i)] = clamped != start[i];
    start[i] = clamped;
  }
  // The bounds and the start in the parameters' own units.
  const bool noprofile = fit.work.noprofile != 0;
  const double sigma2 = fit.results.residual_variance;
  std::vector<double> lower(block->lower_bounds, block->lower_bounds + count);
  std::vector<double> upper(block->upper_bounds, block->upper_bounds + count);
  std::vector<double> natural(start, start + count);
  unprofile_parameters(layout, lower.data(), sigma2, noprofile);
  unprofile_parameters(layout, upper.data(), sigma2, noprofile);
  unprofile_parameters(layout, natural.data(), sigma2, noprofile);
  for (std::int32_t i = 0; i < fit.work.optimized_param_count && static_cast<std::size_t>(i) < count; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (is_held(fit.work, i) || is_factor_element(layout, i) || k >= given.size()) continue;
    if (given[k] < lower[k] || (moved[k] && given[k] <= natural[k])) {
      host_issue_message(kCatalog, msg::kParmsValueBelowBound, given[k], i + 1, parameter_name(layout, i), lower[k], natural[k]);
    } else if (given[k] > upper[k] || moved[k]) {
      host_issue_message(kCatalog, msg::kParmsValueAboveBound, given[k], i + 1, parameter_name(layout, i), upper[k], natural[k]);
    }
  }
}

// Evaluates a screened point in the natural scale, leaving the state's parameters and residual
// variance as they were.
double evaluate_point(const FitContext& fit, const CovParameterLayout& layout, const double* point) {
  const LikelihoodRoutines& r = likelihood_routines();
  const auto count = static_cast<std::size_t>(layout.total);
  double* params = fit.work.covparm_work;
  std::memcpy(params, point, sizeof(double) * count);
  const bool noprofile = fit.work.noprofile != 0;
  const std::int32_t residual = layout.residual_index;
  fit.results.residual_variance = residual >= 0 ? params[residual] : fit.results.residual_variance;
  profile_parameters(layout, params, fit.results.residual_variance, noprofile);

  // In a fixed-effects model a REPEATED VC structure is the residual variance itself: the
  // equations stay X'X, as without the statement, and the point's value scales them.
  if (fit.options.repeated_statement != nullptr && fit.work.model_kind != ModelKind::kFixedOnly) {
    // A G block that cannot be inverted leaves the equations unfinished: no objective.
    if (r.build_mixed_model_equations(fit, 4) != 0) return missing_value();
  } else if (fit.work.mme_matrix != nullptr) {
    if (r.form_invert_g_blocks(fit, 1) != 0) return missing_value();
    r.update_equations_g_inverse(fit);
  }
  r.solve_equations(fit);

  const double kept = fit.results.residual_variance;
  if (!noprofile) {
    fit.results.residual_variance = profiled_residual_variance(fit.results);
    if (residual >= 0) params[residual] = fit.results.residual_variance;
  }
  r.compute_objective(fit);
  const double objective = fit.results.fit_sums.minus2_loglik;
  if (!noprofile) {
    fit.results.residual_variance = kept;
    if (residual >= 0) params[residual] = kept;
    unprofile_parameters(layout, params, kept, noprofile);
  }
  return objective;
}

int run_search(const FitContext& fit, const CovParameterLayout& layout, bool by_statement,
               const GridPointReader& read, const GridNeighbours& neighbours) {
  ParameterBlock* block = fit.work.parameter_block;
  GridScreenSettings settings;
  settings.lower = block != nullptr ? block->lower_bounds : nullptr;
  settings.upper = block != nullptr ? block->upper_bounds : nullptr;
  settings.singres = fit.options.singres;
  settings.bound_tolerance = fit.options.zero_tolerance;
  settings.blup = fit.options.blup != 0;
  const bool noprofile = fit.work.noprofile != 0;
  const auto count = static_cast<std::size_t>(layout.total);
  // Profiled, the bounds of the variances and covariances hold for them over the residual
  // variance: the ones a residual variance of 2 doubles. A Cholesky factor's elements, which
  // it scales by its square root, keep their bounds as they are.
  std::vector<std::uint8_t> over_residual(count, 0);
  if (!noprofile) {
    std::vector<double> probe(count, 1.0);
    unprofile_parameters(layout, probe.data(), 2.0, false);
    for (std::size_t i = 0; i < count; ++i) over_residual[i] = probe[i] == 2.0 ? 1 : 0;
    settings.over_residual = over_residual.data();
  }

  if (fit.options.blup) {
    std::vector<double> point(count);
    const bool read_one = read(point.data());
    const std::vector<double> given = point;
    GridPointFault fault;
    if (!read_one || screen_grid_point(layout, point.data(), settings, &fault) != GridPointStatus::valid) {
      if (read_one) {
        report_no_valid_point(layout, fault, given);
      } else {
        host_issue_message(kCatalog, msg::kNoValidPoint);
      }
      return fail_group(by_statement);
    }
    std::memcpy(fit.work.covparm_work, point.data(), sizeof(double) * count);
    if (layout.residual_index >= 0) fit.results.residual_variance = point[layout.residual_index];
    return 0;
  }

  auto evaluate = [&](const double* point) {
    const double objective = evaluate_point(fit, layout, point);
    if (block != nullptr) block->objective_value = objective;
    return objective;
  };
  const bool table = !fit.options.noprint;
  GridRowWriter write_row;
  if (table && neighbours.write_parm_search_row != nullptr) {
    write_row = [&](const GridRow& row) {
      neighbours.write_parm_search_row(fit, row.values, layout.total, row.objective);
    };
  }
  const GridSearchResult result = run_grid_search(layout, layout.total, read, settings, evaluate, write_row);
  if (table && neighbours.end_table != nullptr) neighbours.end_table(fit);
  if (!result.found) {
    if (result.points > 0) {
      report_no_valid_point(layout, result.first_fault, result.first_given);
    } else {
      host_issue_message(kCatalog, msg::kNoValidPoint);
    }
    return fail_group(by_statement);
  }
  std::memcpy(fit.work.covparm_work, result.best_point.data(), sizeof(double) * count);
  if (block != nullptr && block->free_values != nullptr) {
    std::memcpy(block->free_values, result.best_point.data(), sizeof(double) * count);
  }
  if (layout.residual_index >= 0) fit.results.residual_variance = result.best_point[layout.residual_index];
  profile_parameters(layout, fit.work.covparm_work, fit.results.residual_variance, noprofile);
  fit.results.fit_sums.minus2_loglik = result.best_objective;
  start_inside_bounds(fit, layout, result.best_given);
  return 0;
}

}  // namespace

int search_parms_grid(const FitContext& fit, const CovParameterLayout& layout, bool by_statement,
                      const GridNeighbours& neighbours) {
  const ParmsStatement* parms = fit.options.parms;
  if (parms == nullptr) return 0;
  if (parms->data_set != nullptr) {
    // Not opened when the statement was read (reported then): there are no values to search.
    if (parms->parms_data == nullptr) return fail_group(by_statement);
    ParmsDataRecords data;
    if (read_parmsdata_records(parms->parms_data, layout.total, &data) != 0) return 1;
    return search_parms_records(fit, layout, by_statement, data.records, data.single_form, neighbours);
  }
  if (parms->value_count == 0) return 0;
  if (parms->parameter_count != layout.total) {
    host_issue_message(kCatalog, msg::kWrongValueCount, static_cast<std::int64_t>(layout.total),
                       static_cast<std::int64_t>(parms->parameter_count));
    end_step(kStatusAfterError);
  }
  ValueListGrid grid(parms->values, parms->group_ends, layout.total, parms->single_group != 0);
  if (grid.empty_parameter() != 0) {
    host_issue_message(kCatalog, msg::kEmptyValueList, static_cast<std::int64_t>(grid.empty_parameter()));
    end_step(kStatusAfterError);
  }
  if (!fit.options.blup && grid.point_count() > kLargeGridPoints) {
    host_issue_message(kCatalog, msg::kLargeGrid, static_cast<std::int64_t>(grid.point_count()));
  }
  auto read = [&grid](double* point) {
    if (!grid.current(point)) return false;
    grid.advance();
    return true;
  };
  return run_search(fit, layout, by_statement, read, neighbours);
}

int search_parms_records(const FitContext& fit, const CovParameterLayout& layout, bool by_statement,
                         const std::vector<std::vector<double>>& records, bool single_form,
                         const GridNeighbours& neighbours) {
  const ParmsDataCount counted = count_parmsdata_points(records, layout.total, single_form);
  if (counted.message == 95) {
    host_issue_message(kCatalog, msg::kParmsDataOneShort, "PARMSDATA=");
    return fail_group(by_statement);
  }
  if (counted.message == 96) {
    host_issue_message(kCatalog, msg::kParmsDataShort, counted.records_missing, counted.records_in_last);
    return fail_group(by_statement);
  }
  if (fit.options.blup && counted.points > 0 && counted.points_with_missing == counted.points) {
    host_issue_message(kCatalog, msg::kEveryPointMissing, "PARMSDATA=");
    return fail_group(by_statement);
  }
  if (!fit.options.blup && counted.points > kLargeGridPoints) {
    host_issue_message(kCatalog, msg::kLargeGrid, static_cast<std::int64_t>(counted.points));
  }
  const std::size_t per_point = single_form ? static_cast<std::size_t>(layout.total) : 1;
  std::size_t next = 0;
  auto read = [&](double* point) {
    if (next + per_point > records.size()) return false;
    for (std::int32_t i = 0; i < layout.total; ++i) {
      point[i] = single_form ? records[next + i][0] : records[next][i];
    }
    next += per_point;
    return true;
  };
  return run_search(fit, layout, by_statement, read, neighbours);
}

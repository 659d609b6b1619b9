// Lays out the covariance parameters of a BY group: RANDOM terms in statement order, group
// by group, then the REPEATED groups, then the residual variance unless NOPROFILE holds a
// REPEATED structure. Runs once per BY group after the levelization gave the counts.
#include "mme/cov_parameter_layout.h"

#include <algorithm>
#include <limits>
#include <string>

namespace {

// The limit is that of the 32-bit count fields, but its type is 64-bit, so sums and products are
// compared with it before they are narrowed.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

std::string indexed_name(const char* stem, std::int64_t i) {
  return std::string(stem) + "(" + std::to_string(i) + ")";
}

// Names of the band-limited lower triangle of order t, row by row.
void name_lower_triangle(const char* stem, std::int32_t t, std::int32_t band,
                         std::vector<std::string>* names) {
  // Each row begins band - 1 places left of the diagonal, but not before column 1. Order 3 with
  // band 2 gives (1,1), (2,1), (2,2), (3,2), (3,3).
  for (std::int32_t i = 1; i <= t; ++i)
    for (std::int32_t j = std::max(1, i - band + 1); j <= i; ++j)
      names->push_back(std::string(stem) + "(" + std::to_string(i) + "," + std::to_string(j) + ")");
}

// Elements of a lower triangle of order t within band D: D(2t - D + 1)/2.
std::int64_t count_lower_triangle(std::int64_t t, std::int64_t band) {
  // The formula holds only for band <= t, so callers clip the band first. Order 3 with band 2
  // gives 2 * 5 / 2 = 5, the number of names that name_lower_triangle writes.
  return band * (2 * t - band + 1) / 2;
}

// Parameters and names of one group of a RANDOM term; false for an unsupported band.
bool lay_out_random_group(const CovTermRequest& request, CovTermLayout* term) {
  const CovStructureInfo& info = cov_structure(term->kind);
  const std::int32_t t = term->block_order;
  term->storage = info.g_storage;
  switch (info.rule) {
    case ParamRule::per_effect:
      term->names = request.effect_names;
      // The parameter count is later taken from the number of names, so the list is forced to one
      // entry per effect even if the request supplied fewer or more names.
      term->names.resize(static_cast<std::size_t>(term->effect_count));
      break;
    case ParamRule::variance_and_own:
      term->names = {"Variance", info.own_name};
      break;
    case ParamRule::variance_and_lag:
      term->names = {"Variance", indexed_name(info.own_name, term->band)};
      break;
    case ParamRule::lower_triangle:
      // Clipping turns an unlimited band into the full triangle and keeps the stored band within
      // the block order.
      term->band = std::min(term->band, t);
      name_lower_triangle(info.own_name, t, term->band, &term->names);
      break;
    case ParamRule::toeplitz:
      // Band 1 is tested first, so a block of order 1 with band 1 takes this branch and keeps the
      // storage given by the structure table.
      if (term->band == 1) {
        term->names = {"Variance"};
      } else if (term->band >= t) {
        // A full band overrides the table's storage with dense. Order 3 then has three parameters:
        // the variance and the entries numbered 2 and 3.
        term->storage = GBlockStorage::dense;
        term->names = {"Variance"};
        for (std::int32_t k = 2; k <= t; ++k) term->names.push_back(indexed_name(info.own_name, k));
      } else {
        // A band strictly between 1 and the order is refused; the caller turns this into
        // unsupported_band.
        return false;
      }
      break;
    case ParamRule::variances_and_own:
      for (std::int32_t k = 1; k <= t; ++k) term->names.push_back(indexed_name("Var", k));
      term->names.push_back(info.own_name);
      break;
  }
  return true;
}

LayoutStatus lay_out_random_term(const CovTermRequest& request, std::int32_t first_param,
                                 std::int64_t first_column, CovTermLayout* term) {
  if (!find_cov_kind(request.cov_type, &term->kind)) return LayoutStatus::unknown_type;
  if (request.effect_columns.empty() || request.subject_count < 1 || request.group_count < 1)
    return LayoutStatus::bad_count;
  // The sum is 64-bit so that it can be checked before narrowing. A single effect may have zero
  // columns as long as the term has at least one in total.
  std::int64_t t = 0;
  for (std::int32_t c : request.effect_columns) {
    if (c < 0) return LayoutStatus::bad_count;
    t += c;
  }
  if (t < 1 || t > kMaxCount) return LayoutStatus::bad_count;
  // The triangle is counted before any name is built, so an oversized structure is refused without
  // first allocating its list of names.
  if (cov_structure(term->kind).rule == ParamRule::lower_triangle &&
      count_lower_triangle(t, std::min<std::int64_t>(request.band, t)) > kMaxCount)
    return LayoutStatus::bad_count;
  term->cov_type = request.cov_type;
  term->band = request.band;
  term->block_order = static_cast<std::int32_t>(t);
  term->effect_count = static_cast<std::int32_t>(request.effect_columns.size());
  term->effect_columns = request.effect_columns;
  term->group_count = request.group_count;
  term->subject_count = request.subject_count;
  if (!lay_out_random_group(request, term)) return LayoutStatus::unsupported_band;
  // Taking the count from the names keeps the two in step: a structure that gains a parameter must
  // also gain a name.
  const std::int64_t per_group = static_cast<std::int64_t>(term->names.size());
  const std::int64_t params = per_group * request.group_count;
  const std::int64_t per_subject = t * request.group_count;
  if (params + first_param > kMaxCount || per_subject > kMaxCount) return LayoutStatus::bad_count;
  term->params_per_group = static_cast<std::int32_t>(per_group);
  term->param_count = static_cast<std::int32_t>(params);
  term->first_param = first_param;
  term->columns_per_subject = static_cast<std::int32_t>(per_subject);
  // With t = 3, 2 groups and 10 subjects there are 6 columns per subject and 60 in all. This total
  // stays in 64 bits and is not held to the 32-bit limit.
  term->column_count = per_subject * request.subject_count;
  term->first_random_column = first_column;
  return LayoutStatus::ok;
}

LayoutStatus lay_out_repeated(const RepeatedRequest& request, bool noprofile,
                              std::int32_t first_param, RepeatedLayout* rep) {
  if (!find_cov_kind(request.cov_type, &rep->kind)) return LayoutStatus::unknown_type;
  const CovStructureInfo& info = cov_structure(rep->kind);
  if (!info.on_repeated) return LayoutStatus::not_on_repeated;
  if (request.block_order < 1 || request.subject_count < 1 || request.group_count < 1)
    return LayoutStatus::bad_count;
  rep->cov_type = request.cov_type;
  rep->band = request.band;
  rep->block_order = request.block_order;
  rep->group_count = request.group_count;
  rep->subject_count = request.subject_count;
  rep->first_param = first_param;
  const std::int32_t n = request.block_order;
  std::int32_t per_group = 0;
  switch (rep->kind) {
    case CovKind::vc:
      // With profiling and a single group, VC is the residual variance itself, so it gets a label
      // but per_group stays 0. Several groups or NOPROFILE give each group its own parameter.
      if (noprofile || request.group_count > 1) {
        rep->names = {request.effect_name};
        per_group = 1;
      } else {
        rep->names = {"Residual (VC)"};
      }
      break;
    case CovKind::un:
    case CovKind::chol:
      rep->band = std::min(rep->band, n);
      if (count_lower_triangle(n, rep->band) > kMaxCount) return LayoutStatus::bad_count;
      name_lower_triangle(info.own_name, n, rep->band, &rep->names);
      per_group = static_cast<std::int32_t>(rep->names.size());
      break;
    case CovKind::ar1:
      // The variance goes in front of the AR parameter only under NOPROFILE; the residual_index
      // computed in lay_out_cov_parameters depends on this order.
      if (noprofile) rep->names = {"Variance"};
      rep->names.push_back(indexed_name(info.own_name, rep->band));
      per_group = static_cast<std::int32_t>(rep->names.size());
      break;
    default:
      return LayoutStatus::not_on_repeated;
  }
  const std::int64_t params = static_cast<std::int64_t>(per_group) * request.group_count;
  // The extra 1 leaves room for the residual parameter, which lay_out_cov_parameters may add
  // afterwards without another check.
  if (params + first_param + 1 > kMaxCount) return LayoutStatus::bad_count;
  rep->params_per_group = per_group;
  rep->param_count = static_cast<std::int32_t>(params);
  return LayoutStatus::ok;
}

}  // namespace

LayoutStatus lay_out_cov_parameters(const std::vector<CovTermRequest>& terms,
                                    const RepeatedRequest* repeated, bool noprofile,
                                    bool fixed_effects_only, CovParameterLayout* out,
                                    int* failed_term) {
  // The layout is built in a local and moved out only at the end, which leaves the caller's object
  // untouched on failure.
  CovParameterLayout layout;
  layout.noprofile = noprofile;
  std::int32_t next_param = 0;
  std::int64_t next_column = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    CovTermLayout term;
    LayoutStatus status = lay_out_random_term(terms[i], next_param, next_column, &term);
    if (status != LayoutStatus::ok) {
      if (failed_term) *failed_term = static_cast<int>(i);
      return status;
    }
    next_param += term.param_count;
    next_column += term.column_count;
    // The names are repeated for each group so that an index into layout.names is also a position
    // in the parameter vector.
    for (std::int32_t g = 0; g < term.group_count; ++g)
      layout.names.insert(layout.names.end(), term.names.begin(), term.names.end());
    layout.terms.push_back(std::move(term));
  }
  layout.random_count = next_param;
  layout.random_columns = next_column;
  if (repeated) {
    LayoutStatus status = lay_out_repeated(*repeated, noprofile, next_param, &layout.repeated);
    if (status != LayoutStatus::ok) {
      if (failed_term) *failed_term = -1;
      return status;
    }
    layout.has_repeated = true;
    next_param += layout.repeated.param_count;
    // Profiled VC has a label but no parameter, and adding that label would shift every later name
    // by one.
    if (layout.repeated.params_per_group > 0)
      for (std::int32_t g = 0; g < layout.repeated.group_count; ++g)
        layout.names.insert(layout.names.end(), layout.repeated.names.begin(),
                            layout.repeated.names.end());
  }
  layout.has_residual_parameter = !(repeated && noprofile);
  if (layout.has_residual_parameter) {
    layout.names.push_back("Residual");
    ++next_param;
  }
  layout.total = next_param;
  layout.repeated_count = layout.total - layout.random_count;
  const bool ar_variance = repeated && noprofile && layout.repeated.kind == CovKind::ar1;
  // The residual role falls to the last parameter, except for AR(1) under NOPROFILE, where the
  // last group ends with variance, then AR. One RANDOM parameter plus one such group gives total 3
  // and index 1, the variance.
  layout.residual_index = layout.total - (ar_variance ? 2 : 1);
  // With profiling the last parameter is the residual variance, and it is left out of the
  // derivatives: two RANDOM variances plus the residual give total 3 and 2 derivatives.
  if (fixed_effects_only)
    layout.derivative_count = 0;
  else
    layout.derivative_count = noprofile ? layout.total : layout.total - 1;
  *out = std::move(layout);
  return LayoutStatus::ok;
}

// Bounds of the covariance parameters: [SINGRES, DBL_MAX] by default, correlations inside
// (-1, 1), covariances and off-diagonal factor elements free, floors for CS variances and
// factor diagonals, then the LOWERB= and UPPERB= lists, brought into range first. REPEATED
// parameters are in the response's units: their variance floors scale with the response's
// variance, and a REPEATED factor diagonal is floored on its own level's scale once the
// starting values give that scale (floor_repeated_factor_diagonals).
#include "estimate/parameter_bounds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "mme/cov_structure_table.h"
#include "qor/abi/missing_value.h"

namespace {

constexpr double kHuge = DBL_MAX;
constexpr double kRepeatedVarianceFactor = 10000.0;   // REPEATED variances: 1e4 x SINGRES x response variance
constexpr double kRandomListFactor = 100.0;           // list entries, RANDOM variances
constexpr double kRepeatedListFactor = 100000.0;      // list entries, REPEATED variances

struct BoundArrays {
  std::span<double> lower, upper;
  void set(std::int32_t i, double lo, double hi) {
    lower[i] = lo;
    upper[i] = hi;
  }
};

// Bounds of a band-limited lower-triangular factor (UN, CHOL) of order t from `first`; the
// diagonal floor divided by each element's unit (`units` null: 1).
void bound_factor(BoundArrays& b, std::int32_t first, std::int32_t t, std::int32_t band,
                  double diagonal_floor, const double* units = nullptr) {
  std::int32_t i = first;
  for (std::int32_t row = 0; row < t; ++row)
    for (std::int32_t col = std::max(0, row - band + 1); col <= row; ++col, ++i) {
      if (row == col)
        b.set(i, units != nullptr && diagonal_floor > -kHuge ? diagonal_floor / units[i - first] : diagonal_floor, kHuge);
      else
        b.set(i, -kHuge, kHuge);
    }
}

// `units`: the group's params_per_group units; a floor on a variance or a factor's diagonal
// is one in those units.
void bound_random_group(BoundArrays& b, const CovTermLayout& term, std::int32_t first,
                        double singres, bool nobound, double factor_floor, const double* units) {
  const std::int32_t m = term.params_per_group;
  const std::int32_t t = term.block_order;
  for (std::int32_t k = 0; k < m; ++k)
    b.set(first + k, nobound ? -kHuge : singres / units[k], kHuge);
  if (nobound) return;
  switch (term.kind) {
    case CovKind::cs:
      b.set(first, kCsVarianceFloor / units[0], kHuge);
      b.set(first + 1, -kHuge, kHuge);
      break;
    case CovKind::un:
    case CovKind::chol:
      bound_factor(b, first, t, term.band, factor_floor, units);
      break;
    case CovKind::ar1:
      b.set(first + 1, -kCorrelationLimit, kCorrelationLimit);
      break;
    case CovKind::toep:
      for (std::int32_t k = 1; k < m; ++k) b.set(first + k, -kCorrelationLimit, kCorrelationLimit);
      break;
    case CovKind::csh:
    case CovKind::uch:
    case CovKind::uc:
      b.set(first + m - 1, common_correlation_floor(t), kCorrelationLimit);
      break;
    default:
      break;
  }
}

void bound_repeated_group(BoundArrays& b, const RepeatedLayout& rep, std::int32_t first,
                          double singres, double response_variance) {
  const std::int32_t m = rep.params_per_group;
  for (std::int32_t k = 0; k < m; ++k) b.set(first + k, kRepeatedVarianceFactor * singres * response_variance, kHuge);
  switch (rep.kind) {
    case CovKind::ar1:
      b.set(first + m - 1, -kCorrelationLimit, kCorrelationLimit);
      break;
    case CovKind::un:
    case CovKind::chol:
      // Non-negative here; the starting values set each diagonal's working floor.
      bound_factor(b, first, rep.block_order, rep.band, 0.0);
      break;
    default:
      break;
  }
}

// Brings one LOWERB= or UPPERB= list into range in place.
class ListRange {
 public:
  ListRange(std::span<double> list, bool is_upper) : list_(list), is_upper_(is_upper) {}

  void raise(std::int32_t i, double floor) {
    if (inside(i)) list_[i] = std::max(list_[i], floor);
  }
  // A correlation: the lower list is raised to -limit, the upper list capped at +limit.
  void limit_correlation(std::int32_t i) {
    if (!inside(i)) return;
    list_[i] = is_upper_ ? std::min(list_[i], kCorrelationLimit)
                         : std::max(list_[i], -kCorrelationLimit);
  }
  // The diagonal positions of a band-limited factor of order t from `first`.
  void raise_factor_diagonal(std::int32_t first, std::int32_t t, std::int32_t band, double floor) {
    std::int32_t position = first;
    for (std::int32_t row = 0; row < t; ++row) {
      position += std::min(row, band - 1);
      raise(position, floor);
      ++position;
    }
  }

 private:
  bool inside(std::int32_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < list_.size() && !is_missing(list_[i]);
  }
  std::span<double> list_;
  bool is_upper_;
};

void range_random_entries(ListRange& list, const CovTermLayout& term, double singres, double factor_floor) {
  const double floor = kRandomListFactor * singres;
  const std::int32_t m = term.params_per_group;
  for (std::int32_t g = 0; g < term.group_count; ++g) {
    const std::int32_t first = term_parameter(term, g, 0);
    switch (term.kind) {
      case CovKind::vc:
        for (std::int32_t k = 0; k < m; ++k) list.raise(first + k, floor);
        break;
      case CovKind::cs:
        list.raise(first, floor);
        break;
      case CovKind::un:
      case CovKind::chol:
        list.raise_factor_diagonal(first, term.block_order, term.band, factor_floor);
        break;
      case CovKind::ar1:
      case CovKind::uc:
      case CovKind::csh:
      case CovKind::uch:
        for (std::int32_t k = 0; k < m - 1; ++k) list.raise(first + k, floor);
        list.limit_correlation(first + m - 1);
        break;
      default:
        break;
    }
  }
}

void range_repeated_entries(ListRange& list, const RepeatedLayout& rep, double singres,
                            double response_variance) {
  // A factor diagonal's entry is only made non-negative: its floor on its level's own scale
  // comes with the starting values.
  const double floor = kRepeatedListFactor * singres * response_variance;
  const std::int32_t m = rep.params_per_group;
  for (std::int32_t g = 0; g < rep.group_count; ++g) {
    const std::int32_t first = rep.first_param + g * m;
    switch (rep.kind) {
      case CovKind::vc:
        for (std::int32_t k = 0; k < m; ++k) list.raise(first + k, floor);
        break;
      case CovKind::ar1:
        for (std::int32_t k = 0; k < m - 1; ++k) list.raise(first + k, floor);
        list.limit_correlation(first + m - 1);
        break;
      case CovKind::un:
      case CovKind::chol:
        list.raise_factor_diagonal(first, rep.block_order, rep.band, 0.0);
        break;
      default:
        break;
    }
  }
}

void range_list(const CovParameterLayout& layout, std::span<double> entries, bool is_upper,
                double singres, double response_variance, double factor_floor) {
  ListRange list(entries, is_upper);
  for (const CovTermLayout& term : layout.terms) range_random_entries(list, term, singres, factor_floor);
  if (layout.has_repeated) range_repeated_entries(list, layout.repeated, singres, response_variance);
}

// The links of the CS covariances of blocks of two columns or more (see cs_link_weight): the
// covariance of each group to its variance.
void link_cs_covariances(const CovParameterLayout& layout, const BoundSettings& settings) {
  std::fill(settings.link_partners.begin(), settings.link_partners.end(), -1);
  std::fill(settings.link_weights.begin(), settings.link_weights.end(), 0.0);
  if (settings.nobound) return;
  const auto listed = [](std::span<const double> list, std::int32_t i) {
    return static_cast<std::size_t>(i) < list.size() && !is_missing(list[static_cast<std::size_t>(i)]);
  };
  for (const CovTermLayout& term : layout.terms) {
    if (term.kind != CovKind::cs || term.block_order < 2) continue;
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      const std::int32_t variance = term_parameter(term, g, 0);
      const std::int32_t covariance = variance + 1;
      if (static_cast<std::size_t>(covariance) >= settings.link_partners.size() ||
          static_cast<std::size_t>(covariance) >= settings.link_weights.size() ||
          listed(settings.lowerb, covariance) || listed(settings.upperb, covariance)) {
        continue;
      }
      settings.link_partners[static_cast<std::size_t>(covariance)] = variance;
      settings.link_weights[static_cast<std::size_t>(covariance)] = cs_link_weight(term.block_order);
    }
  }
}

}  // namespace

double common_correlation_floor(std::int32_t t) {
  return t < 2 ? -kCorrelationLimit : -1.0 / (t - 1) + 1e-6;
}

double cs_link_weight(std::int32_t t) {
  // The common correlation r = -a / (1 - a) at CS = -a Variance, set to the floor.
  const double floor = common_correlation_floor(t);
  return -floor / (1.0 - floor);
}

BoundsResult set_parameter_bounds(const CovParameterLayout& layout, BoundSettings& settings,
                                  std::span<double> lower, std::span<double> upper) {
  link_cs_covariances(layout, settings);
  const double singres =
      is_missing(settings.singres) ? 1.110223024625157e-12 : settings.singres;
  BoundArrays b{lower, upper};
  // In the relative form a factor's diagonal is free of sign (L L' does not see it) and may
  // pass 0 (a singular block); else G-inverse needs it above a floor.
  const double factor_floor = settings.relative_factor ? -kHuge : kFactorDiagonalFloor;
  std::vector<double> units(static_cast<std::size_t>(std::max(layout.total, 0)), 1.0);
  if (settings.units.size() >= units.size()) std::copy_n(settings.units.begin(), units.size(), units.begin());
  for (const CovTermLayout& term : layout.terms)
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      const std::int32_t first = term_parameter(term, g, 0);
      bound_random_group(b, term, first, singres, settings.nobound, factor_floor, units.data() + first);
    }
  if (layout.has_repeated)
    for (std::int32_t g = 0; g < layout.repeated.group_count; ++g)
      bound_repeated_group(b, layout.repeated,
                           layout.repeated.first_param + g * layout.repeated.params_per_group,
                           singres, settings.response_variance);
  if (layout.has_residual_parameter) b.set(layout.total - 1, singres, kHuge);

  if (settings.lowerb.empty() && settings.upperb.empty()) return {};
  range_list(layout, settings.lowerb, false, singres, settings.response_variance, factor_floor);
  range_list(layout, settings.upperb, true, singres, settings.response_variance, factor_floor);
  for (std::int32_t i = 0; i < layout.total; ++i) {
    if (static_cast<std::size_t>(i) < settings.lowerb.size() && !is_missing(settings.lowerb[i]))
      lower[i] = settings.lowerb[i];
    if (static_cast<std::size_t>(i) < settings.upperb.size() && !is_missing(settings.upperb[i]))
      upper[i] = settings.upperb[i];
    if (lower[i] > upper[i]) return {BoundsCode::crossed, i};
  }
  return {};
}

void floor_repeated_factor_diagonals(const CovParameterLayout& layout, const double* start,
                                     std::span<double> lower, std::span<double> upper) {
  if (!layout.has_repeated) return;
  const RepeatedLayout& rep = layout.repeated;
  if (rep.kind != CovKind::un && rep.kind != CovKind::chol) return;
  const std::int32_t t = rep.block_order;
  const std::int32_t band = rep.band > 0 && rep.band < t ? rep.band : t;
  for (std::int32_t g = 0; g < rep.group_count; ++g) {
    const std::int32_t first = rep.first_param + g * rep.params_per_group;
    std::int32_t position = first;
    for (std::int32_t row = 0; row < t; ++row) {
      // The row's elements within the band, its diagonal last: their squares sum to the
      // level's variance in the start's R block.
      const std::int32_t width = std::min(row + 1, band);
      double variance = 0.0;
      for (std::int32_t k = 0; k < width; ++k) variance += start[position + k] * start[position + k];
      position += width;
      const std::int32_t diagonal = position - 1;
      const double floor = kFactorDiagonalFloor * std::sqrt(variance);
      if (!std::isfinite(floor) || !(floor > 0.0) || static_cast<std::size_t>(diagonal) >= lower.size()) continue;
      lower[diagonal] = std::max(lower[diagonal], floor);
      upper[diagonal] = std::max(upper[diagonal], floor);
    }
  }
}

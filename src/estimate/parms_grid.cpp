// The PARMS grid search: an odometer over the value lists, the screen of each point, and the
// choice of the best valid point as the starting values of the optimization.
#include "estimate/parms_grid.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "qor/abi/missing_value.h"
#include "numeric/packed_cholesky.h"

// Steps the odometer with parameter i turning fastest. All value lists share one array, and list b
// runs from ends[b - 1] (0 for the first) up to but not including ends[b]. With ends 2, 3, 5 the
// positions 0, 2, 4 become 1, 2, 3: the last wraps, the one-value middle list wraps too, and the
// first moves on.
int next_grid_point(std::int32_t i, double* values, std::int32_t* positions,
                    const std::int32_t* ends, const double* list) {
  for (;;) {
    positions[i] += 1;
    if (positions[i] != ends[i]) {
      values[i] = list[positions[i]];
      return 1;
    }
    // The first list is not wound back, so its position stays at its end. Another call would read
    // beyond it, which is why ValueListGrid records the end in done_.
    if (i == 0) return 0;
    positions[i] = ends[i - 1];
    values[i] = list[positions[i]];
    i -= 1;
  }
}

ValueListGrid::ValueListGrid(const double* list, const std::int32_t* ends, std::int32_t count,
                             bool one_value_each)
    : list_(list), ends_(count), positions_(count), values_(count) {
  // With one value each, ends is not read: the list holds count values in parameter order and the
  // grid is a single point.
  for (std::int32_t b = 0; b < count; ++b) ends_[b] = one_value_each ? b + 1 : ends[b];
  for (std::int32_t b = 0; b < count; ++b) {
    const std::int32_t start = b == 0 ? 0 : ends_[b - 1];
    // One empty list leaves no points at all. Its position is kept counting from 1, so that 0 can
    // mean that no list is empty.
    if (start >= ends_[b]) {
      empty_parameter_ = b + 1;
      done_ = true;
      return;
    }
    positions_[b] = start;
    values_[b] = list_[start];
  }
  done_ = count == 0;
}

std::uint64_t ValueListGrid::point_count() const {
  if (empty_parameter_ != 0 || ends_.empty()) return 0;
  std::uint64_t n = 1;
  for (std::size_t b = 0; b < ends_.size(); ++b) {
    const auto length = static_cast<std::uint64_t>(ends_[b] - (b == 0 ? 0 : ends_[b - 1]));
    // The product stops at the largest 64-bit value instead of wrapping round. The division is
    // defined because the constructor has ruled out empty lists.
    if (n > std::numeric_limits<std::uint64_t>::max() / length) return std::numeric_limits<std::uint64_t>::max();
    n *= length;
  }
  return n;
}

bool ValueListGrid::current(double* point) const {
  if (done_) return false;
  for (std::size_t b = 0; b < values_.size(); ++b) point[b] = values_[b];
  return true;
}

void ValueListGrid::advance() {
  if (done_) return;
  // A grid of no parameters is already done, so last is at least 0 here.
  const auto last = static_cast<std::int32_t>(values_.size()) - 1;
  done_ = next_grid_point(last, values_.data(), positions_.data(), ends_.data(), list_) == 0;
}

namespace {

constexpr double kVcFloorFactor = 100.0;

// Factors every group's UN block of `first` in place; -1 when each is positive definite, else
// the first parameter of the first that is not.
std::int32_t factor_un_blocks(double* point, std::int32_t first, std::int32_t groups,
                              std::int32_t per_group, std::int32_t order, double singres) {
  // Blocks are overwritten by their factors, and the first failure ends the loop, leaving later
  // groups unfactored.
  for (std::int32_t g = 0; g < groups; ++g) {
    double* block = point + first + g * per_group;
    std::int32_t rank = 0;
    std::int16_t definite = 1;
    const int code = packed_cholesky(block, order, nullptr, &rank, 1, kPackedByRows, singres, &definite);
    if (code != 0 || definite == 0 || rank < order) return first + g * per_group;
  }
  return -1;
}

GridPointStatus fail(GridPointFault* fault, GridPointStatus status, std::int32_t parameter, double lower = 0.0,
                     double upper = 0.0, std::int32_t block_count = 0) {
  if (fault != nullptr) *fault = GridPointFault{status, parameter, block_count, lower, upper};
  return status;
}

}  // namespace

// Screens and also rewrites the point: UN blocks become their factors, VC variances may be
// replaced, and values just outside a bound are moved. Missing values are looked for first, so
// that none enters a factorization. A caller that needs the values as given must copy them
// beforehand.
GridPointStatus screen_grid_point(const CovParameterLayout& layout, double* point,
                                  const GridScreenSettings& s, GridPointFault* fault) {
  if (fault != nullptr) *fault = GridPointFault{};
  for (std::int32_t i = 0; i < layout.total; ++i) {
    if (is_missing(point[i])) return fail(fault, GridPointStatus::missing_value, i);
  }
  for (const CovTermLayout& term : layout.terms) {
    if (term.kind != CovKind::un) continue;
    if (const std::int32_t first = factor_un_blocks(point, term.first_param, term.group_count, term.params_per_group,
                                                    term.block_order, s.singres);
        first >= 0) {
      return fail(fault, GridPointStatus::not_positive_definite, first, 0.0, 0.0, term.params_per_group);
    }
  }
  if (layout.has_repeated && layout.repeated.kind == CovKind::un) {
    const RepeatedLayout& rep = layout.repeated;
    if (const std::int32_t first =
            factor_un_blocks(point, rep.first_param, rep.group_count, rep.params_per_group, rep.block_order, s.singres);
        first >= 0) {
      return fail(fault, GridPointStatus::not_positive_definite, first, 0.0, 0.0, rep.params_per_group);
    }
  }
  // A VC variance of 0 or less takes a stand-in that the fit's start moves onto its floor.
  std::vector<bool> stand_in(static_cast<std::size_t>(std::max(layout.total, 0)), false);
  // With blup set, VC values of 0 or less stay as given and meet the ordinary lower bound below.
  if (!s.blup) {
    for (const CovTermLayout& term : layout.terms) {
      if (term.kind != CovKind::vc) continue;
      for (std::int32_t i = term.first_param; i < term.first_param + term.param_count; ++i) {
        if (point[i] <= 0.0) {
          point[i] = kVcFloorFactor * s.singres;
          stand_in[static_cast<std::size_t>(i)] = true;
        }
      }
    }
  }
  // Tested before the bounds, because the residual value is the scale that multiplies them.
  if (layout.residual_index >= 0 && point[layout.residual_index] < s.singres) {
    return fail(fault, GridPointStatus::residual_too_small, layout.residual_index, s.singres, DBL_MAX);
  }
  // UN blocks already hold factor elements at this stage, so their bounds apply to the factor and
  // not to the covariances.
  for (std::int32_t i = 0; i < layout.total; ++i) {
    // A bound on the profiled scale, in the units the value is given in.
    const double scale = s.over_residual != nullptr && s.over_residual[i] != 0 && layout.residual_index >= 0
                             ? point[layout.residual_index] : 1.0;
    const auto given_units = [&](double bound) {
      // An absent bound of plus or minus DBL_MAX must stay as it is, and a very large one must not
      // overflow. With a residual of 4, a ratio bound of 0.5 becomes 2, while a bound of DBL_MAX /
      // 4 or more in size is left alone.
      return std::fabs(bound) >= DBL_MAX / std::max(scale, 1.0) ? bound : bound * scale;
    };
    const double lower = s.lower != nullptr ? given_units(s.lower[i]) : -DBL_MAX;
    const double upper = s.upper != nullptr ? given_units(s.upper[i]) : DBL_MAX;
    if (s.lower != nullptr && point[i] < lower && !stand_in[static_cast<std::size_t>(i)]) {
      if (lower - point[i] > s.bound_tolerance) return fail(fault, GridPointStatus::out_of_bounds, i, lower, upper);
      // The gap is at most the tolerance, so adding the tolerance brings the value to the bound or
      // just inside. With a bound of 0 and a tolerance of 1e-8, -4e-9 becomes 6e-9. The upper test
      // that follows sees the moved value.
      point[i] += s.bound_tolerance;
    }
    if (s.upper != nullptr && point[i] > upper) {
      if (point[i] - upper > s.bound_tolerance) return fail(fault, GridPointStatus::out_of_bounds, i, lower, upper);
      point[i] -= s.bound_tolerance;
    }
  }
  return GridPointStatus::valid;
}

// Screens each point read, evaluates those that pass and keeps the lowest objective. The scratch
// vector has count entries while the screen walks layout.total of them, so count must not be
// smaller.
GridSearchResult run_grid_search(const CovParameterLayout& layout, std::int32_t count,
                                 const GridPointReader& read, const GridScreenSettings& settings,
                                 const GridPointEvaluator& evaluate, const GridRowWriter& write_row) {
  GridSearchResult result;
  result.best_objective = DBL_MAX;
  std::vector<double> scratch(static_cast<std::size_t>(count));
  while (read(scratch.data())) {
    const std::vector<double> given = scratch;
    GridPointFault fault;
    const GridPointStatus status = screen_grid_point(layout, scratch.data(), settings, &fault);
    // The first point's values and fault are kept whether or not it passes, so they are there to
    // report when no point is valid.
    if (result.points == 0) {
      result.first_given = given;
      result.first_fault = fault;
    }
    // A rejected point keeps a missing objective but still gets a row and a place in the count, so
    // best_index numbers all points read, from 0.
    double objective = missing_value();
    if (status == GridPointStatus::valid) {
      objective = evaluate(scratch.data());
      // The strict comparison lets the earliest point win a tie. If no objective is below DBL_MAX,
      // found keeps its initial value.
      if (!is_missing(objective) && objective < result.best_objective) {
        result.best_objective = objective;
        // The screened form, with UN blocks as factors; best_given beside it holds the same point
        // as it was read.
        result.best_point = scratch;
        result.best_given = given;
        result.best_index = result.points;
        result.found = true;
      }
    }
    if (write_row) write_row(GridRow{scratch.data(), objective});
    ++result.points;
  }
  return result;
}

// In the single form a point takes count records, otherwise one. Count must be positive in the
// single form, or the loop would not advance.
ParmsDataCount count_parmsdata_points(const std::vector<std::vector<double>>& records,
                                      std::int32_t count, bool single_form) {
  ParmsDataCount c;
  const std::size_t per_point = single_form ? static_cast<std::size_t>(count) : 1;
  std::size_t r = 0;
  for (; r + per_point <= records.size(); r += per_point) {
    bool missing = false;
    for (std::size_t k = 0; k < per_point; ++k) {
      for (double v : records[r + k]) missing = missing || is_missing(v);
    }
    ++c.points;
    // Counted once per point however many of its values are missing, and the point is included in
    // points as well.
    if (missing) ++c.points_with_missing;
  }
  // Records left over do not make a point. Five records at two per point give 2 points, 1 record
  // left and 1 missing, so message 95; at four per point, 3 are missing and the message is 96.
  const auto left = static_cast<std::int64_t>(records.size() - r);
  if (left > 0) {
    c.records_in_last = left;
    c.records_missing = static_cast<std::int64_t>(per_point) - left;
    c.message = c.records_missing == 1 ? 95 : 96;
  }
  return c;
}

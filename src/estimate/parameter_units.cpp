// The units of the RANDOM covariance parameters from the mean squares of their terms' columns.
// Runs where the bounds, the starting values, EM and the finish take tolerances on them.
#include "estimate/parameter_units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "estimate/residual_profiling.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// The mean square of block column k of group g of a term whose scales start at `first`.
double column_scale(const GroupWork& work, std::int64_t first, const CovTermLayout& term, std::int32_t g,
                    std::int32_t k) {
  // Column scales lie flat, term after term, then group after group, with block_order entries per
  // group. For a block of order 3, column 2 of group 1 is entry first + 5.
  return work.random_column_scales[first + static_cast<std::int64_t>(g) * term.block_order + k];
}

// An empty range gives the neutral unit 1 instead of dividing by zero, so a later division by the
// unit stays defined.
double mean_scale(const GroupWork& work, std::int64_t first, const CovTermLayout& term, std::int32_t g,
                  std::int32_t from, std::int32_t count) {
  double sum = 0.0;
  for (std::int32_t k = from; k < from + count; ++k) sum += column_scale(work, first, term, g, k);
  return count > 0 ? sum / count : 1.0;
}

// k counts from the start of the group's own parameters, not from the start of the layout.
bool is_correlation(const CovTermLayout& term, std::int32_t k) {
  switch (term.kind) {
    case CovKind::ar1: return k == 1;
    case CovKind::toep: return k >= 1;
    case CovKind::csh:
    case CovKind::uch:
    case CovKind::uc: return k == term.params_per_group - 1;
    default: return false;
  }
}

// The units of one group's parameters (variance scale `v` applied: 1 profiled, 1 / response
// variance under NOPROFILE).
void group_units(const GroupWork& work, std::int64_t first, const CovTermLayout& term, std::int32_t g, double v,
                 double* out) {
  const std::int32_t t = term.block_order;
  const std::int32_t m = term.params_per_group;
  switch (term.kind) {
    case CovKind::vc: {
      // Each effect takes the next run of columns in the block. With widths 1 and 3, the first
      // variance uses column 0 and the second the mean of columns 1 to 3.
      std::int32_t column = 0;
      for (std::int32_t e = 0; e < m && e < term.effect_count; ++e) {
        const std::int32_t width = term.effect_columns[static_cast<std::size_t>(e)];
        out[e] = v * mean_scale(work, first, term, g, column, width);
        column += width;
      }
      return;
    }
    case CovKind::un:
    case CovKind::chol: {
      // A band outside 1 to t - 1 means the full triangle.
      const std::int32_t band = term.band > 0 && term.band < t ? term.band : t;
      std::int32_t k = 0;
      // Elements are stored row by row, only those inside the band: order 3 with band 2 gives
      // (0,0), (1,0), (1,1), (2,1), (2,2). This must match the order in which the bounds are laid
      // out, since each unit is paired with its floor by position.
      for (std::int32_t row = 0; row < t; ++row) {
        const double unit = std::sqrt(v * column_scale(work, first, term, g, row));
        for (std::int32_t col = std::max(0, row - band + 1); col <= row && k < m; ++col) out[k++] = unit;
      }
      return;
    }
    default: {
      const double block = v * mean_scale(work, first, term, g, 0, t);
      for (std::int32_t k = 0; k < m; ++k) {
        // Only the first t parameters of these two kinds belong to a single column. The trailing
        // correlation is caught by the test before this one is used.
        const bool own_column = (term.kind == CovKind::csh || term.kind == CovKind::uch) && k < t;
        out[k] = is_correlation(term, k) ? 1.0 : own_column ? v * column_scale(work, first, term, g, k) : block;
      }
      return;
    }
  }
}

}  // namespace

void covariance_parameter_units(const StepOptions& options, const GroupWork& work, const GroupResults& results,
                                std::span<double> units) {
  // Whatever the loop below does not reach keeps this 1: REPEATED parameters, the residual
  // variance and groups that are skipped.
  std::fill(units.begin(), units.end(), 1.0);
  if (work.random_column_scales == nullptr || work.cov_layout == nullptr) return;
  const CovParameterLayout& layout = *work.cov_layout;
  const double v = work.noprofile ? 1.0 / response_variance_scale(options, results) : 1.0;
  std::int64_t first = 0;
  for (const CovTermLayout& term : layout.terms) {
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      const std::int32_t at = term_parameter(term, g, 0);
      // A group that does not fit in units is skipped whole, so nothing is written past the end.
      // The offset into the scales is advanced per term, outside this loop, and stays aligned.
      if (at < 0 || static_cast<std::size_t>(at + term.params_per_group) > units.size()) continue;
      group_units(work, first, term, g, v, units.data() + at);
    }
    first += static_cast<std::int64_t>(term.group_count) * term.block_order;
  }
}

// Works by effect whatever the term's structure, so a term of two effects and three groups adds
// six values. No response variance enters here, unlike in covariance_parameter_units. Without a
// layout only the residual's unit is returned.
std::vector<double> preliminary_variance_units(const GroupWork& work) {
  std::vector<double> units;
  if (work.cov_layout == nullptr) return {1.0};
  std::int64_t first = 0;
  for (const CovTermLayout& term : work.cov_layout->terms) {
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      std::int32_t column = 0;
      for (std::int32_t e = 0; e < term.effect_count; ++e) {
        const std::int32_t width = term.effect_columns[static_cast<std::size_t>(e)];
        units.push_back(work.random_column_scales != nullptr ? mean_scale(work, first, term, g, column, width) : 1.0);
        column += width;
      }
    }
    first += static_cast<std::int64_t>(term.group_count) * term.block_order;
  }
  units.push_back(1.0);
  return units;
}

// The least-squares fit of the response on the fixed columns whose fitted values the builds take
// from the response (mme/response_shift.h).
#include "mme/response_shift.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "host/host_memory.h"
#include "mme/equation_records.h"
#include "qor/abi/missing_value.h"
#include "state/group_results.h"
#include "state/group_work.h"

namespace {

// A column whose part not in the span of the columns before it is below this share of its sum
// of squares is taken as aliased: well above SINGULAR='s default, so that the solve never keeps
// a column the fit here gave a coefficient as aliased.
constexpr double kAliasedShare = 1e-8;

// A difference of sums that keeps less than this share of them keeps too few digits to serve:
// at 1e-6 it still holds ten.
constexpr double kFewDigitsLeft = 1e-6;

std::size_t lower(std::int32_t i, std::int32_t j) {  // j <= i
  return static_cast<std::size_t>(i) * (static_cast<std::size_t>(i) + 1) / 2 + static_cast<std::size_t>(j);
}

// Solves the normal equations (packed lower `a`, right-hand side `b`, p columns) by an LDL'
// factor in column order into `c`; aliased columns get 0. False when a value is not finite.
bool solve_normal_equations(std::vector<double>& a, const std::vector<double>& b, std::int32_t p, std::vector<double>& c,
                            std::int32_t* kept_columns) {
  std::vector<double> d(static_cast<std::size_t>(p), 0.0);
  std::vector<std::uint8_t> kept(static_cast<std::size_t>(p), 0);
  // a's lower triangle becomes L (unit diagonal, kept columns only) in place, D beside.
  for (std::int32_t j = 0; j < p; ++j) {
    const double sum_squares = a[lower(j, j)];
    double pivot = sum_squares;
    for (std::int32_t k = 0; k < j; ++k) {
      if (kept[k]) pivot -= a[lower(j, k)] * a[lower(j, k)] * d[k];
    }
    if (!std::isfinite(pivot)) return false;
    if (!(sum_squares > 0.0) || !(pivot > kAliasedShare * sum_squares)) continue;
    kept[j] = 1;
    d[j] = pivot;
    for (std::int32_t i = j + 1; i < p; ++i) {
      double v = a[lower(i, j)];
      for (std::int32_t k = 0; k < j; ++k) {
        if (kept[k]) v -= a[lower(i, k)] * a[lower(j, k)] * d[k];
      }
      a[lower(i, j)] = v / pivot;
    }
  }
  *kept_columns = 0;
  for (std::uint8_t k : kept) *kept_columns += k;
  c.assign(static_cast<std::size_t>(p), 0.0);
  for (std::int32_t i = 0; i < p; ++i) {  // L z = b
    if (!kept[i]) continue;
    double v = b[i];
    for (std::int32_t k = 0; k < i; ++k) {
      if (kept[k]) v -= a[lower(i, k)] * c[k];
    }
    c[i] = v;
  }
  for (std::int32_t i = 0; i < p; ++i) {
    if (kept[i]) c[i] /= d[i];
  }
  for (std::int32_t i = p - 1; i >= 0; --i) {  // L' c = z
    if (!kept[i]) continue;
    double v = c[i];
    for (std::int32_t k = i + 1; k < p; ++k) {
      if (kept[k]) v -= a[lower(k, i)] * c[k];
    }
    c[i] = v;
  }
  for (double v : c) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The least-squares coefficients of the response less `centre`, or false; `kept` gets the
// number of columns the fit kept, `total_ss` the sum of squares of the response less `centre`
// and `explained_ss` c'X'(y - centre), the part of it the fit takes.
bool least_squares_fit(GroupWork& work, double centre, std::vector<double>& c, std::int32_t* kept, double* total_ss,
                       double* explained_ss) {
  const std::int32_t p = work.p;
  std::vector<double> a(lower(p - 1, p - 1) + 1, 0.0);
  std::vector<double> b(static_cast<std::size_t>(p), 0.0);
  double yy = 0.0;
  rewind_usable_records(work);
  EquationRecord record = make_equation_record(work);
  for (std::int64_t n = 0; n < work.spill_records; ++n) {
    if (read_usable_record(work, &record) > 0) continue;
    const double y = record.response() - centre;
    yy += y * y;
    for (std::int32_t k = 0; k < record.entries; ++k) {
      const std::int32_t i = record.columns[k];
      if (i < 0 || i >= p) continue;
      const double xi = record.values[k];
      b[i] += xi * y;
      for (std::int32_t l = 0; l < record.entries; ++l) {
        const std::int32_t j = record.columns[l];
        if (j < 0 || j > i) continue;
        a[lower(i, j)] += xi * record.values[l];
      }
    }
  }
  if (!solve_normal_equations(a, b, p, c, kept)) return false;
  double explained = 0.0;
  for (std::int32_t j = 0; j < p; ++j) explained += c[static_cast<std::size_t>(j)] * b[static_cast<std::size_t>(j)];
  *total_ss = yy;
  *explained_ss = explained;
  return true;
}

// The sums of squared residuals of the usable records about X c (`coefficients`), unweighted
// and weighted.
void store_fitted_sums(GroupWork& work, const double* coefficients, ResponseSums& sums) {
  double ss = 0.0, weighted_ss = 0.0;
  rewind_usable_records(work);
  EquationRecord record = make_equation_record(work);
  for (std::int64_t n = 0; n < work.spill_records; ++n) {
    if (read_usable_record(work, &record) > 0) continue;
    double fitted = 0.0;
    for (std::int32_t k = 0; k < record.entries; ++k) {
      if (record.columns[k] >= 0 && record.columns[k] < work.p) fitted += record.values[k] * coefficients[record.columns[k]];
    }
    const double e = record.response() - fitted;
    ss += e * e;
    weighted_ss += record.weight() * e * e;
  }
  sums.fitted_ss = ss;
  sums.weighted_fitted_ss = weighted_ss;
}

}  // namespace

void fit_response_shift(GroupWork& work, GroupResults& results, std::int32_t mean_columns, bool least_squares,
                        bool weighted) {
  work.shift_columns = 0;
  work.shift_coefficients = nullptr;
  results.response_sums.fitted_ss = results.response_sums.weighted_fitted_ss = missing_value();
  results.response_sums.fitted_df = missing_value();
  const std::int32_t p = work.p;
  if (p <= 0 || results.obs_used < 2) return;
  const double mean = results.response_sums.mean;
  const bool mean_usable = mean_columns > 0 && !is_missing(mean) && std::isfinite(mean);
  // The mean is taken first where the columns can carry it: the cross-products of the response
  // are then those of its deviations.
  const double centre = mean_usable ? mean : 0.0;
  std::vector<double> c;
  std::int32_t kept = 0;
  double total_ss = 0.0, explained_ss = 0.0;
  const bool fitted = least_squares && p <= kShiftFitLargestColumns &&
                      least_squares_fit(work, centre, c, &kept, &total_ss, &explained_ss);
  if (!fitted && !mean_usable) return;
  double* coefficients = alloc_pool_array<double>(work.group_pool, p);
  if (fitted) {
    for (std::int32_t j = 0; j < p; ++j) coefficients[j] = c[static_cast<std::size_t>(j)];
  }
  // X s = 1 for s = 1 on the mean columns: y = X c + centre = X (c + centre s).
  for (std::int32_t j = 0; j < mean_columns && mean_usable; ++j) coefficients[j] += centre;
  work.shift_coefficients = coefficients;
  work.shift_columns = fitted ? p : mean_columns;
  if (fitted) {
    // Without weights, the residuals' sum of squares is the normal equations' total less the
    // part the fit explains, unless the fit explains nearly all of it and the difference would
    // keep few digits: then, and for the weighted sums, the records are read once more.
    const double residual_ss = total_ss - explained_ss;
    if (!weighted && residual_ss > kFewDigitsLeft * total_ss) {
      results.response_sums.fitted_ss = results.response_sums.weighted_fitted_ss = residual_ss;
    } else {
      store_fitted_sums(work, coefficients, results.response_sums);
    }
    results.response_sums.fitted_df = static_cast<double>(results.obs_used - kept);
  }
}

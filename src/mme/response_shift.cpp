// The least-squares fit of the response on the fixed columns whose fitted values the builds take
// from the response (mme/response_shift.h).
#include "mme/response_shift.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "host/host_memory.h"
#include "host/step_codes.h"
#include "mme/equation_records.h"
#include "qor/abi/missing_value.h"
#include "state/group_results.h"
#include "state/group_work.h"

namespace {

// A column is not aliased when its pivot, its part not in the span of the kept columns before
// it, exceeds SINGULAR times its sum of squares and stands clear of the rounding that nearly
// dependent columns before it let in: above kRoundingShare (or SINGULAR, when smaller) times
// s^2, s = sum_i |w_i| sqrt(ss_i) over w, the row of L^-1 whose combination of the columns the
// pivot measures. That rounding is of the order of eps s^2; s^2 is the sum of squares itself
// when the columns before are far from dependent. The rule the factorization of X'X follows
// when it decides alone.
constexpr double kRoundingShare = 1.110223024625157e-12;
// The fit itself keeps a column whose pivot exceeds this share of its sum of squares (or
// SINGULAR, when larger): well above SINGULAR='s default.
constexpr double kAliasedShare = 1e-8;
// A pivot of X'X above kClearShare of s^2 holds ten digits or more; one within kNoiseShare of s^2
// (64 eps) no more than the rounding of exactly dependent columns. Between them the pivots hold
// few digits, and so may the fit through X'X: the records' triangle then checks it
// (take_fit_of_triangle).
constexpr double kClearShare = 1e-6;
constexpr double kNoiseShare = 1.4210854715202004e-14;
// The fit through X'X serves while the part of the response it leaves in the span of the kept
// columns is within this share of the part it explains, in sums of squares (eight digits).
constexpr double kLeftInSpanShare = 1e-16;
// The triangle costs about p^2 multiplications a record: beyond this many the fit through X'X
// stands as it is.
constexpr double kTriangleLargestWork = 4294967296.0;

// A column counts in s at a root sum of squares of at least sqrt(smallest normal / eps): the
// squares of smaller values round to the smallest normal number, not to eps of their size.
constexpr double kLeastRoot = 1.0010415475915505e-146;

// A difference of sums that keeps less than this share of them keeps too few digits to serve:
// at 1e-6 it still holds ten.
constexpr double kFewDigitsLeft = 1e-6;

std::size_t lower(std::int32_t i, std::int32_t j) {  // j <= i
  return static_cast<std::size_t>(i) * (static_cast<std::size_t>(i) + 1) / 2 + static_cast<std::size_t>(j);
}

double root_of(double sum_squares) { return std::max(std::sqrt(sum_squares), kLeastRoot); }

// s^2 for the pivot of column j: w_j = 1 and w_i = -sum_{i < r <= j} L(r, i) w_r over the kept
// columns before j (L in a's lower triangle, their sums of squares on its diagonal).
double pivot_size_squared(const std::vector<double>& a, const std::vector<std::uint8_t>& kept, std::int32_t j,
                          std::vector<double>& w) {
  w[static_cast<std::size_t>(j)] = 1.0;
  double size = root_of(a[lower(j, j)]);
  for (std::int32_t i = j - 1; i >= 0; --i) {
    double v = 0.0;
    if (kept[static_cast<std::size_t>(i)]) {
      for (std::int32_t r = i + 1; r <= j; ++r) v -= a[lower(r, i)] * w[static_cast<std::size_t>(r)];
    }
    w[static_cast<std::size_t>(i)] = v;
    size += std::fabs(v) * root_of(a[lower(i, i)]);
  }
  return size * size;
}

// Factors the normal equations' matrix (packed lower `a`, p columns) L D L' in column order, in
// place: a's lower triangle becomes L over the kept columns (their sums of squares stay on the
// diagonal), `d` D. A column is kept when it may be (`allowed`, when given), its pivot exceeds
// `share` times its sum of squares and `rounding_share` times s^2. `unclear`, when given, gets
// whether a pivot lies between the rounding and a clear decision (kNoiseShare, kClearShare).
// False when a value is not finite.
bool factor_in_order(std::vector<double>& a, std::int32_t p, double share, double rounding_share,
                     const std::vector<std::uint8_t>* allowed, std::vector<std::uint8_t>& kept, std::vector<double>& d,
                     bool* unclear = nullptr) {
  std::vector<double> w(static_cast<std::size_t>(p), 0.0);
  kept.assign(static_cast<std::size_t>(p), 0);
  d.assign(static_cast<std::size_t>(p), 0.0);
  for (std::int32_t j = 0; j < p; ++j) {
    const double sum_squares = a[lower(j, j)];
    double pivot = sum_squares;
    for (std::int32_t k = 0; k < j; ++k) {
      if (kept[k]) pivot -= a[lower(j, k)] * a[lower(j, k)] * d[k];
    }
    if (!std::isfinite(pivot)) return false;
    if (allowed != nullptr && !(*allowed)[static_cast<std::size_t>(j)]) continue;
    double size_squared = -1.0;
    if (unclear != nullptr && sum_squares > 0.0) {
      size_squared = pivot_size_squared(a, kept, j, w);
      if (std::fabs(pivot) > kNoiseShare * size_squared && pivot < kClearShare * size_squared) *unclear = true;
    }
    if (!(sum_squares > 0.0) || !(pivot > share * sum_squares)) continue;
    if (rounding_share > 0.0) {
      if (size_squared < 0.0) size_squared = pivot_size_squared(a, kept, j, w);
      if (!(pivot > rounding_share * size_squared)) continue;
    }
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
  return true;
}

// Solves the normal equations (packed lower `a`, right-hand side `b`, p columns) in column
// order into `c`. `decided` gets the columns that are not aliased, by SINGULAR= `singular` and
// the rounding: the decision every later factorization follows. The fit itself keeps those of
// them whose pivots exceed kAliasedShare of their sums of squares (`kept`): a shift that leaves
// out a nearly dependent column costs only digits, while an aliased column's coefficient would
// become its solution. Aliased and left-out columns get 0. `unclear` gets whether a pivot lay
// between the rounding and a clear decision. False when a value is not finite.
bool solve_normal_equations(const std::vector<double>& a, const std::vector<double>& b, std::int32_t p, double singular,
                            std::vector<double>& c, std::vector<std::uint8_t>& decided, std::vector<std::uint8_t>& kept,
                            bool* unclear) {
  const double rounding_share = std::min(singular, kRoundingShare);
  std::vector<double> l = a, d;
  if (!factor_in_order(l, p, singular, rounding_share, nullptr, decided, d, unclear)) return false;
  l = a;
  if (!factor_in_order(l, p, std::max(kAliasedShare, singular), 0.0, &decided, kept, d)) return false;
  c.assign(static_cast<std::size_t>(p), 0.0);
  for (std::int32_t i = 0; i < p; ++i) {  // L z = b
    if (!kept[i]) continue;
    double v = b[i];
    for (std::int32_t k = 0; k < i; ++k) {
      if (kept[k]) v -= l[lower(i, k)] * c[k];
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
      if (kept[k]) v -= l[lower(k, i)] * c[k];
    }
    c[i] = v;
  }
  for (double v : c) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The triangle R (p x p, by rows) and Q'y of the usable records' fixed columns and their
// responses less `centre`, from Givens rotations record by record: R'R = X'X, but R carries the
// rounding of X, not that of X'X, whose pivots lose twice the digits X's conditioning costs.
// False when a value is not finite.
bool triangle_of_records(GroupWork& work, double centre, std::vector<double>& r, std::vector<double>& qy) {
  const std::int32_t p = work.p;
  const std::size_t n = static_cast<std::size_t>(p);
  r.assign(n * n, 0.0);
  qy.assign(n, 0.0);
  std::vector<double> x(n, 0.0);
  rewind_usable_records(work);
  EquationRecord record = make_equation_record(work);
  for (std::int64_t k = 0; k < work.spill_records; ++k) {
    if (read_usable_record(work, &record) > 0) continue;
    std::int32_t first = p;
    for (std::int32_t e = 0; e < record.entries; ++e) {
      const std::int32_t j = record.columns[e];
      if (j < 0 || j >= p) continue;
      x[static_cast<std::size_t>(j)] += record.values[e];
      first = std::min(first, j);
    }
    double y = record.response() - centre;
    for (std::int32_t j = first; j < p; ++j) {
      const std::size_t jj = static_cast<std::size_t>(j);
      const double xj = x[jj];
      if (xj == 0.0) continue;
      double* row = &r[jj * n];
      if (row[jj] == 0.0) {  // an empty row takes the rest of the record
        for (std::size_t i = jj; i < n; ++i) row[i] = x[i];
        qy[jj] = y;
        y = 0.0;
        break;
      }
      const double h = std::hypot(row[jj], xj);
      const double cs = row[jj] / h, sn = xj / h;
      row[jj] = h;
      for (std::size_t i = jj + 1; i < n; ++i) {
        const double a = row[i], b = x[i];
        row[i] = cs * a + sn * b;
        x[i] = cs * b - sn * a;
      }
      const double a = qy[jj];
      qy[jj] = cs * a + sn * y;
      y = cs * y - sn * a;
    }
    std::fill(x.begin(), x.end(), 0.0);
    if (!std::isfinite(y)) return false;
  }
  for (double v : r) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Triangularizes the columns of R (p x p, by rows) that `allowed` names, in order, by Householder
// reflections, with Q'y beside them: `t` gets the triangle (by columns, p rows each; column j's
// part not in the span of the columns before it at row `rows` when kept), `z` the transformed
// Q'y, `kept_at` the columns by their rows.
void triangularize_columns(const std::vector<double>& r, const std::vector<double>& qy, std::int32_t p,
                           const std::vector<std::uint8_t>& allowed, std::vector<double>& t, std::vector<double>& z,
                           std::vector<std::int32_t>& kept_at) {
  const std::size_t n = static_cast<std::size_t>(p);
  t.assign((n + 1) * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) t[j * n + i] = r[i * n + j];
    t[n * n + i] = qy[i];
  }
  kept_at.clear();
  std::size_t rows = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (!allowed[j]) continue;
    double* col = &t[j * n];
    double scale = 0.0;
    for (std::size_t i = rows; i < n; ++i) scale = std::max(scale, std::fabs(col[i]));
    if (!(scale > 0.0)) continue;
    double norm = 0.0;
    for (std::size_t i = rows; i < n; ++i) norm += (col[i] / scale) * (col[i] / scale);
    norm = scale * std::sqrt(norm);
    const double alpha = col[rows] >= 0.0 ? -norm : norm;
    col[rows] -= alpha;
    const double beta = -alpha * col[rows];
    for (std::size_t k = j + 1; k <= n; ++k) {
      if (k < n && !allowed[k]) continue;
      double* other = &t[k * n];
      double dot = 0.0;
      for (std::size_t i = rows; i < n; ++i) dot += col[i] * other[i];
      const double f = dot / beta;
      for (std::size_t i = rows; i < n; ++i) other[i] -= f * col[i];
    }
    col[rows] = alpha;
    for (std::size_t i = rows + 1; i < n; ++i) col[i] = 0.0;
    kept_at.push_back(static_cast<std::int32_t>(j));
    ++rows;
  }
  z.assign(t.begin() + static_cast<std::ptrdiff_t>(n * n), t.begin() + static_cast<std::ptrdiff_t>(n * n + rows));
}

// Checks the fit through X'X, `c` on the `kept` columns, against the records' triangle and, when
// it leaves more than kLeftInSpanShare of the response in their span (X'X rounds at cond(X)^2
// eps, the triangle at cond(X) eps), puts the triangle's least-squares coefficients into `c` and
// the part of the response's sum of squares they explain into `explained`. Nothing when a value
// is not finite.
void take_fit_of_triangle(GroupWork& work, double centre, std::int32_t p, const std::vector<std::uint8_t>& kept,
                          std::vector<double>& c, double* explained) {
  std::vector<double> r, qy, t, z;
  std::vector<std::int32_t> kept_at;
  if (!triangle_of_records(work, centre, r, qy)) return;
  triangularize_columns(r, qy, p, kept, t, z, kept_at);
  const std::size_t n = static_cast<std::size_t>(p), rows = kept_at.size();
  auto at = [&](std::size_t i, std::size_t m) { return t[static_cast<std::size_t>(kept_at[m]) * n + i]; };
  double left = 0.0, in_span = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    double fitted = 0.0;
    for (std::size_t m = i; m < rows; ++m) fitted += at(i, m) * c[static_cast<std::size_t>(kept_at[m])];
    left += (z[i] - fitted) * (z[i] - fitted);
    in_span += z[i] * z[i];
  }
  if (!std::isfinite(left) || !std::isfinite(in_span) || !(left > kLeftInSpanShare * in_span)) return;
  std::vector<double> solved(n, 0.0);
  for (std::size_t i = rows; i-- > 0;) {
    double v = z[i];
    for (std::size_t m = i + 1; m < rows; ++m) v -= at(i, m) * solved[static_cast<std::size_t>(kept_at[m])];
    v /= at(i, i);
    if (!std::isfinite(v)) return;
    solved[static_cast<std::size_t>(kept_at[i])] = v;
  }
  c = solved;
  *explained = in_span;
}

// The least-squares coefficients of the response less `centre`, or false; `kept` gets the
// columns the fit kept, `total_ss` the sum of squares of the response less `centre` and
// `explained_ss` c'X'(y - centre), the part of it the fit takes.
bool least_squares_fit(GroupWork& work, double centre, double singular, std::vector<double>& c,
                       std::vector<std::uint8_t>& decided, std::vector<std::uint8_t>& kept, double* total_ss,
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
  bool unclear = false;
  if (!solve_normal_equations(a, b, p, singular, c, decided, kept, &unclear)) return false;
  double explained = 0.0;
  for (std::int32_t j = 0; j < p; ++j) explained += c[static_cast<std::size_t>(j)] * b[static_cast<std::size_t>(j)];
  if (unclear && static_cast<double>(p) * static_cast<double>(p) * static_cast<double>(work.spill_records) <=
                     kTriangleLargestWork) {
    take_fit_of_triangle(work, centre, p, kept, c, &explained);
  }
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
                        bool weighted, double singular) {
  work.shift_columns = 0;
  work.shift_coefficients = nullptr;
  work.aliased_columns = nullptr;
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
  std::vector<std::uint8_t> decided, kept;
  double total_ss = 0.0, explained_ss = 0.0;
  const bool fitted = least_squares && p <= kShiftFitLargestColumns &&
                      least_squares_fit(work, centre, singular, c, decided, kept, &total_ss, &explained_ss);
  if (!fitted && !mean_usable) return;
  double* coefficients = alloc_pool_array<double>(work.group_pool, p);
  std::int32_t kept_count = 0;
  if (fitted) {
    for (std::int32_t j = 0; j < p; ++j) coefficients[j] = c[static_cast<std::size_t>(j)];
    std::uint8_t* aliased = alloc_pool_array<std::uint8_t>(work.group_pool, p);
    for (std::int32_t j = 0; j < p; ++j) {
      aliased[j] = decided[static_cast<std::size_t>(j)] ? 0 : 1;
      kept_count += kept[static_cast<std::size_t>(j)];
    }
    work.aliased_columns = aliased;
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
    results.response_sums.fitted_df = static_cast<double>(results.obs_used - kept_count);
  }
}

void follow_shift_aliasing(const GroupWork& work, qor::abi::MatrixObject* m) {
  if (work.aliased_columns == nullptr || m == nullptr || work.p <= 0) return;
  const std::int32_t code = m->methods == nullptr || m->methods->mx_fix_pivots == nullptr
                                ? qor::abi::kMatrixMissing
                                : m->methods->mx_fix_pivots(m, work.aliased_columns, work.p);
  if (code != 0) end_step_on_matrix_code(code);
}
